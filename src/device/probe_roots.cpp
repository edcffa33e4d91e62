/*
 * Lists a directory through opendir and readdir, handing names back unsorted because callers take
 * the first match.
 */
#include "device/probe_roots.hpp"

#include <memory>

#include <dirent.h>

namespace vesk {

namespace {

struct DirectoryCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};

}  // namespace

std::optional<std::vector<std::string>> list_directory_in_order(const std::filesystem::path& path) {
    std::unique_ptr<DIR, DirectoryCloser> directory(opendir(path.c_str()));
    if (!directory) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(directory.get())) {
        const std::string_view name = entry->d_name;
        // The name is copied into the vector, since the next readdir may overwrite the entry.
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

}  // namespace vesk
