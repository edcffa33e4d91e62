#pragma once

// A listing of one directory with each entry's lstat, as a folder's full look at its entries
// needs. In a folder of 100,000 entries nearly all of that time is the stat calls, which do not
// depend on each other: in a large folder they are spread over the machine's cores, a block of
// names at a time, while the entries reach the caller in listing order on its own thread.

#include <sys/stat.h>

#include <functional>
#include <string_view>

#include "platform/result.hpp"

namespace vesk {

// Calls `visit` for every entry of the open directory `directory_fd` but "." and "..", with what
// lstat found; an entry that cannot be stat'ed (gone since it was listed) is left out. The name
// lives only for the call. An error of the listing ends it.
using ListedEntry = std::function<void(std::string_view name, const struct stat& info)>;
Status list_folder(int directory_fd, const ListedEntry& visit);

}  // namespace vesk
