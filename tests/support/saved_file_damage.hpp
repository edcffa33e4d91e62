#pragma once

// Ways a file the node saved for its next start may be found when that start comes: the damage
// any such file may meet, beside the damage that only one file's layout can describe.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_contents.hpp"

namespace vesk::testing {

struct SavedFileDamage {
    const char* what;
    std::function<void(const std::filesystem::path& saved)> apply;
};

// Changes, in place, the first 64-bit little-endian number of value `from` in the saved file to
// `to`: a value the file's checksum no longer vouches for.
inline void change_saved_number(const std::filesystem::path& saved, std::uint64_t from,
                                std::uint64_t to) {
    const auto little_endian = [](std::uint64_t value) {
        std::string bytes(8, '\0');
        for (char& byte : bytes) {
            byte = static_cast<char>(value & 0xff);
            value >>= 8;
        }
        return bytes;
    };
    std::string bytes = read_file(saved);
    const std::size_t at = bytes.find(little_endian(from));
    ASSERT_NE(at, std::string::npos) << "no " << from << " in " << saved;
    bytes.replace(at, 8, little_endian(to));
    overwrite_in_place(saved, bytes);
}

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
