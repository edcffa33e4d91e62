#include "platform/pid_file.hpp"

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
    if (auto runtime = environment("XDG_RUNTIME_DIR")) return fs::path(*runtime) / "ostrel-vesk.pid";
    const auto temporary = environment("TMPDIR");
    return fs::path(temporary ? *temporary : "/tmp") / "ostrel-vesk.pid";
}

Status write_pid_file(const fs::path& path, pid_t pid) {
    if (path.has_parent_path()) {
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
        if (error) return fail(os_error_message(error));
    }
    // Never through a link: in a shared temporary directory another account could plant one and
    // have the node overwrite any file it may write.
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return fail(last_os_error());
    const std::string text = std::to_string(pid);
    return write_all(fd.get(), text);
}

}  // namespace vesk
