/*
 * Node-wide handlers: one reports quotas and usage, the other empties the stores. The status
 * answer is assembled while both the configuration and the stores are held for reading, then sent
 * after they are released. Clearing works in two phases, setting content aside under the write
 * access and discarding it afterwards, so the slow part does not hold up other store users.
 */
#include "server/handlers/node_handlers.hpp"

#include "platform/numbers.hpp"
#include "server/handlers/store_access.hpp"
#include "server/http_response.hpp"
#include "storage/store_clearing.hpp"

namespace vesk {

Status handle_status(RouteContext& context) {
    NodeState& state = context.state;
    // The configuration lock comes first and stays held, so quotas and usage are read together.
    auto answer = state.config.read([&](const Config& config) {
        return read_stores(context, [&](const PayloadStores& stores) {
            const StoreFigures private_figures = store_figures(stores.private_store);
            const StoreFigures public_figures = store_figures(stores.public_store);
            // A store that cannot be measured or listed counts nothing.
            const std::uint64_t private_used = private_figures.stored_size.value_or(0);
            const std::uint64_t public_used = public_figures.stored_size.value_or(0);
            // The total stops at the largest 64-bit value instead of wrapping to a small one. The
            // answer is a finished JSON value, so nothing refers to the configuration or stores
            // once the lambdas return.
            return json::Json{
                {"port", config.port},
                {"spaces",
                 {{"private",
                   {{"quotaBytes", config.private_quota_bytes}, {"usedBytes", private_used}}},
                  {"public",
                   {{"quotaBytes", config.public_quota_bytes}, {"usedBytes", public_used}}}}},
                {"status", "online"},
                {"uploadCount", private_figures.upload_record_count.value_or(0) +
                                    public_figures.upload_record_count.value_or(0)},
                {"usedBytes", saturating_add(private_used, public_used)},
            };
        });
    });
    // The results are nested like the reads: the outer one fails when the configuration read does,
    // the inner one when the store read does. The outer must be checked before the inner is
    // opened.
    if (!answer) return fail(std::move(answer.error()));
    if (!*answer) return report_store_failure(answer->error());
    return respond_json(context.request.response, 200, **answer);
}

Status handle_clear_storage(RouteContext& context, bool private_only) {
    // Checked before any store is touched, so a caller who is not the owner changes nothing.
    if (!context.grant.is_owner)
        return respond_error(context.request.response, 403,
                             "This space is read-only for your account.");
    // Only the moves aside are made under the lock; the content is counted and removed after it.
    StoreClearing clearing;
    auto set_aside = write_stores(context, [&](const PayloadStores& stores) -> StorageStatus {
        auto moved = clearing.set_aside(stores.private_store);
        // Ends here on a failure or when only the private area was asked for; the public store is
        // moved only after the private one succeeded.
        if (!moved || private_only) return moved;
        return clearing.set_aside(stores.public_store);
    });
    // Runs before set_aside is checked. If the private store was moved and the public one then
    // failed, the private content is still discarded, although the request is answered with the
    // failure.
    auto cleared = clearing.discard();
    if (!set_aside) return report_store_failure(set_aside.error());
    // This error comes from outside write_stores, so it is wrapped to fit the failure type that
    // report_store_failure takes.
    if (!cleared) return report_store_failure(StoreFailure::storage(std::move(cleared.error())));
    const ClearedCounts& counts = *cleared;
    return respond_json(context.request.response, 200,
                        json::Json{{"deletedBytes", counts.deleted_bytes},
                                   {"deletedPosts", counts.deleted_posts},
                                   {"deletedUploads", counts.deleted_uploads}});
}

}  // namespace vesk
