/*
 * Presents uploads, posts, envelopes and room messages as one sorted list and deletes any of them
 * by kind and key. A catalogue of names is gathered first; the listing then reads uploads,
 * envelopes and messages once to learn where they sort, leaves out what the caller may not see,
 * and takes the posts' places from their snapshot. Between reads it keeps compact keys instead of
 * whole items, so asking for a position reads the file again and gives nothing if the item no
 * longer fits there. Deletion does not go through a listing and passes the caller's identity to
 * the deleting functions.
 */
#include "storage/items.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include "platform/text.hpp"
#include "storage/envelopes.hpp"
#include "storage/posts.hpp"
#include "storage/room_messages.hpp"
#include "storage/upload_metadata.hpp"
#include "storage/uploads.hpp"

namespace vesk {

namespace {

// One table serves both directions, so the word a listing gives out is the word
// delete_storage_item accepts. A new kind needs a row here and a case in both read_at and
// delete_storage_item.
constexpr std::array<std::pair<ItemKind, std::string_view>, 4> kKindWords = {{
    {ItemKind::File, "file"},
    {ItemKind::Post, "zuno-post"},
    {ItemKind::Envelope, "mivo-envelope"},
    {ItemKind::Message, "kesta-message"},
}};

StorageItem file_item(const PayloadStore& store, const UploadRecord& record,
                      std::string_view caller, bool caller_is_owner) {
    // The recorded offset is the fallback; the size of the data file replaces it whenever the id
    // parses and the file can be examined.
    std::uint64_t size = record.offset;
    if (const auto id = StorageId::parse(record.id)) {
        struct stat info {};
        if (::stat(store.data_path(*id).c_str(), &info) == 0)
            size = static_cast<std::uint64_t>(info.st_size);
    }
    // An upload without a recorded creator equals no caller, so only the store's owner may delete
    // it, and its owner is shown as an empty string.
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

// Posts, envelopes and messages share one shape: they differ in kind, name and what they weigh.
StorageItem text_item(ItemKind kind, std::string_view name, std::string id, std::string key,
                      std::string owner, std::int64_t created_at, std::string_view body,
                      std::uint64_t size, bool deletable) {
    // The id and the key differ only for messages, whose key also names the space and the room.
    // Posts and envelopes pass their id for both.
    return StorageItem{
        .completed = true,
        .created_at = created_at,
        .deletable = deletable,
        .id = std::move(id),
        .kind = kind,
        .mime_type = std::nullopt,
        .name = std::string(name),
        .owner = std::move(owner),
        .preview = std::string(utf8_prefix(body, kPreviewCharacters)),
        .size_bytes = size,
        .storage_key = std::move(key),
    };
}

// Adds the sizes the attachments declare and does not look at the uploads: a body of 200 bytes
// with attachments of 1,000 and 3,000 weighs 4,200. An upload carried by two items counts in both,
// so these weights need not add up to the space used.
template <typename Attachments>
std::uint64_t weight(std::string_view body, const Attachments& attachments) {
    std::uint64_t size = body.size();
    for (const auto& attachment : attachments) size += attachment.size;
    return size;
}

// The catalogue's names in their compact form; the texts are let go before any item is read.
std::vector<EntryName> compact_names(std::vector<std::string> names) {
    std::vector<EntryName> compact;
    compact.reserve(names.size());
    for (const std::string& name : names) compact.emplace_back(name);
    return compact;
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
    // A kind without a row in the table gives an empty word.
    return {};
}

// Accepts exactly two dots with text before, between and after them. In "s1.r2.m3" the dots are at
// 2 and 5, so the parts are two characters from 0, two (5 - 2 - 1) from 3, and the rest from 6.
// "a..c" has an empty middle and "a.b.c.d" a third dot, so both are refused.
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

// split_message_key undoes this only if no part is empty or contains a dot; the parts are joined
// here as they come.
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
    // An absent media type or preview leaves its member out of the object; it is not written as
    // null.
    if (mime_type) entry["mimeType"] = *mime_type;
    if (preview) entry["preview"] = *preview;
    return entry;
}

// If one of the four kinds cannot be listed, the whole catalogue fails, so a missing kind is not
// mistaken for an empty one. Single items that cannot be read are treated more gently: the listing
// leaves them out.
StorageResult<ItemCatalogue> catalogue_storage_items(const PayloadStore& store) {
    auto upload_records = upload_record_names(store);
    if (!upload_records) return storage_failure(upload_records.error());
    auto posts = post_snapshot(store);
    if (!posts) return storage_failure(posts.error());
    auto envelopes = envelope_file_names(store);
    if (!envelopes) return storage_failure(envelopes.error());
    auto messages = room_message_files(store);
    if (!messages) return storage_failure(messages.error());
    return ItemCatalogue{.store = store,
                         .upload_records = std::move(*upload_records),
                         .posts = std::move(*posts),
                         .envelopes = std::move(*envelopes),
                         .messages = std::move(*messages)};
}

StorageListing::StorageListing(ItemCatalogue catalogue, std::string caller, bool caller_is_owner)
    : store_(std::move(catalogue.store)),
      caller_(std::move(caller)),
      caller_is_owner_(caller_is_owner),
      upload_records_(compact_names(std::move(catalogue.upload_records))),
      posts_(std::move(catalogue.posts)),
      envelopes_(compact_names(std::move(catalogue.envelopes))) {
    messages_.reserve(catalogue.messages.size());
    for (const RoomMessageFile& file : catalogue.messages)
        messages_.push_back(
            {EntryName(file.space_id), EntryName(file.room_id), EntryName(file.name)});
    // The parameter lives until the constructor ends. Without this, the message names would be
    // held as text beside their compact form through all the reads below.
    catalogue.messages = {};

    // An upper bound, as items that cannot be read or that the caller may not see get no entry.
    listed_.reserve(upload_records_.size() + posts_->size() + envelopes_.size() + messages_.size());
    // Reads each item in full only for its time and id, then lets it go. The visibility rules sit
    // in the functions behind read_at, so a hidden item never gets a position. The place is the
    // index within the kind's own list, which is why those lists must be filled before this runs
    // and must not be reordered afterwards.
    const auto note = [&](ItemKind kind, std::size_t count) {
        for (std::uint32_t place = 0; place < count; ++place)
            if (const auto item = read_at(kind, place))
                listed_.push_back({item->created_at, EntryName(item->id), kind, place});
    };
    note(ItemKind::File, upload_records_.size());
    // The post cache already knows where each post sorts: no post file is read twice.
    for (std::uint32_t place = 0; place < posts_->size(); ++place) {
        // Posts are entered unread, so one whose file has gone still takes a position; read gives
        // nothing for it.
        const PostKey& key = posts_->key_at(place);
        listed_.push_back({key.created_at, key.id, ItemKind::Post, place});
    }
    note(ItemKind::Envelope, envelopes_.size());
    note(ItemKind::Message, messages_.size());

    // Newest first, and at equal times the greater id first: items created at 200 and 100 come in
    // that order. The last step compares kind and place, a pair no two entries share, so the order
    // is total and the result does not depend on how the sort treats equals.
    std::ranges::sort(listed_, [](const Listed& a, const Listed& b) {
        if (a.created_at != b.created_at) return a.created_at > b.created_at;
        if (const auto by_id = a.id <=> b.id; by_id != 0) return by_id > 0;
        // Items alike in both (a post and an upload under one id, or copies of a post written
        // behind the node's back) keep one order from listing to listing.
        return std::tie(a.kind, a.place) < std::tie(b.kind, b.place);
    });
}

// The position must be below the number of listed entries; it is not checked here. The file may
// have changed since the sort: with another time or id the item would stand in the wrong place, so
// it is given as absent. A change to anything else, such as the body, is returned as it now reads.
std::optional<StorageItem> StorageListing::read(std::size_t position) const {
    const Listed& listed = listed_[position];
    auto item = read_at(listed.kind, listed.place);
    if (!item || item->created_at != listed.created_at || EntryName(item->id) != listed.id)
        return std::nullopt;
    return item;
}

std::optional<StorageItem> StorageListing::read_at(ItemKind kind, std::uint32_t place) const {
    switch (kind) {
        case ItemKind::File:
            return read_file(place);
        case ItemKind::Post:
            return read_post(place);
        case ItemKind::Envelope:
            return read_envelope(place);
        case ItemKind::Message:
            return read_message(place);
    }
    return std::nullopt;
}

// A listing shows what can be read: an item whose file is gone, cannot be read or does not parse
// is left out.
std::optional<StorageItem> StorageListing::read_file(std::uint32_t place) const {
    // The outer test catches a failed read and the inner one an absent record; both leave the item
    // out.
    const auto record = read_upload_record_file(store_, upload_records_[place].text());
    if (!record || !*record) return std::nullopt;
    return file_item(store_, **record, caller_, caller_is_owner_);
}

std::optional<StorageItem> StorageListing::read_post(std::uint32_t place) const {
    const auto post = read_keyed_post(store_, posts_->key_at(place));
    if (!post) return std::nullopt;
    return text_item(ItemKind::Post, "Zuno post", post->id, post->id, post->author,
                     post->created_at, post->body, weight(post->body, post->attachments),
                     caller_is_owner_ || post->author == caller_);
}

// Nobody but the owner learns of envelopes they neither sent nor received; either participant may
// delete one.
std::optional<StorageItem> StorageListing::read_envelope(std::uint32_t place) const {
    const auto read = read_envelope_file(store_, envelopes_[place].text());
    if (!read || !*read) return std::nullopt;
    const Envelope& envelope = **read;
    if (!caller_is_owner_ && envelope.sender != caller_ && envelope.recipient != caller_)
        return std::nullopt;
    // Whoever gets past the check above is the owner or a participant, hence the fixed true for
    // deletable. The item's owner is the sender, also when the recipient is the one listing.
    return text_item(ItemKind::Envelope, "Mivo message", envelope.id, envelope.id, envelope.sender,
                     envelope.created_at, envelope.body,
                     weight(envelope.body, envelope.attachments), true);
}

// A caller other than the owner sees only the messages they wrote: the store holds every room of
// every space, and a grant for the store says nothing about which rooms the caller may read.
std::optional<StorageItem> StorageListing::read_message(std::uint32_t place) const {
    const MessagePlace& where = messages_[place];
    // The full names are rebuilt from the compact ones just for this read.
    const auto read = read_room_message_file(
        store_, RoomMessageFile{where.space_id.text(), where.room_id.text(), where.name.text()});
    if (!read || !*read) return std::nullopt;
    const StoredRoomMessage& stored = **read;
    const RoomMessage& message = stored.message;
    if (!caller_is_owner_ && message.author != caller_) return std::nullopt;
    // The key is built from the space and room in the stored record, and delete_storage_item cuts
    // it apart again. The weight is the body alone, and deletable is true because only the author
    // or the owner gets this far.
    return text_item(ItemKind::Message, "Kesta message", message.id,
                     message_key(stored.space_id, stored.room_id, message.id), message.author,
                     message.created_at, message.body, message.body.size(), true);
}

// The deleting functions report a missing item in different ways: false for posts and envelopes,
// Absent for messages. Both become NotFound here, as does an unknown kind word, so a caller has
// one failure to handle. For uploads, whatever error terminate_upload gives is passed on
// unchanged.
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
        case ItemKind::Post: {
            auto removed = delete_post(store, key, caller, caller_is_owner);
            if (!removed) return storage_failure(removed.error());
            if (!*removed) return storage_failure(StorageError::not_found());
            return {};
        }
        case ItemKind::Envelope: {
            // The owner's listing offers every envelope for deletion, so the owner may delete
            // any; everyone else only one they sent or received.
            auto removed = caller_is_owner ? delete_any_envelope(store, key)
                                           : delete_envelope_for(store, key, caller);
            if (!removed) return storage_failure(removed.error());
            if (!*removed) return storage_failure(StorageError::not_found());
            return {};
        }
        case ItemKind::Message: {
            // A key that does not split into three parts can name no message, so it is answered
            // like one that is gone.
            const auto parts = split_message_key(key);
            if (!parts) return storage_failure(StorageError::not_found());
            auto removed = delete_room_message(store, parts->space_id, parts->room_id,
                                               parts->message_id, caller, caller_is_owner);
            if (!removed) return storage_failure(removed.error());
            if (*removed == MessageDeletion::Absent)
                return storage_failure(StorageError::not_found());
            return {};
        }
    }
    // Each case above returns, so this is reached only by a kind that has no case.
    return storage_failure(StorageError::not_found());
}

}  // namespace vesk
