#pragma once

// Whole files read and written in one go, for tests that set up or inspect what lies on disk.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::testing {

// The bytes of the file, or nothing when it cannot be opened.
inline std::optional<std::string> read_file_if_present(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes of the file; empty when it cannot be opened, which an expectation of its content
// reports.
inline std::string read_file(const std::filesystem::path& path) {
    return read_file_if_present(path).value_or("");
}

// Replaces the file with `content`, creating the folders above it.
inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Writes in place: the same inode, truncated and rewritten, as an editor or a careless script
// would, so that only the file's times and content show the change.
inline void overwrite_in_place(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace vesk::testing
