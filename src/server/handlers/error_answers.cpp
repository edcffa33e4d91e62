/*
 * Turns failures into complete replies: status, optional reason phrase, headers and JSON body.
 * error_reply builds the common shape, storage_error_reply picks status and text from a table by
 * error kind, and item_deletion_error_reply uses a narrower mapping of its own. Nothing is sent
 * until send_error_reply writes the finished reply to the stream.
 */
#include "server/handlers/error_answers.hpp"

#include <array>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "server/http_response.hpp"

namespace vesk {

namespace {

constexpr std::string_view kIoText = "Vesk storage could not complete the request.";

// One row per kind of failure. An empty text means the error's own text.
struct StorageErrorRow {
    StorageErrorKind kind;
    std::uint16_t status;
    std::string_view plain_text;
    std::string_view tus_text;
};

// The Io row has to stay first, because row_of falls back to the front row. Both texts of Invalid
// are empty, so that failure shows the client the error's own message.
constexpr std::array<StorageErrorRow, 7> kStorageErrorTable = {{
    {StorageErrorKind::Io, 500, kIoText, kIoText},
    {StorageErrorKind::Invalid, 400, "", ""},
    {StorageErrorKind::NotFound, 404, "File or message not found.", "Upload not found."},
    {StorageErrorKind::Forbidden, 403, "This space is read-only for your account.",
     "This upload belongs to another account."},
    {StorageErrorKind::Full, 413, "Allocated storage is full.", "Allocated storage is full."},
    {StorageErrorKind::AlreadyExists, 409, "Message already exists.", "Upload already exists."},
    {StorageErrorKind::OffsetMismatch, 409, "Upload offset does not match.",
     "Upload offset does not match."},
}};

const StorageErrorRow& row_of(StorageErrorKind kind) {
    for (const StorageErrorRow& row : kStorageErrorTable)
        if (row.kind == kind) return row;
    // Reached only for a kind without a row; it is then answered as an Io failure, with status 500
    // and the general text.
    return kStorageErrorTable.front();
}

}  // namespace

ErrorReply error_reply(AnswerStyle style, std::uint16_t status, std::string_view message) {
    json::Json body = json::Json::object();
    body["error"] = std::string(message);
    // The members are filled in declaration order: no reason of its own, which means the standard
    // phrase, and no headers yet.
    ErrorReply reply{status, std::nullopt, {}, json::dump(body)};
    if (style == AnswerStyle::Tus) {
        reply.reason = "Tus Error";
        reply.headers = tus_headers();
    }
    // Appended last in both styles. storage_error_reply counts on this when it inserts a header
    // just before the final one.
    reply.headers.emplace_back("Content-Type", kJsonContentType);
    return reply;
}

ErrorReply storage_error_reply(const StorageError& error, AnswerStyle style) {
    if (error.kind() == StorageErrorKind::Io && !error.disk_full())
        log::warning("Storage I/O error: " + error.message());
    const StorageErrorRow& row = row_of(error.kind());
    const std::string_view text = style == AnswerStyle::Tus ? row.tus_text : row.plain_text;
    // An Invalid error with the message "Bad id" gives status 400 and {"error":"Bad id"}; a kind
    // with a text in the table keeps its own message out of the reply.
    ErrorReply reply = error_reply(style, row.status, text.empty() ? error.message() : text);
    if (error.kind() == StorageErrorKind::OffsetMismatch) {
        // The plain answer names the offset before its content type, the tus answer after it.
        const auto position =
            style == AnswerStyle::Tus ? reply.headers.end() : reply.headers.end() - 1;
        // A plain reply holds one header at this point, so end() - 1 is its front and the offset
        // comes first. The position is used before anything else changes the list, as an insertion
        // can invalidate it.
        reply.headers.emplace(position, "Upload-Offset", std::to_string(error.stored_offset()));
    }
    return reply;
}

// Kinds without a case share the final 400, so Full gives 400 here although the table has 413 for
// it. Only the 403 text is borrowed from the table.
ErrorReply item_deletion_error_reply(const StorageError& error) {
    switch (error.kind()) {
        case StorageErrorKind::NotFound:
            return error_reply(AnswerStyle::Plain, 404, "Storage item not found.");
        case StorageErrorKind::Forbidden:
            return error_reply(AnswerStyle::Plain, 403, row_of(error.kind()).plain_text);
        case StorageErrorKind::Io:
            log::warning("Storage I/O error: " + error.message());
            break;
        default:
            break;
    }
    return error_reply(AnswerStyle::Plain, 400, "Storage item could not be deleted.");
}

Status send_error_reply(ResponseStream& stream, const ErrorReply& reply) {
    // The view may point into the reply's own string, which stays alive for the whole write
    // because the caller holds the reply.
    const std::string_view reason =
        reply.reason ? std::string_view(*reply.reason) : reason_phrase(reply.status);
    return write_response(stream, reply.status, reason, reply.headers, reply.body);
}

Status respond_tus_error(ResponseStream& stream, std::uint16_t status, std::string_view message) {
    return send_error_reply(stream, error_reply(AnswerStyle::Tus, status, message));
}

}  // namespace vesk
