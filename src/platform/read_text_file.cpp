/*
 * Opens, reads and validates a file in one go, folding every failure into an empty optional, so
 * callers cannot tell a missing file from malformed text.
 */
#include "platform/read_text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"

namespace vesk {

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    auto text = read_all(fd.get());
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

}  // namespace vesk
