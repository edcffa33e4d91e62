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

Status send_download(Request& request, const DownloadReply& reply) {
    UniqueFd file;
    const bool with_body = request.method != "HEAD" && reply.body_length > 0;
    if (with_body) {
        file.reset(open(reply.data_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) return fail(last_os_error());
    }
    if (auto head = write_response(request.response, reply.status, reply.reason, reply.headers);
        !head)
        return head;
    if (!with_body) return {};
    auto body = request.response.send_file(file.get(), reply.body_offset, reply.body_length);
    if (!body) return fail(std::move(body.error()));
    return {};
}

}  // namespace

Status handle_download(RouteContext& context, Area area, std::string_view file_id) {
    Request& request = context.request;
    const DownloadRequest asked{optional_header(request, "if-none-match"),
                                optional_header(request, "range")};
    // Read mode for the whole answer, body included: the file cannot be removed while it is sent.
    auto sent = read_store(context, area, [&](const PayloadStore& store) -> StorageResult<Status> {
        auto upload = completed_upload(store, file_id);
        if (!upload) return storage_failure(std::move(upload.error()));
        if (!*upload) return respond_error(request.response, 404, "File not found.");
        return send_download(request, download_reply(**upload, file_id, asked));
    });
    if (!sent) return report_store_failure(sent.error());
    return *sent;
}

}  // namespace vesk
