/*
 * Adds up file sizes under a path by recursive descent, and replaces, removes and reads single
 * files. Both size functions run the same walk, which differs only in whether links are followed;
 * the walk keeps the chain of directories it is inside, so that a link cycle ends. Both ways of
 * replacing a file first make the folders and write a temporary beside the target, and differ in
 * its name and in who carries out the later steps. Failures of the calls underneath come out as
 * `Io`, save for the few cases that count as size 0 or as success.
 */
#include "storage/file_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/numbers.hpp"
#include "platform/os_error.hpp"
#include "storage/directory.hpp"

namespace vesk {

namespace {

// Tells whether two paths lead to the same directory. Inode numbers are unique only within one
// file system, so the device is part of the comparison.
struct DirectoryIdentity {
    dev_t device;
    ino_t inode;
    bool operator==(const DirectoryIdentity&) const = default;
};

// One object serves one measurement: `walk` reads a directory, `entry_size` sizes each entry and
// `descend` goes back into `walk` for a subdirectory.
class TreeMeasure {
  public:
    explicit TreeMeasure(bool follow_links) : enter_links_(follow_links) {}

    StorageResult<std::uint64_t> measure(const std::filesystem::path& path) {
        struct stat info {};
        // With links not followed, a `path` that is itself a link is neither a regular file nor a
        // directory here and gives 0. A failed stat gives 0 whatever its cause.
        const int found = enter_links_ ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
        if (found != 0) return 0;
        if (S_ISREG(info.st_mode)) return static_cast<std::uint64_t>(info.st_size);
        if (!S_ISDIR(info.st_mode)) return 0;
        auto directory = DirectoryStream::open(path);
        if (!directory) return storage_failure(StorageError::io(directory.error()));
        return walk(*directory, {info.st_dev, info.st_ino});
    }

  private:
    StorageResult<std::uint64_t> walk(DirectoryStream& directory, DirectoryIdentity identity) {
        ancestors_.push_back(identity);
        std::uint64_t total = 0;
        for (;;) {
            auto entry = directory.next();
            // Leaves the identity on `ancestors_`; this does no harm, as an error ends the whole
            // measurement and the object with it.
            if (!entry) return storage_failure(StorageError::io(entry.error()));
            if (*entry == nullptr) break;
            auto size = entry_size(directory, **entry);
            if (!size) return size;
            total = saturating_add(total, *size);
        }
        // Must match the push above: a directory left on the stack would make a later link to it
        // from a sibling count 0, though it is no cycle.
        ancestors_.pop_back();
        return total;
    }

    StorageResult<std::uint64_t> entry_size(DirectoryStream& parent, const dirent& entry) {
        const unsigned char type = entry.d_type;
        // The listing already names the type, so no stat by name is spent here; `descend` takes
        // the identity from the opened directory instead.
        if (type == DT_DIR) return descend(parent, entry.d_name);
        if (type != DT_REG && type != DT_LNK && type != DT_UNKNOWN) return 0;
        // Removing a link frees nothing of what it points at.
        if (type == DT_LNK && !enter_links_) return 0;
        // The size of a regular file is not in the directory entry, so one stat is unavoidable;
        // when measuring what is stored it follows links, as the sizes of linked files count.
        struct stat info {};
        const int follow = enter_links_ ? 0 : AT_SYMLINK_NOFOLLOW;
        // An entry that went after it was listed counts 0, whereas a subdirectory that cannot be
        // opened ends the measurement with `Io`.
        if (::fstatat(parent.fd(), entry.d_name, &info, follow) != 0) return 0;
        if (S_ISREG(info.st_mode)) return static_cast<std::uint64_t>(info.st_size);
        // Reached by a link to a directory when links are followed, or where the file system
        // reports no entry types. The stat just made supplies the identity, which saves `descend`
        // another one.
        if (S_ISDIR(info.st_mode) && (type == DT_UNKNOWN || enter_links_))
            return descend(parent, entry.d_name, DirectoryIdentity{info.st_dev, info.st_ino});
        return 0;
    }

    StorageResult<std::uint64_t> descend(DirectoryStream& parent, const char* name,
                                         std::optional<DirectoryIdentity> known = std::nullopt) {
        auto child = DirectoryStream::open_at(parent.fd(), name);
        if (!child) return storage_failure(StorageError::io(child.error()));
        DirectoryIdentity identity{};
        if (known) {
            identity = *known;
        } else {
            struct stat info {};
            if (::fstat(child->fd(), &info) != 0) return io_failure_from_errno();
            identity = {info.st_dev, info.st_ino};
        }
        // Only the directories above are compared, not all those visited. With "a/loop" linking to
        // "a", the stack holds "a" and the link gives 0; two sibling links to one outside
        // directory are both walked and count twice.
        for (const DirectoryIdentity& ancestor : ancestors_)
            if (ancestor == identity) return 0;  // a link back up the tree
        return walk(*child, identity);
    }

    bool enter_links_;
    // The directories from the measured root down to the one being read, outermost first.
    std::vector<DirectoryIdentity> ancestors_;
};

// Writes and flushes `bytes` to `temporary` beside `path`, its folders made first.
StorageResult<StagedReplacement> stage_through(const FileSystem& file_system,
                                               const std::filesystem::path& path,
                                               std::string_view bytes,
                                               std::filesystem::path temporary) {
    // Comes first because the temporary sits in the target's own folder, which a first write may
    // find missing.
    if (auto created = create_directory_tree(file_system, path.parent_path()); !created)
        return storage_failure(created.error());
    auto staged = StagedReplacement::stage(file_system, path, bytes, 0666, std::move(temporary));
    if (!staged) return io_failure(staged.error());
    return std::move(*staged);
}

}  // namespace

StorageResult<std::uint64_t> stored_size(const std::filesystem::path& path) {
    return TreeMeasure(true).measure(path);
}

StorageResult<std::uint64_t> removable_size(const std::filesystem::path& path) {
    return TreeMeasure(false).measure(path);
}

std::filesystem::path atomic_temporary_path(const std::filesystem::path& path) {
    std::filesystem::path temporary = path;
    const std::string extension = path.has_extension() ? path.extension().string() : ".data";
    return temporary.replace_extension(extension + ".tmp");
}

StorageStatus remove_file_if_present(const FileSystem& file_system,
                                     const std::filesystem::path& path) {
    // Only ENOENT counts as already gone; any other error, such as a missing permission, is passed
    // on.
    if (auto removed = file_system.remove(path); !removed && removed.error().number != ENOENT)
        return io_failure(removed.error());
    return {};
}

StorageStatus create_directory_tree(const FileSystem& file_system,
                                    const std::filesystem::path& path) {
    std::error_code ignored;
    // The empty path ends the recursion for relative paths: "a/b" asks for "a", then for "". An
    // error while looking counts as not a directory, so that creating it below reports the real
    // cause.
    if (path.empty() || std::filesystem::is_directory(path, ignored)) return {};
    // The root directory is its own parent, so without this comparison the recursion would not end
    // there.
    if (const std::filesystem::path parent = path.parent_path(); parent != path) {
        if (auto created = create_directory_tree(file_system, parent); !created) return created;
    }
    auto made = file_system.make_directory(path, 0777);
    // Another writer may have made it meanwhile, which is as good.
    if (!made && !(made.error().number == EEXIST && std::filesystem::is_directory(path, ignored)))
        return io_failure(made.error());
    return {};
}

StorageStatus write_atomically(const FileSystem& file_system, const std::filesystem::path& path,
                               std::string_view bytes) {
    auto staged = stage_through(file_system, path, bytes, atomic_temporary_path(path));
    if (!staged) return storage_failure(staged.error());
    if (auto placed = staged->put_in_place(); !placed) return io_failure(placed.error());
    // A failure here comes after the new content was put in place, so `Io` from this function does
    // not prove that the target still holds its old content.
    if (auto durable = staged->make_durable(); !durable) return io_failure(durable.error());
    return {};
}

StorageResult<StagedReplacement> stage_replacement(const FileSystem& file_system,
                                                   const std::filesystem::path& path,
                                                   std::string_view bytes) {
    std::filesystem::path temporary = path;
    // `replace_extension` swaps the last extension only: "x.post.json" becomes
    // "x.post.staged.json.tmp", and a name without one, "x", becomes "x.staged.tmp".
    temporary.replace_extension(".staged" + path.extension().native() + ".tmp");
    return stage_through(file_system, path, bytes, std::move(temporary));
}

StorageResult<std::string> read_file_at(int directory_fd, const char* name) {
    UniqueFd file(::openat(directory_fd, name, O_RDONLY | O_CLOEXEC));
    if (!file) return io_failure_from_errno();
    auto content = read_all(file.get());
    if (!content) return storage_failure(StorageError::io(std::move(content.error())));
    return std::move(*content);
}

}  // namespace vesk
