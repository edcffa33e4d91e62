#include "server/handlers/storage_item_handlers.hpp"

#include "server/handlers/error_answers.hpp"
#include "server/handlers/store_access.hpp"
#include "server/http_response.hpp"
#include "storage/items.hpp"

namespace vesk {

Status handle_list_storage_items(RouteContext& context, Area area) {
    const Grant& grant = context.grant;
    auto catalogue = read_store(context, area, catalogue_storage_items);
    if (!catalogue) return report_store_failure(catalogue.error());
    json::Json listed = json::Json::array();
    for (const StorageItem& item : list_storage_items(*catalogue, grant.username, grant.is_owner))
        listed.push_back(item.to_json());
    return respond_json(context.request.response, 200, json::Json{{"items", std::move(listed)}});
}

Status handle_delete_storage_item(RouteContext& context, Area area, std::string_view kind,
                                  std::string_view key) {
    const Grant& grant = context.grant;
    auto deleted = write_store(context, area, [&](const PayloadStore& store) {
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
