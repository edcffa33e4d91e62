#pragma once

// The one-file-per-item directories of posts and envelopes: reading every item of a directory,
// reading one, and removing one. A file that cannot be read is simply not there for a listing.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "storage/storage_error.hpp"

namespace vesk {

// Calls `visit` with the content of every regular file directly in `directory` whose name is
// UTF-8 and ends with `suffix`. Files that cannot be read are skipped; a missing directory has no
// files; a directory that cannot be opened or listed is `Io`.
StorageStatus for_each_record_file(const std::filesystem::path& directory, std::string_view suffix,
                                   const std::function<void(const std::string&)>& visit);

// The content of the regular file at `path`, or nothing when it is missing or unreadable.
std::optional<std::string> read_record_file(const std::filesystem::path& path);

// True when something, readable or not, exists at `path`.
bool record_file_exists(const std::filesystem::path& path);

// Removes the file; one that is already gone counts as removed.
StorageStatus remove_record_file(const std::filesystem::path& path);

}  // namespace vesk
