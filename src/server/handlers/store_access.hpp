#pragma once

// The one way a handler calls storage: under the node state lock, with one result back.
//
//     auto outcome = write_store(context, area, [&](const PayloadStore& store) {
//         return create_upload(store, length, metadata, creator, reservation);
//     });
//     if (!outcome) return answer_store_failure(context, outcome.error(), AnswerStyle::Tus);
//     // *outcome is the UploadRecord
//
// The operation may return a `StorageResult<T>` (its error becomes the failure, its value the
// outcome's value) or any other value, `void` included. Read mode is for operations that only
// look at stored payloads, write mode for every change; the lock is held for the whole operation,
// so a body sent or received inside it cannot race a removal. Lock order: a caller that also
// needs the configuration lock takes it first.

#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "server/handlers/error_answers.hpp"
#include "server/handlers/route_context.hpp"
#include "storage/payload_store.hpp"
#include "storage/storage_error.hpp"

namespace vesk {

// Why a call under the node state lock gave no value: the store failed or refused, or the lock
// was poisoned by a thread that ended inside it.
class StoreFailure {
  public:
    static StoreFailure storage(StorageError error) { return StoreFailure(std::move(error)); }
    static StoreFailure poisoned_lock(std::string message) {
        return StoreFailure(std::move(message));
    }

    // The store's error; null for a poisoned lock.
    const StorageError* storage_error() const { return std::get_if<StorageError>(&reason_); }
    // The store's error text ("StorageError::message") or the lock's message.
    std::string message() const;

  private:
    explicit StoreFailure(std::variant<StorageError, std::string> reason)
        : reason_(std::move(reason)) {}

    std::variant<StorageError, std::string> reason_;
};

template <class T>
using StoreOutcome = std::expected<T, StoreFailure>;

// Answers a storage error with the mapping table's answer in the route's style (see
// error_answers.hpp). A poisoned lock fails the request without an answer; the connection worker
// logs it.
Status answer_store_failure(RouteContext& context, const StoreFailure& failure, AnswerStyle style);

// Fails the request without an answer whatever the failure, for the routes that report storage
// errors instead of mapping them: the connection worker logs the message and closes.
Status report_store_failure(const StoreFailure& failure);

namespace store_access_detail {

template <class R>
struct Unwrapped {
    using type = R;
    static constexpr bool is_storage_result = false;
};

template <class T>
struct Unwrapped<StorageResult<T>> {
    using type = T;
    static constexpr bool is_storage_result = true;
};

template <class R>
StoreOutcome<typename Unwrapped<R>::type> flatten(Result<R> locked) {
    using Value = typename Unwrapped<R>::type;
    if (!locked) return std::unexpected(StoreFailure::poisoned_lock(std::move(locked.error())));
    if constexpr (Unwrapped<R>::is_storage_result) {
        if (!*locked) return std::unexpected(StoreFailure::storage(std::move(locked->error())));
        if constexpr (std::is_void_v<Value>)
            return {};
        else
            return std::move(**locked);
    } else if constexpr (std::is_void_v<Value>) {
        return {};
    } else {
        return std::move(*locked);
    }
}

// A change the store accepted shows that the disk takes writes again.
template <class Outcome>
Outcome noting_success(RouteContext& context, Outcome outcome) {
    if (outcome) context.state.disk_full.write_succeeded();
    return outcome;
}

}  // namespace store_access_detail

// `operation(const PayloadStore&)` on the store of `area`, in read mode.
template <class Operation>
auto read_store(RouteContext& context, Area area, Operation&& operation) {
    return store_access_detail::flatten(context.state.stores.read(
        [&](const PayloadStores& stores) { return operation(store_of(stores, area)); }));
}

// What a change consults under the lock besides the store's figures.
enum class Consults {
    Figures,
    // A change that may remove a post or an envelope asks which uploads other items still carry.
    AttachmentCounts,
};

// `operation(const PayloadStore&)` on the store of `area`, in write mode, after what the change
// consults is brought up to date without the lock (`prepare_store_figures`).
template <class Operation>
auto write_store(RouteContext& context, Area area, Consults consults, Operation&& operation) {
    if (const auto stores = context.state.stores.snapshot()) {
        const PayloadStore& store = store_of(*stores, area);
        prepare_store_figures(store);
        if (consults == Consults::AttachmentCounts) prepare_attachment_counts(store);
    }
    return store_access_detail::noting_success(
        context, store_access_detail::flatten(context.state.stores.write(
                     [&](PayloadStores& stores) { return operation(store_of(stores, area)); })));
}

template <class Operation>
auto write_store(RouteContext& context, Area area, Operation&& operation) {
    return write_store(context, area, Consults::Figures, std::forward<Operation>(operation));
}

// `operation(const PayloadStores&)` on both stores, in read mode.
template <class Operation>
auto read_stores(RouteContext& context, Operation&& operation) {
    return store_access_detail::flatten(
        context.state.stores.read([&](const PayloadStores& stores) { return operation(stores); }));
}

// `operation(PayloadStores&)` on both stores, in write mode.
template <class Operation>
auto write_stores(RouteContext& context, Operation&& operation) {
    return store_access_detail::noting_success(
        context, store_access_detail::flatten(context.state.stores.write(
                     [&](PayloadStores& stores) { return operation(stores); })));
}

}  // namespace vesk
