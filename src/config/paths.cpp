/*
 * Works out where the configuration and data live and what the machine is called. Paths try the
 * program's own variable, then the XDG one, then a folder under HOME, then the current directory.
 * The host name comes from the `hostname` command, then HOSTNAME, then a fixed word.
 */
#include "config/paths.hpp"

#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace fs = std::filesystem;

namespace vesk {

fs::path xdg_base(const char* variable, const fs::path& home_relative) {
    if (auto value = environment(variable)) return fs::path(*value);
    if (auto home = environment("HOME")) return fs::path(*home) / home_relative;
    return fs::path(".") / home_relative;
}

Result<fs::path> config_path() {
    fs::path path;
    if (auto explicit_path = environment("OSTREL_VESK_CONFIG"))
        path = *explicit_path;
    else
        path = xdg_base("XDG_CONFIG_HOME", ".config") / "ostrel" / "vesk.json";

    // A bare name such as "vesk.json" has no parent to create. Otherwise the directory must exist
    // before the lock and temporary files can be made beside the configuration.
    if (path.has_parent_path()) {
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
        if (error) return fail(os_error_message(error));
    }
    return path;
}

fs::path default_data_dir() {
    // An empty value would make every stored path relative to wherever the node was started.
    if (auto explicit_dir = environment("OSTREL_VESK_DATA_DIR"); explicit_dir && !explicit_dir->empty())
        return fs::path(*explicit_dir);
    return xdg_base("XDG_DATA_HOME", fs::path(".local") / "share") / "ostrel" / "vesk";
}

std::string local_hostname() {
    if (auto ran = run_process("hostname", {})) {
        std::string name(trim(to_valid_utf8(ran->output)));
        if (!name.empty()) return name;
    }
    if (auto name = environment("HOSTNAME"); name && is_valid_utf8(*name)) return *name;
    return "Linux";
}

}  // namespace vesk
