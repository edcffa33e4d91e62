#pragma once

// Ways a file the node saved for its next start may be found when that start comes: the damage
// any such file may meet, beside the damage that only one file's layout can describe.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/file_contents.hpp"

namespace vesk::testing {

struct SavedFileDamage {
    const char* what;
    std::function<void(const std::filesystem::path& saved)> apply;
};

// `specific` first, then: cut short, emptied, written by another version (the layout line's last
// character changed), replaced by a folder.
inline std::vector<SavedFileDamage> saved_file_damages(SavedFileDamage specific) {
    namespace fs = std::filesystem;
    return {
        std::move(specific),
        {"cut short",
         [](const fs::path& saved) { fs::resize_file(saved, fs::file_size(saved) / 2); }},
        {"emptied", [](const fs::path& saved) { fs::resize_file(saved, 0); }},
        {"written by another version",
         [](const fs::path& saved) {
             std::string bytes = read_file(saved);
             bytes[bytes.find('\n') - 1] = '0';
             overwrite_in_place(saved, bytes);
         }},
        {"replaced by a folder",
         [](const fs::path& saved) {
             fs::remove(saved);
             fs::create_directory(saved);
         }},
    };
}

}  // namespace vesk::testing
