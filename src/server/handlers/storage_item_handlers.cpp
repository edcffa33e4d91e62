#include "server/handlers/storage_item_handlers.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "server/chunked_body.hpp"
#include "server/handlers/error_answers.hpp"
#include "server/handlers/store_access.hpp"
#include "server/http_response.hpp"
#include "storage/items.hpp"

namespace vesk {

namespace {

// {"items":[...]} written entry by entry as the listing reads its items, so that a listing of a
// large store holds one chunk of its answer at a time, not the answer.
Status send_listing(ResponseStream& stream, const StorageListing& listing) {
    auto body = ChunkedBody::start(stream, 200, {{"Content-Type", std::string(kJsonContentType)}});
    if (!body) return fail(body.error());
    if (auto sent = body->append(R"({"items":[)"); !sent) return sent;
    // Stays empty until an entry has been written, so skipped positions leave no stray comma: with
    // three positions and the first unreadable, the array holds the second and third with one
    // comma between them.
    std::string_view separator;
    for (std::size_t position = 0; position < listing.size(); ++position) {
        const auto item = listing.read(position);
        // The 200 is already chosen when items are read, so an entry that gives nothing is left
        // out instead of failing the whole answer.
        if (!item) continue;
        if (auto sent = body->append(std::string(separator) + json::dump(item->to_json())); !sent)
            return sent;
        separator = ",";
    }
    if (auto sent = body->append("]}"); !sent) return sent;
    return body->finish();
}

}  // namespace

Status handle_list_storage_items(RouteContext& context, Area area) {
    const Grant& grant = context.grant;
    auto catalogue = read_store(context, area, catalogue_storage_items);
    if (!catalogue) return report_store_failure(catalogue.error());
    const StorageListing listing(std::move(*catalogue), grant.username, grant.is_owner);
    return send_listing(context.request.response, listing);
}

Status handle_delete_storage_item(RouteContext& context, Area area, std::string_view kind,
                                  std::string_view key) {
    const Grant& grant = context.grant;
    auto deleted =
        write_store(context, area, Consults::AttachmentCounts, [&](const PayloadStore& store) {
            return delete_storage_item(store, kind, key, grant.username, grant.is_owner);
        });
    if (!deleted) {
        const StorageError* error = deleted.error().storage_error();
        if (!error) return report_store_failure(deleted.error());
        return send_error_reply(context.request.response, item_deletion_error_reply(*error));
    }
    return respond_json(context.request.response, 200, json::Json{{"ok", true}});
}

}  // namespace vesk
