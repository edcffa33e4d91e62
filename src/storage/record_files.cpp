/*
 * Lists the record files of a directory and reads a single one by path. The listing tests names
 * before kinds, so an entry with another suffix costs no stat call. Reading keeps three outcomes
 * apart: the content, nothing there, and a failure the caller has to see.
 */
#include "storage/record_files.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "platform/text.hpp"
#include "storage/directory.hpp"
#include "storage/file_tree.hpp"

namespace vesk {

namespace {

bool is_regular_entry(int directory_fd, const dirent& entry) {
    if (entry.d_type == DT_REG) return true;
    // Some file systems leave the kind out of a directory entry; then a stat decides, and
    // AT_SYMLINK_NOFOLLOW keeps links out on this path as well.
    if (entry.d_type != DT_UNKNOWN) return false;
    struct stat info {};
    return ::fstatat(directory_fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(info.st_mode);
}

}  // namespace

StorageResult<std::vector<std::string>> record_file_names(const std::filesystem::path& directory,
                                                          std::string_view suffix) {
    std::vector<std::string> names;
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return names;
    auto stream = DirectoryStream::open(directory);
    if (!stream) return storage_failure(StorageError::io(stream.error()));
    for (;;) {
        auto entry = stream->next();
        // A failure midway drops the names gathered so far, so part of a directory is not taken
        // for all of it.
        if (!entry) return storage_failure(StorageError::io(entry.error()));
        if (*entry == nullptr) return names;
        const std::string_view name = (*entry)->d_name;
        if (!name.ends_with(suffix) || !is_valid_utf8(name)) continue;
        if (is_regular_entry(stream->fd(), **entry)) names.emplace_back(name);
    }
}

StorageLookup<std::string> read_record_file(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return io_failure_from_errno();
    }
    // Only a regular file is opened: a fifo planted under an item's name would block the reader.
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    auto content = read_file_at(AT_FDCWD, path.c_str());
    if (!content) return storage_failure(content.error());
    return std::move(*content);
}

bool record_file_exists(const std::filesystem::path& path) {
    struct stat info {};
    // lstat does not follow links, so a dangling link counts as existing.
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace vesk
