#include "server/handlers/download_handler.hpp"

#include <fcntl.h>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"
#include "server/handlers/download_reply.hpp"
#include "server/handlers/store_access.hpp"
#include "server/http_response.hpp"

namespace vesk {

namespace {

std::optional<std::string_view> optional_header(const Request& request, std::string_view name) {
    const std::string* value = request.header(name);
    return value ? std::optional<std::string_view>(*value) : std::nullopt;
}

// The answer and, when it has a body, the data file already open.
struct PreparedDownload {
    DownloadReply reply;
    UniqueFd file;
};

bool sends_body(const Request& request, const DownloadReply& reply) {
    return request.method != "HEAD" && reply.status != 416 && reply.body_length > 0;
}

Status send_download(Request& request, PreparedDownload& download,
                     std::chrono::milliseconds send_limit) {
    const DownloadReply& reply = download.reply;
    if (reply.status == 416)
        return respond_json(request.response, 416,
                            json::Json{{"error", "Requested range is not satisfiable."}},
                            reply.headers);
    if (auto head = write_response(request.response, reply.status, reply.reason, reply.headers);
        !head)
        return head;
    if (!download.file) return {};
    // A reader that stops reading must not keep the worker forever.
    auto body = request.response.send_file(download.file.get(), reply.body_offset,
                                           reply.body_length, send_limit);
    if (!body) return fail(std::move(body.error()));
    return {};
}

}  // namespace

Status handle_download(RouteContext& context, Area area, std::string_view file_id) {
    Request& request = context.request;
    const DownloadRequest asked{optional_header(request, "if-none-match"),
                                optional_header(request, "range")};
    // Read mode only to find the upload and open its file. The body is sent without the lock: a
    // completed upload is never rewritten in place, and removing it meanwhile leaves the open
    // descriptor readable to the end, so a slow reader holds up no writer of the node.
    auto prepared = read_store(
        context, area, [&](const PayloadStore& store) -> StorageLookup<PreparedDownload> {
            auto upload = completed_upload(store, file_id);
            if (!upload) return storage_failure(std::move(upload.error()));
            if (!*upload) return std::nullopt;
            PreparedDownload download{download_reply(**upload, file_id, asked), UniqueFd()};
            if (sends_body(request, download.reply)) {
                download.file.reset(::open(download.reply.data_path.c_str(), O_RDONLY | O_CLOEXEC));
                if (!download.file) return io_failure_from_errno();
            }
            return std::optional<PreparedDownload>(std::move(download));
        });
    if (!prepared) return report_store_failure(prepared.error());
    if (!*prepared) return respond_error(request.response, 404, "File not found.");
    return send_download(request, **prepared, context.state.settings.send_timeout);
}

}  // namespace vesk
