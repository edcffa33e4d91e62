#include "update/install_location.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include "platform/os_error.hpp"

namespace fs = std::filesystem;

namespace vesk {

namespace {

// dpkg treats an empty variable as an unset one.
std::optional<fs::path> environment_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return fs::path(value);
}

bool list_names(const fs::path& list, const fs::path& file, const DpkgDatabase& database) {
    // Only lines ending in the file's own name can name it; the others are not worth a stat.
    const std::string suffix = "/" + file.filename().string();
    std::ifstream lines(list);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.ends_with(suffix)) continue;
        std::error_code error;
        if (fs::equivalent(database.root / fs::path(line).relative_path(), file, error))
            return true;
    }
    return false;
}

std::unexpected<std::string> read_only(const fs::path& location) {
    return fail("This copy of Vesk cannot be replaced: " + location.string() + " is read-only (" +
                os_error_text(errno) + ").");
}

}  // namespace

DpkgDatabase dpkg_database_from_environment() {
    const fs::path root = environment_path("DPKG_ROOT").value_or("/");
    return {root, environment_path("DPKG_ADMINDIR").value_or(root / "var/lib/dpkg")};
}

std::optional<std::string> owning_package(const fs::path& file, const DpkgDatabase& database) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(database.admin_dir / "info", error)) {
        const fs::path& list = entry.path();
        if (list.extension() == ".list" && list_names(list, file, database))
            return list.stem().string();
    }
    return std::nullopt;
}

Status check_replaceable(const fs::path& executable, const DpkgDatabase& database) {
    if (auto package = owning_package(executable, database))
        return fail("This copy of Vesk is managed by the package manager (" + executable.string() +
                    " belongs to the package " + *package +
                    "); update it through the package manager instead.");
    // The install writes its download into the program's folder and renames it over the program,
    // so the folder must be writable. The program's own mode bits do not stop a rename, but a
    // read-only file system or an immutable file do. For root only those two stop a write,
    // which is why a copy that belongs to a package is recognised by its package above.
    const fs::path folder = executable.parent_path();
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return read_only(folder);
    if (::faccessat(AT_FDCWD, executable.c_str(), W_OK, AT_EACCESS) != 0 &&
        (errno == EROFS || errno == EPERM))
        return read_only(executable);
    return {};
}

}  // namespace vesk
