#pragma once

// The node state lock for an operation whose body arrives without it, taking the lock only for
// its short steps: a tus append and a file received from another node.

#include <optional>

#include "server/handlers/route_context.hpp"
#include "server/handlers/store_access.hpp"
#include "storage/uploads.hpp"

namespace vesk {

// Runs each step on the store of one area, `look` in read mode and `change` in write mode. A
// poisoned lock fails the step and is remembered, so that the request fails without an answer as
// every poisoned call does.
class StepLock {
  public:
    StepLock(RouteContext& context, Area area) : context_(context), area_(area) {}

    StoreLock lock();
    const std::optional<StoreFailure>& poisoned() const { return poisoned_; }

  private:
    StorageStatus run(const StoreStep& step, bool exclusive);

    RouteContext& context_;
    Area area_;
    std::optional<StoreFailure> poisoned_;
};

}  // namespace vesk
