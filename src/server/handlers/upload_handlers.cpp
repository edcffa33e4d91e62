#include "server/handlers/upload_handlers.hpp"

#include <sys/socket.h>

#include "platform/numbers.hpp"
#include "server/handlers/error_answers.hpp"
#include "server/handlers/step_lock.hpp"
#include "server/handlers/store_access.hpp"
#include "server/http_response.hpp"
#include "storage/uploads.hpp"

namespace vesk {

namespace {

constexpr std::string_view kOffsetContentType = "application/offset+octet-stream";

// The match is exact, so a missing header and any other version are both refused with 412.
bool speaks_tus_1_0_0(const Request& request) {
    const std::string* version = request.header("tus-resumable");
    return version && *version == "1.0.0";
}

Status refuse_tus_version(Request& request) {
    return respond_tus_error(request.response, 412, "Unsupported tus version.");
}

Result<std::uint64_t> number_header(const Request& request, std::string_view name,
                                    std::string_view missing) {
    const std::string* value = request.header(name);
    // A missing header and a value that is not a number end the same way: the empty failure made
    // here is replaced by the `missing` text below.
    auto number = value ? parse_unsigned<std::uint64_t>(*value) : fail("");
    if (!number) return fail(std::string(missing));
    return number;
}

HeaderList with_tus_headers(HeaderList extra) {
    // The tus headers come first and the extra ones are appended, which keeps the sending order
    // the same across answers.
    HeaderList headers = tus_headers();
    headers.insert(headers.end(), extra.begin(), extra.end());
    return headers;
}

}  // namespace

Status handle_upload_create(RouteContext& context, Area area) {
    Request& request = context.request;
    if (!speaks_tus_1_0_0(request)) return refuse_tus_version(request);
    auto length = number_header(request, "upload-length", "Upload-Length is required.");
    if (!length) return fail(std::move(length.error()));

    const std::string* metadata = request.header("upload-metadata");
    std::optional<UploadReservation> reservation;
    if (area == Area::Public && context.grant.public_reservation)
        reservation = UploadReservation{context.grant.public_reservation->id,
                                        context.grant.public_reservation->bytes};
    StepLock lock(context, area);
    auto created = create_upload(lock.lock(), *length, metadata ? *metadata : "",
                                 context.grant.username, reservation);
    if (lock.poisoned()) return report_store_failure(*lock.poisoned());
    if (!created)
        return answer_store_failure(context, StoreFailure::storage(created.error()),
                                    AnswerStyle::Tus);
    return write_response(
        request.response, 201, "Created",
        with_tus_headers({{"Location", request.path + "/" + created->id}, {"Upload-Offset", "0"}}));
}

Status handle_upload_offset(RouteContext& context, Area area, std::string_view upload_id) {
    Request& request = context.request;
    auto loaded = read_store(
        context, area, [&](const PayloadStore& store) { return load_upload(store, upload_id); });
    // A store failure and an unknown upload are different outcomes: the first fails the request
    // without an answer, the second is a 404.
    if (!loaded) return report_store_failure(loaded.error());
    const std::optional<UploadRecord>& record = *loaded;
    if (!record) return respond_tus_error(request.response, 404, "Upload not found.");
    HeaderList headers = with_tus_headers({{"Upload-Length", std::to_string(record->length)},
                                           {"Upload-Offset", std::to_string(record->offset)}});
    // Sent just when there is something to send, so that an upload created without metadata does
    // not report an empty value.
    if (!record->metadata.empty()) headers.emplace_back("Upload-Metadata", record->metadata);
    return write_response(request.response, 200, "OK", std::move(headers));
}

Status handle_upload_append(RouteContext& context, Area area, std::string_view upload_id) {
    Request& request = context.request;
    if (!speaks_tus_1_0_0(request)) return refuse_tus_version(request);
    const std::string* content_type = request.header("content-type");
    // Parameters after a semicolon are ignored, but the type itself must match exactly, including
    // its case.
    if (!content_type ||
        std::string_view(*content_type).substr(0, content_type->find(';')) != kOffsetContentType)
        return respond_tus_error(request.response, 415,
                                 "PATCH requires application/offset+octet-stream.");
    // The offset is the client's claim of where its chunk begins. It is handed on to
    // `append_upload_chunk` together with the body's length.
    auto offset = number_header(request, "upload-offset", "Upload-Offset is required.");
    if (!offset) return fail(std::move(offset.error()));

    // A newer PATCH of the same upload stops this one by shutting the connection's read side:
    // a read waiting for bytes returns at once.
    const int connection = request.response.fd();
    // Has to live through the whole append, since the functions from `lock()` refer to it.
    StepLock lock(context, area);
    // The interrupting function holds the socket number by value. It shuts down the reading side
    // alone, so this request can still write its answer.
    auto appended = append_upload_chunk(
        lock.lock(), context.state.upload_writers, upload_id, *offset, request.content_length,
        request.body, [connection] { ::shutdown(connection, SHUT_RD); }, context.grant.username,
        context.grant.is_owner);
    // Checked first because a poisoned lock also shows up in `appended` as an io error.
    if (lock.poisoned()) return report_store_failure(*lock.poisoned());
    if (!appended)
        return answer_store_failure(context, StoreFailure::storage(appended.error()),
                                    AnswerStyle::Tus);
    const std::string new_offset = std::to_string(appended->record.offset);
    // An interrupted append is a value and not an error: the record still tells how far the upload
    // got. The 400 carries that offset so that the client can resume from it.
    if (appended->interrupted) {
        ErrorReply reply =
            error_reply(AnswerStyle::Tus, 400, "Upload chunk was interrupted by a newer request.");
        reply.headers.emplace_back("Upload-Offset", new_offset);
        return send_error_reply(request.response, reply);
    }
    return write_response(request.response, 204, "No Content",
                          with_tus_headers({{"Upload-Offset", new_offset}}));
}

Status handle_upload_terminate(RouteContext& context, Area area, std::string_view upload_id) {
    auto terminated = write_store(context, area, [&](const PayloadStore& store) {
        return terminate_upload(store, upload_id, context.grant.username, context.grant.is_owner);
    });
    // Refusals by the store, which is given the user and the owner flag, are answered through the
    // mapping table in the tus style.
    if (!terminated) return answer_store_failure(context, terminated.error(), AnswerStyle::Tus);
    return write_response(context.request.response, 204, "No Content", tus_headers());
}

}  // namespace vesk
