#pragma once

// One view over every kind of payload in a store: a listing of what a caller may see, and one
// deletion by kind word and storage key. A deletion runs under the node state lock in write mode;
// a listing holds it in read mode only while it catalogues the store (see `ItemCatalogue`).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "storage/entry_name.hpp"
#include "storage/payload_store.hpp"
#include "storage/post_cache.hpp"
#include "storage/room_messages.hpp"
#include "storage/storage_error.hpp"

namespace vesk {

enum class ItemKind : std::uint8_t { File, Post, Envelope, Message };

// "file", "zuno-post", "mivo-envelope" or "kesta-message", exactly.
std::optional<ItemKind> parse_item_kind(std::string_view word);
std::string_view item_kind_word(ItemKind kind);

// A room message's storage key: space id, ".", room id, ".", message id.
struct MessageKey {
    std::string space_id;
    std::string room_id;
    std::string message_id;
};

// Exactly three non-empty parts between dots, or nothing.
std::optional<MessageKey> split_message_key(std::string_view key);
std::string message_key(std::string_view space_id, std::string_view room_id,
                        std::string_view message_id);

inline constexpr std::size_t kPreviewCharacters = 180;

struct StorageItem {
    bool completed = true;
    std::int64_t created_at = 0;
    bool deletable = false;
    std::string id;
    ItemKind kind = ItemKind::File;
    std::optional<std::string> mime_type;
    std::string name;
    std::string owner;
    std::optional<std::string> preview;
    std::uint64_t size_bytes = 0;
    std::string storage_key;

    // The listing entry: members in byte order, "mimeType" and "preview" left out when absent.
    json::Json to_json() const;
};

// Where the items of a store are, as one look at its folders finds them: the names of the files
// of uploads, envelopes and room messages, and the posts in the order the store keeps them
// (post_cache.hpp). Taking it reads no item file, so the node state lock it is taken under (read
// mode) is held only briefly however many items there are, and writers are not kept waiting
// while many clients list at once.
struct ItemCatalogue {
    PayloadStore store;
    std::vector<std::string> upload_records;
    SharedPostSnapshot posts;
    std::vector<std::string> envelopes;
    std::vector<RoomMessageFile> messages;
};

StorageResult<ItemCatalogue> catalogue_storage_items(const PayloadStore& store);

// Everything catalogued that `caller` may see, newest first (createdAt descending, then id
// descending). The owner sees everything; anyone else sees every file and post, the envelopes
// they sent or received and the room messages they wrote.
//
// Made in two passes, so that a listing of a large store holds a few tens of bytes per item and
// never the items themselves: making it reads every item once and keeps only where it sorts and
// where it lies; `read` reads one again when it is its turn to be sent. Both run without the node
// state lock: every file is replaced whole through a rename, so a read finds one version of it.
class StorageListing {
  public:
    StorageListing(ItemCatalogue catalogue, std::string caller, bool caller_is_owner);

    std::size_t size() const { return listed_.size(); }
    // The item at `position` (below `size()`) as its file holds it now. Absent when it is gone or
    // unreadable since the listing was made, is no longer the caller's to see, or no longer sorts
    // where it did (its createdAt or id changed), so that what is read in order stays in order.
    std::optional<StorageItem> read(std::size_t position) const;

  private:
    // Where a room message lies, in the compact form of the names.
    struct MessagePlace {
        EntryName space_id;
        EntryName room_id;
        EntryName name;
    };
    // One visible item: its sort key and where it lies (an index into its kind's list).
    struct Listed {
        std::int64_t created_at = 0;
        EntryName id;
        ItemKind kind = ItemKind::File;
        std::uint32_t place = 0;
    };

    std::optional<StorageItem> read_at(ItemKind kind, std::uint32_t place) const;
    std::optional<StorageItem> read_file(std::uint32_t place) const;
    std::optional<StorageItem> read_post(std::uint32_t place) const;
    std::optional<StorageItem> read_envelope(std::uint32_t place) const;
    std::optional<StorageItem> read_message(std::uint32_t place) const;

    PayloadStore store_;
    std::string caller_;
    bool caller_is_owner_ = false;
    std::vector<EntryName> upload_records_;
    SharedPostSnapshot posts_;
    std::vector<EntryName> envelopes_;
    std::vector<MessagePlace> messages_;
    std::vector<Listed> listed_;
};

// Deletes one item as `caller` would through its own route. An unknown kind, a key that names
// nothing and a malformed message key are all `NotFound`.
StorageStatus delete_storage_item(const PayloadStore& store, std::string_view kind,
                                  std::string_view key, std::string_view caller,
                                  bool caller_is_owner);

}  // namespace vesk
