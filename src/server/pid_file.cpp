/*
 * Chooses where the pid file lives and writes the current process id there as bare decimal digits,
 * creating missing parent directories first.
 */
#include "server/pid_file.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"

namespace fs = std::filesystem;

namespace vesk {

fs::path pid_file_path() {
    // The runtime directory wins over TMPDIR; /tmp serves when neither yields a value.
    if (auto runtime = environment("XDG_RUNTIME_DIR")) return fs::path(*runtime) / "ostrel-vesk.pid";
    const auto temporary = environment("TMPDIR");
    return fs::path(temporary ? *temporary : "/tmp") / "ostrel-vesk.pid";
}

Status write_pid_file(const fs::path& path) {
    if (path.has_parent_path()) {
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
        if (error) return fail(os_error_message(error));
    }
    // Truncation matters when the earlier number was longer: 77 written over 12345 would otherwise
    // read 77345.
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return fail(last_os_error());
    const std::string text = std::to_string(getpid());
    return write_all(fd.get(), text);
}

}  // namespace vesk
