#pragma once

// The feed posts of a store, one file per post in "zuno-posts". Callers hold the node state lock:
// read mode for listing and state, write mode for creation and deletion.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/payload_store.hpp"
#include "storage/post_cache.hpp"
#include "storage/post_record.hpp"
#include "storage/storage_error.hpp"

namespace vesk {

inline constexpr std::size_t kMaxPostPageSize = 50;

struct PostPage {
    std::vector<Post> posts;                   // newest first
    std::optional<std::uint64_t> next_cursor;  // the position the next page starts at
};

using SharedPost = std::shared_ptr<const Post>;

// Every post of the store that can be read, newest first as pages list them; files that cannot be
// read or parsed are skipped.
StorageResult<std::vector<SharedPost>> read_all_posts(const PayloadStore& store);

// The posts as they are now, from the store's cache when it has one: their order, authors and
// files, but not their content. Taking it reads no post file.
StorageResult<SharedPostSnapshot> post_snapshot(const PayloadStore& store);
// The posts of `snapshot` as their files hold them, in its order; a file that is gone or holds
// another post than when the snapshot was taken is left out.
std::vector<SharedPost> read_posts(const PayloadStore& store, const PostSnapshot& snapshot);
// The post `key` was taken from, as its file holds it now; absent when the file is gone, no
// longer parses or holds another post than the key says (it changed after the key was taken).
std::optional<Post> read_keyed_post(const PayloadStore& store, const PostKey& key);

// One page of posts, newest first (createdAt descending, then id descending), starting at the
// position `cursor` and holding at most `limit` posts; with `author`, only posts whose author
// equals it apart from ASCII letter case. A limit outside 1 to 50 is `Invalid`.
StorageResult<PostPage> list_posts(const PayloadStore& store, std::size_t limit,
                                   std::optional<std::uint64_t> cursor,
                                   std::optional<std::string_view> author);

// Checks `post` against the rules, its attachments against the store and, when a reservation
// limit is given, its size against that limit, then writes it. A post with the same id replaces
// the stored one only when both have the same author; another author's post is `Forbidden`. A
// replacement is admitted by the store quota for what it adds to the replaced version, and the
// uploads that version carried and the new one does not are removed unless another post or
// envelope still carries them.
StorageResult<Post> create_post(const PayloadStore& store, const Post& post,
                                std::string_view caller,
                                std::optional<std::uint64_t> reservation_limit);

// Stores a post as another node held it, for a storage move: its author and time are kept, and
// its attachments must be completed uploads of this store of the sizes it names, whoever created
// them. An identical post already stored is success without a write; any other post under the
// id is `AlreadyExists`.
StorageStatus import_post(const PayloadStore& store, const Post& post);

// Removes the post and then the uploads it carries that no other post or envelope carries. Absent
// when there is no post with that id (see `read_post`); `Forbidden` when the caller is neither its
// author nor the node's owner.
StorageLookup<Post> delete_post(const PayloadStore& store, std::string_view id,
                                std::string_view caller, bool caller_is_owner);

// Absent when the id is not a storage id or its file is missing or does not parse; a file that
// cannot be read is `Io`.
StorageLookup<Post> read_post(const PayloadStore& store, std::string_view id);

struct PostState {
    std::uint64_t post_count = 0;
    // SHA-256 over every post's id and createdAt (8 bytes, little-endian), oldest first, in
    // URL-safe base64 without padding: equal on two nodes holding the same (id, createdAt) pairs.
    std::string state_hash;
};

StorageResult<PostState> post_state(const PayloadStore& store);

}  // namespace vesk
