#include "platform/read_text_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "platform/text.hpp"

namespace vesk {

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            close(fd);
            return std::nullopt;
        }
    }
    close(fd);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace vesk
