#include "server/handlers/download_handler.hpp"

#include <fcntl.h>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"
#include "server/http_response.hpp"
#include "storage/downloads.hpp"

namespace vesk {

namespace {

std::optional<std::string_view> optional_header(const Request& request, std::string_view name) {
    const std::string* value = request.header(name);
    return value ? std::optional<std::string_view>(*value) : std::nullopt;
}

}  // namespace

Status handle_download(RouteContext& context, Area area, std::string_view file_id) {
    Request& request = context.request;
    const DownloadRequest asked{optional_header(request, "if-none-match"), optional_header(request, "range")};
    // Read mode for the whole answer, body included: the file cannot be removed while it is sent.
    auto sent = context.state.stores.read([&](const PayloadStores& stores) -> Status {
        auto prepared = prepare_download(store_of(stores, area), file_id, asked);
        if (!prepared) return fail(prepared.error().message());
        if (!*prepared) return respond_error(request.response, 404, "File not found.");
        const DownloadReply& reply = **prepared;
        UniqueFd file;
        const bool with_body = request.method != "HEAD" && reply.body_length > 0;
        if (with_body) {
            file.reset(open(reply.data_path.c_str(), O_RDONLY | O_CLOEXEC));
            if (!file) return fail(last_os_error());
        }
        if (auto head = write_response(request.response, reply.status, reply.reason, reply.headers); !head)
            return head;
        if (!with_body) return {};
        auto body = request.response.send_file(file.get(), reply.body_offset, reply.body_length);
        if (!body) return fail(std::move(body.error()));
        return {};
    });
    if (!sent) return fail(std::move(sent.error()));
    return *sent;
}

}  // namespace vesk
