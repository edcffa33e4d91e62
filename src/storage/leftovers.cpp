#include "storage/leftovers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/numbers.hpp"
#include "storage/directory.hpp"
#include "storage/storage_id.hpp"

namespace vesk {

namespace {

using LeftoverTest = std::function<bool(std::string_view name)>;

// The temporary `write_atomically` writes an item's file through: a storage id, a dot, the rest
// of the item's file name, which ends in ".json", and ".tmp".
bool is_item_temporary_name(std::string_view name) {
    constexpr std::size_t kIdLength = 36;
    return name.size() > kIdLength && name[kIdLength] == '.' && name.ends_with(".json.tmp") &&
           is_storage_id(name.substr(0, kIdLength));
}

std::optional<std::int64_t> modified_millis(const struct stat& info) {
    if (info.st_mtim.tv_sec < 0) return std::nullopt;
    std::int64_t millis = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(info.st_mtim.tv_sec), std::int64_t{1000},
                               &millis))
        return std::nullopt;
    return millis + info.st_mtim.tv_nsec / 1'000'000;
}

// Removes the entries of `directory` that `is_leftover` names and that were last modified at or
// before `cutoff`, adding their sizes to `freed`. Folders are never removed, whatever their name.
StorageStatus remove_old_entries(const std::filesystem::path& directory,
                                 const LeftoverTest& is_leftover, std::int64_t cutoff,
                                 std::uint64_t& freed) {
    auto entries = DirectoryStream::open(directory);
    if (!entries) return {};
    for (;;) {
        auto entry = entries->next();
        if (!entry || *entry == nullptr) return {};
        const char* name = (*entry)->d_name;
        if (!is_leftover(name)) continue;
        struct stat info {};
        if (::fstatat(entries->fd(), name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(info.st_mode)) continue;
        const auto modified = modified_millis(info);
        if (!modified || *modified > cutoff) continue;
        if (::unlinkat(entries->fd(), name, 0) != 0 && errno != ENOENT)
            return io_failure_from_errno();
        if (S_ISREG(info.st_mode))
            freed = saturating_add(freed, static_cast<std::uint64_t>(info.st_size));
    }
}

// The folders directly in `directory` whose names are storage ids: the spaces of a store, or the
// rooms of a space.
std::vector<std::filesystem::path> id_folders(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> folders;
    auto entries = DirectoryStream::open(directory);
    if (!entries) return folders;
    for (;;) {
        auto entry = entries->next();
        if (!entry || *entry == nullptr) return folders;
        const char* name = (*entry)->d_name;
        struct stat info {};
        if (is_storage_id(name) &&
            ::fstatat(entries->fd(), name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(info.st_mode))
            folders.push_back(directory / name);
    }
}

}  // namespace

StorageResult<std::uint64_t> sweep_leftovers(
    const PayloadStore& store, const std::unordered_set<std::string>& recorded_uploads,
    std::int64_t cutoff) {
    const std::int64_t file_cutoff = std::max<std::int64_t>(cutoff, 0);
    const LeftoverTest in_files = [&](std::string_view name) {
        const FileNameParts parts = split_file_name(name);
        const bool unrecorded_data =
            parts.extension == "data" && !recorded_uploads.contains(std::string(parts.stem));
        return unrecorded_data || is_move_temporary_name(name);
    };
    std::vector<std::pair<std::filesystem::path, LeftoverTest>> folders = {
        {store.files_directory(), in_files},
        {store.records_directory(), is_item_temporary_name},
        {store.posts_directory(), is_item_temporary_name},
        {store.envelopes_directory(), is_item_temporary_name},
    };
    for (const auto& space : id_folders(store.spaces_directory()))
        for (auto& room : id_folders(space))
            folders.emplace_back(std::move(room), is_item_temporary_name);

    std::uint64_t freed = 0;
    for (const auto& [folder, is_leftover] : folders) {
        if (auto removed = remove_old_entries(folder, is_leftover, file_cutoff, freed); !removed)
            return storage_failure(removed.error());
    }
    return freed;
}

}  // namespace vesk
