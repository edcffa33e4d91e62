#include "storage/leftovers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/numbers.hpp"
#include "platform/os_error.hpp"
#include "storage/directory.hpp"
#include "storage/file_tree.hpp"
#include "storage/storage_id.hpp"
#include "storage/store_clearing.hpp"

namespace vesk {

namespace {

// What a name found in a folder is: no leftover, a leftover, or a data file whose upload had no
// readable record when the records were read.
enum class NameKind { Kept, Leftover, UnrecordedData };
using LeftoverTest = std::function<NameKind(std::string_view name)>;

NameKind leftover_if(bool is_leftover) {
    return is_leftover ? NameKind::Leftover : NameKind::Kept;
}

// The temporary `write_atomically` writes an item's file through: a storage id, a dot, the rest
// of the item's file name, which ends in ".json", and ".tmp".
NameKind item_temporary(std::string_view name) {
    return leftover_if(name.size() > kStorageIdLength && name[kStorageIdLength] == '.' &&
                       name.ends_with(".json.tmp") &&
                       is_storage_id(name.substr(0, kStorageIdLength)));
}

std::optional<std::int64_t> modified_millis(const struct stat& info) {
    if (info.st_mtim.tv_sec < 0) return std::nullopt;
    std::int64_t millis = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(info.st_mtim.tv_sec), std::int64_t{1000},
                               &millis))
        return std::nullopt;
    return millis + info.st_mtim.tv_nsec / 1'000'000;
}

// Neither a folder nor written since the cutoff.
bool old_enough(const struct stat& info, std::int64_t cutoff) {
    if (S_ISDIR(info.st_mode)) return false;
    const auto modified = modified_millis(info);
    return modified && *modified <= cutoff;
}

// An entry found left over without the node state lock.
struct Leftover {
    std::filesystem::path path;
    bool unrecorded_data = false;
};

// Adds the entries of `directory` that `test` names and that were last modified at or before
// `cutoff` to `found`. Folders are never taken, whatever their name.
void find_old_entries(const std::filesystem::path& directory, const LeftoverTest& test,
                      std::int64_t cutoff, std::vector<Leftover>& found) {
    auto entries = DirectoryStream::open(directory);
    if (!entries) return;
    for (;;) {
        auto entry = entries->next();
        if (!entry || *entry == nullptr) return;
        const char* name = (*entry)->d_name;
        const NameKind kind = test(name);
        if (kind == NameKind::Kept) continue;
        struct stat info {};
        if (::fstatat(entries->fd(), name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (old_enough(info, cutoff))
            found.push_back({directory / name, kind == NameKind::UnrecordedData});
    }
}

// Removes a leftover found earlier, under the node state lock, unless it changed meanwhile: it
// was written since, became a folder, or its upload got a readable record.
StorageStatus remove_if_still_left(const PayloadStore& store, const Leftover& leftover,
                                   std::int64_t cutoff, std::uint64_t& freed) {
    struct stat info {};
    if (::lstat(leftover.path.c_str(), &info) != 0 || !old_enough(info, cutoff)) return {};
    if (leftover.unrecorded_data) {
        const auto record = read_upload_record_file(store, leftover.path.stem().string() + ".json");
        if (record && *record) return {};
    }
    if (auto removed = store.file_system->remove(leftover.path); !removed) {
        if (removed.error().number == ENOENT) return {};
        return io_failure(removed.error());
    }
    if (S_ISREG(info.st_mode))
        freed = saturating_add(freed, static_cast<std::uint64_t>(info.st_size));
    return {};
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

// Removes what clearings of `store` set aside and never removed (the process ended, or a file
// could not be removed then), once last changed at or before `cutoff`, by when no clearing under
// way can still be counting it. Needs no lock: nothing in the store refers to it any more.
StorageResult<std::uint64_t> remove_old_set_asides(const PayloadStore& store, std::int64_t cutoff) {
    const std::filesystem::path beside = store.root.parent_path();
    const std::string prefix = set_aside_prefix(store);
    std::vector<std::filesystem::path> old;
    if (auto entries = DirectoryStream::open(beside)) {
        for (;;) {
            auto entry = entries->next();
            if (!entry || *entry == nullptr) break;
            const char* name = (*entry)->d_name;
            struct stat info {};
            if (!std::string_view(name).starts_with(prefix) ||
                ::fstatat(entries->fd(), name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(info.st_mode))
                continue;
            if (const auto modified = modified_millis(info); modified && *modified <= cutoff)
                old.push_back(beside / name);
        }
    }
    std::uint64_t freed = 0;
    for (const auto& folder : old) {
        auto bytes = removable_size(folder);
        if (!bytes) return storage_failure(bytes.error());
        std::error_code error;
        std::filesystem::remove_all(folder, error);
        if (error) return storage_failure(StorageError::io(os_error_message(error)));
        freed = saturating_add(freed, *bytes);
    }
    return freed;
}

}  // namespace

StorageResult<std::uint64_t> sweep_leftovers(
    const StoreLock& lock, const std::unordered_set<std::string>& recorded_uploads,
    std::int64_t cutoff) {
    auto store = current_store(lock);
    if (!store) return storage_failure(store.error());
    const std::int64_t file_cutoff = std::max<std::int64_t>(cutoff, 0);
    const LeftoverTest in_files = [&](std::string_view name) {
        const FileNameParts parts = split_file_name(name);
        if (parts.extension == "data" && !recorded_uploads.contains(std::string(parts.stem)))
            return NameKind::UnrecordedData;
        return leftover_if(is_move_temporary_name(name));
    };
    std::vector<std::pair<std::filesystem::path, LeftoverTest>> folders = {
        {store->files_directory(), in_files},
        {store->records_directory(), item_temporary},
        {store->posts_directory(), item_temporary},
        {store->envelopes_directory(), item_temporary},
    };
    for (const auto& space : id_folders(store->spaces_directory()))
        for (auto& room : id_folders(space)) folders.emplace_back(std::move(room), item_temporary);

    std::vector<Leftover> found;
    for (const auto& [folder, test] : folders) find_old_entries(folder, test, file_cutoff, found);
    std::uint64_t freed = 0;
    if (auto removed = change_each(lock, found,
                                   [&](const PayloadStore& current, const Leftover& leftover) {
                                       return remove_if_still_left(current, leftover, file_cutoff,
                                                                   freed);
                                   });
        !removed)
        return storage_failure(removed.error());
    auto set_aside = remove_old_set_asides(*store, file_cutoff);
    if (!set_aside) return storage_failure(set_aside.error());
    return saturating_add(freed, *set_aside);
}

}  // namespace vesk
