#pragma once

// The one-file-per-item directories of posts, envelopes and room messages: naming every item of a
// directory and reading one.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_members.hpp"
#include "storage/storage_error.hpp"

namespace vesk {

// The names of the regular files (not links) directly in `directory` whose name is UTF-8 and ends
// with `suffix`, in directory order. A missing directory has no files; a directory that cannot be
// opened or listed is `Io`.
StorageResult<std::vector<std::string>> record_file_names(const std::filesystem::path& directory,
                                                          std::string_view suffix);

// The content of the regular file at `path`; absent when nothing, or something other than a
// regular file, is there. A file that is there but cannot be read is `Io`: a failing disk must not
// make an item look deleted.
StorageLookup<std::string> read_record_file(const std::filesystem::path& path);

// The record in the file at `path`; absent when there is no such file or it does not parse as a
// `Record`, `Io` when it cannot be read.
template <json::ListedRecord Record>
StorageLookup<Record> read_record(const std::filesystem::path& path) {
    auto content = read_record_file(path);
    if (!content) return storage_failure(content.error());
    if (!*content) return std::nullopt;
    auto record = json::read<Record>(**content);
    if (!record) return std::nullopt;
    return std::move(*record);
}

// True when something, readable or not, exists at `path`.
bool record_file_exists(const std::filesystem::path& path);

}  // namespace vesk
