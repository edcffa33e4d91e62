#include "server/handlers/node_handlers.hpp"

#include "platform/numbers.hpp"
#include "server/handlers/store_access.hpp"
#include "server/http_response.hpp"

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
    if (!answer) return fail(std::move(answer.error()));
    if (!*answer) return report_store_failure(answer->error());
    return respond_json(context.request.response, 200, **answer);
}

Status handle_clear_storage(RouteContext& context, bool private_only) {
    if (!context.grant.is_owner)
        return respond_error(context.request.response, 403,
                             "This space is read-only for your account.");
    auto cleared =
        write_stores(context, [&](PayloadStores& stores) -> StorageResult<ClearedCounts> {
            auto counts = clear_store(stores.private_store);
            if (!counts || private_only) return counts;
            auto public_counts = clear_store(stores.public_store);
            if (!public_counts) return public_counts;
            counts->deleted_bytes += public_counts->deleted_bytes;
            counts->deleted_posts += public_counts->deleted_posts;
            counts->deleted_uploads += public_counts->deleted_uploads;
            return counts;
        });
    if (!cleared) return report_store_failure(cleared.error());
    const ClearedCounts& counts = *cleared;
    return respond_json(context.request.response, 200,
                        json::Json{{"deletedBytes", counts.deleted_bytes},
                                   {"deletedPosts", counts.deleted_posts},
                                   {"deletedUploads", counts.deleted_uploads}});
}

}  // namespace vesk
