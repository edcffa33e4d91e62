#include "storage/items.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>

#include "storage/upload_metadata.hpp"
#include "storage/uploads.hpp"

namespace vesk {

namespace {

constexpr std::array<std::pair<ItemKind, std::string_view>, 4> kKindWords = {{
    {ItemKind::File, "file"},
    {ItemKind::Post, "zuno-post"},
    {ItemKind::Envelope, "mivo-envelope"},
    {ItemKind::Message, "kesta-message"},
}};

StorageItem file_item(const PayloadStore& store, const UploadRecord& record,
                      std::string_view caller, bool caller_is_owner) {
    std::uint64_t size = record.offset;
    if (const auto id = StorageId::parse(record.id)) {
        struct stat info {};
        if (::stat(store.data_path(*id).c_str(), &info) == 0)
            size = static_cast<std::uint64_t>(info.st_size);
    }
    return StorageItem{
        .completed = record.complete,
        .created_at = record.created_at,
        .deletable = caller_is_owner || record.created_by == caller,
        .id = record.id,
        .kind = ItemKind::File,
        .mime_type = declared_media_type(record.metadata),
        .name = upload_file_name(record.metadata, record.id),
        .owner = record.created_by.value_or(""),
        .preview = std::nullopt,
        .size_bytes = size,
        .storage_key = record.id,
    };
}

StorageStatus append_files(const PayloadStore& store, std::string_view caller, bool caller_is_owner,
                           std::vector<StorageItem>& items) {
    auto records = list_upload_records(store);
    if (!records) return storage_failure(records.error());
    for (const UploadRecord& record : *records)
        items.push_back(file_item(store, record, caller, caller_is_owner));
    return {};
}

bool newer_first(const StorageItem& a, const StorageItem& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.id > b.id;
}

}  // namespace

std::optional<ItemKind> parse_item_kind(std::string_view word) {
    for (const auto& [kind, known] : kKindWords)
        if (known == word) return kind;
    return std::nullopt;
}

std::string_view item_kind_word(ItemKind kind) {
    for (const auto& [known, word] : kKindWords)
        if (known == kind) return word;
    return {};
}

std::optional<MessageKey> split_message_key(std::string_view key) {
    const std::size_t first = key.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = key.find('.', first + 1);
    if (second == std::string_view::npos || key.find('.', second + 1) != std::string_view::npos)
        return std::nullopt;
    MessageKey parts{std::string(key.substr(0, first)),
                     std::string(key.substr(first + 1, second - first - 1)),
                     std::string(key.substr(second + 1))};
    if (parts.space_id.empty() || parts.room_id.empty() || parts.message_id.empty())
        return std::nullopt;
    return parts;
}

std::string message_key(std::string_view space_id, std::string_view room_id,
                        std::string_view message_id) {
    return std::string(space_id) + "." + std::string(room_id) + "." + std::string(message_id);
}

json::Json StorageItem::to_json() const {
    json::Json entry = {
        {"completed", completed},
        {"createdAt", created_at},
        {"deletable", deletable},
        {"id", id},
        {"kind", std::string(item_kind_word(kind))},
        {"name", name},
        {"owner", owner},
        {"sizeBytes", size_bytes},
        {"storageKey", storage_key},
    };
    if (mime_type) entry["mimeType"] = *mime_type;
    if (preview) entry["preview"] = *preview;
    return entry;
}

StorageResult<std::vector<StorageItem>> list_storage_items(const PayloadStore& store,
                                                           std::string_view caller,
                                                           bool caller_is_owner) {
    std::vector<StorageItem> items;
    if (auto files = append_files(store, caller, caller_is_owner, items); !files)
        return storage_failure(files.error());
    std::sort(items.begin(), items.end(), newer_first);
    return items;
}

StorageStatus delete_storage_item(const PayloadStore& store, std::string_view kind,
                                  std::string_view key, std::string_view caller,
                                  bool caller_is_owner) {
    const auto parsed = parse_item_kind(kind);
    if (!parsed) return storage_failure(StorageError::not_found());
    switch (*parsed) {
        case ItemKind::File:
            if (auto removed = terminate_upload(store, key, caller, caller_is_owner); !removed)
                return storage_failure(removed.error());
            return {};
        case ItemKind::Post:
        case ItemKind::Envelope:
        case ItemKind::Message:
            break;
    }
    return storage_failure(StorageError::not_found());
}

}  // namespace vesk
