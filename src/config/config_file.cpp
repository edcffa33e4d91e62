#include "config/config_file.hpp"

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace fs = std::filesystem;

namespace vesk {

namespace {

// The lock has a file of its own: the configuration file is replaced by every write, and a lock
// on it would stay with the replaced copy.
Result<UniqueFd> lock_beside(const fs::path& path) {
    fs::path lock_path = path;
    lock_path += ".lock";
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock) return fail(last_os_error());
    if (auto locked = wait_for_exclusive_lock(lock.get()); !locked) return fail(locked.error());
    return lock;
}

// A name no other writer uses at the same time, such as "vesk.json.tmp-Xa81qZ", so that one
// writer's temporary is never truncated or renamed away by another, even by one that takes no
// lock (an older version of the program still running after an update).
Result<fs::path> reserve_temporary(const fs::path& path) {
    fs::path pattern = path;
    pattern.replace_extension("json.tmp");
    std::string name = pattern.native() + "-XXXXXX";
    const UniqueFd reserved(::mkostemp(name.data(), O_CLOEXEC));
    if (!reserved) return fail(last_os_error());
    return fs::path(std::move(name));
}

Status write_config(const fs::path& path, const Config& config) {
    auto text = config_file_text(config);
    if (!text) return fail(std::move(text.error()));

    auto temporary = reserve_temporary(path);
    if (!temporary) return fail(std::move(temporary.error()));
    if (auto replaced = replace_atomically(path, *text, 0600, *temporary); !replaced)
        return replaced;
    // Exactly owner-only whatever the umask: the file holds the session token.
    if (::chmod(path.c_str(), 0600) != 0) return fail(last_os_error());
    return {};
}

}  // namespace

Status update_config_file(const fs::path& path, const ConfigEdit& edit) {
    auto lock = lock_beside(path);
    if (!lock) return fail(std::move(lock.error()));

    auto loaded = load_config(path);
    if (!loaded) return fail(std::move(loaded.error()));
    std::optional<Config> file;
    if (auto* config = std::get_if<Config>(&*loaded)) file = std::move(*config);

    const std::optional<Config> read = file;
    if (auto edited = edit(file); !edited) return edited;
    if (!file || file == read) return {};
    return write_config(path, *file);
}

}  // namespace vesk
