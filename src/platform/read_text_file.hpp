#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vesk {

// The whole content of a file, or nothing when it cannot be read or is not valid UTF-8. Reads
// until end of file rather than trusting the reported size, which kernel attribute files
// misstate.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace vesk
