#pragma once

// A store of many uploads, made quickly: one upload made through the node, copied behind its back
// (record and data file under new ids) as often as a test needs.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/file_contents.hpp"
#include "support/numbered_ids.hpp"

namespace vesk::testing {

// Copies the upload `id` of the store at `store` (".../private" or ".../public") `count` times,
// under the ids `numbered_id(id_prefix, 0)` onwards.
inline void copy_upload(const std::filesystem::path& store, const std::string& id, int count,
                        std::string_view id_prefix) {
    const std::string record = read_file(store / "records" / (id + ".json"));
    const std::string data = read_file(store / "files" / (id + ".data"));
    for (int n = 0; n < count; ++n) {
        const std::string copy = numbered_id(id_prefix, n);
        std::string copied_record = record;
        for (std::size_t at; (at = copied_record.find(id)) != std::string::npos;)
            copied_record.replace(at, id.size(), copy);
        write_file(store / "records" / (copy + ".json"), copied_record);
        write_file(store / "files" / (copy + ".data"), data);
    }
}

// The number of entries in `directory`, none when it is not there: a node may be moving it aside
// or removing it while a test counts.
inline std::size_t entry_count(const std::filesystem::path& directory) {
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
         entry.increment(error))
        ++count;
    return count;
}

// The number of regular files below `root` as a walk meets them while a node may be removing
// them: an entry gone before it is looked at is passed over, and a folder gone before the walk
// goes into it ends the walk there.
inline std::size_t regular_file_count(const std::filesystem::path& root) {
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::recursive_directory_iterator entry(root, error), end;
         !error && entry != end; entry.increment(error)) {
        std::error_code gone;
        if (entry->is_regular_file(gone)) ++count;
    }
    return count;
}

}  // namespace vesk::testing
