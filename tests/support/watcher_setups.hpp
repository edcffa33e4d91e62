#pragma once

#include <string>

#include <gtest/gtest.h>

#include "storage/watched_folder.hpp"

namespace vesk::testing {

// The ways a watched folder learns of changes, for tests whose figures must hold in each.
struct WatcherSetup {
    const char* name;
    FolderWatcher::Mode mode;
    // A clock an hour ahead makes every file count as settled at once, so that only the
    // identities tell changes apart.
    bool settled_at_once;
};

inline auto watcher_setups() {
    return ::testing::Values(
        WatcherSetup{"Notified", FolderWatcher::Mode::Notified, false},
        WatcherSetup{"NotifiedWithSettledFiles", FolderWatcher::Mode::Notified, true},
        WatcherSetup{"ListedWithNewFiles", FolderWatcher::Mode::Listing, false},
        WatcherSetup{"ListedWithSettledFiles", FolderWatcher::Mode::Listing, true});
}

inline std::string watcher_setup_name(const ::testing::TestParamInfo<WatcherSetup>& info) {
    return info.param.name;
}

}  // namespace vesk::testing
