#pragma once

// Whether `update --apply` may replace this copy of the program. A copy that the package manager
// installed is updated through the package manager: replacing it behind its back would leave
// its database describing a file that is no longer there. A copy in a location the user cannot
// write cannot be replaced at all. Both are known before anything is downloaded.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace vesk {

// Where dpkg keeps its database and which root the paths in it are relative to.
struct DpkgDatabase {
    std::filesystem::path root;       // the file system root the packages were installed into
    std::filesystem::path admin_dir;  // holds info/<package>.list, one installed path a line
};

// The database dpkg-query itself would read: DPKG_ROOT (else "/") and DPKG_ADMINDIR (else
// <root>/var/lib/dpkg).
DpkgDatabase dpkg_database_from_environment();

// The package whose file list names `file`, under any spelling that leads to the same file (a
// path through /bin and one through /usr/bin on a merged /usr, for instance).
std::optional<std::string> owning_package(const std::filesystem::path& file,
                                          const DpkgDatabase& database);

// Succeeds when an update may put a new file in place of `executable`; otherwise fails with the
// one line that tells the user why not.
Status check_replaceable(const std::filesystem::path& executable, const DpkgDatabase& database);

}  // namespace vesk
