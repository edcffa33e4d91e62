/*
 * Turns a failed store call into either an HTTP answer or a failed request. Both paths start from
 * whether the failure holds a storage error or a poisoned lock's message.
 */
#include "server/handlers/store_access.hpp"

namespace vesk {

std::string StoreFailure::message() const {
    if (const StorageError* error = storage_error()) return error->message();
    // The variant has two alternatives, so without a storage error it holds the lock's message.
    return std::get<std::string>(reason_);
}

Status answer_store_failure(RouteContext& context, const StoreFailure& failure, AnswerStyle style) {
    const StorageError* error = failure.storage_error();
    if (!error) return report_store_failure(failure);
    // The counterpart of `noting_success`: the disk state learns the system error here, and of a
    // later accepted change there.
    context.state.disk_full.write_failed(error->os_error());
    return send_error_reply(context.request.response, storage_error_reply(*error, style));
}

Status report_store_failure(const StoreFailure& failure) {
    return fail(failure.message());
}

}  // namespace vesk
