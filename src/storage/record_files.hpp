#pragma once

// The one-file-per-item directories of posts and envelopes: naming every item of a directory,
// reading one, and removing one. A file that cannot be read is simply not there for a listing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage_error.hpp"

namespace vesk {

// The names of the regular files directly in `directory` whose name is UTF-8 and ends with
// `suffix`, in directory order. A missing directory has no files; a directory that cannot be
// opened or listed is `Io`.
StorageResult<std::vector<std::string>> record_file_names(const std::filesystem::path& directory,
                                                          std::string_view suffix);

// The content of the regular file at `path`, or nothing when it is missing or unreadable.
std::optional<std::string> read_record_file(const std::filesystem::path& path);

// True when something, readable or not, exists at `path`.
bool record_file_exists(const std::filesystem::path& path);

// Removes the file; one that is already gone counts as removed.
StorageStatus remove_record_file(const std::filesystem::path& path);

}  // namespace vesk
