#include "storage/posts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "platform/numbers.hpp"
#include "platform/unique_fd.hpp"
#include "storage/attachments.hpp"
#include "storage/file_tree.hpp"
#include "storage/post_cache.hpp"
#include "storage/record_files.hpp"
#include "storage/storage_id.hpp"

namespace vesk {

namespace {

constexpr std::string_view kPostSuffix = ".post.json";

std::filesystem::path post_path(const PayloadStore& store, const StorageId& id) {
    return store.posts_directory() / (id.text() + std::string(kPostSuffix));
}

std::unexpected<StorageError> invalid_post() {
    return storage_failure(StorageError::invalid("Post payload is invalid."));
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// One rule set for posts written here and posts moved here, so that whatever this node accepted
// another node imports.
StorageStatus check_post_rules(const Post& post) {
    if (!post_is_well_formed(post)) return invalid_post();
    if (post.quote && !quote_is_valid(*post.quote))
        return storage_failure(StorageError::invalid("Post quote is invalid."));
    return {};
}

// Each attachment must be well formed, listed once and a completed upload of the store holding
// as many bytes as it says; with an owner, also that account's upload under that reservation.
StorageStatus check_post_attachments(const PayloadStore& store, const Post& post,
                                     const std::optional<AttachmentOwner>& owner) {
    std::unordered_set<std::string_view> seen;
    for (const Attachment& attachment : post.attachments) {
        if (!seen.insert(attachment.id).second || !attachment_is_valid(attachment))
            return invalid_post();
        if (auto found = check_attachment(store, attachment.id, attachment.size, owner); !found)
            return found;
    }
    return {};
}

// What a post costs its reservation: its attachments, its quote and its text.
std::uint64_t reserved_bytes(const Post& post) {
    std::uint64_t total = post.body.size();
    for (const Attachment& attachment : post.attachments)
        total = saturating_add(total, attachment.size);
    if (post.quote) total = saturating_add(total, json::record_text(*post.quote).size());
    return total;
}

// A post as its file holds it, with the file's size.
struct StoredPost {
    Post post;
    std::uint64_t size = 0;
};

StorageLookup<StoredPost> read_stored_post(const PayloadStore& store, std::string_view id) {
    const auto storage_id = StorageId::parse(id);
    if (!storage_id) return std::nullopt;
    auto content = read_record_file(post_path(store, *storage_id));
    if (!content) return storage_failure(content.error());
    if (!*content) return std::nullopt;
    auto post = json::read<Post>(**content);
    if (!post) return std::nullopt;
    return StoredPost{std::move(*post), (*content)->size()};
}

// The attachments of an earlier version of a post that the new one no longer carries.
std::vector<Attachment> dropped_attachments(const Post& earlier, const Post& current) {
    std::vector<Attachment> dropped;
    for (const Attachment& attachment : earlier.attachments) {
        const auto kept = [&](const Attachment& other) { return other.id == attachment.id; };
        if (std::ranges::none_of(current.attachments, kept)) dropped.push_back(attachment);
    }
    return dropped;
}

// Post files this node writes are a few kilobytes at most; a larger file is read all the same.
constexpr std::size_t kPostReadBytes = 16 * 1024;

// The text of the file `name` (relative to `folder`), read into `buffer`, which keeps its size
// from one post to the next, in as few system calls as a read can take: a page reads twenty
// files, and each call costs more than parsing the post. What the file is gets looked at only when
// a read fills the buffer, so that a device planted under a post's name is not read without end;
// anything else but a regular file answers too little to parse as a post (a fifo is opened
// without waiting and reads empty). Absent when it cannot be opened or read.
std::optional<std::string_view> read_post_file(int folder, const char* name, std::string& buffer) {
    const UniqueFd file(::openat(folder, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file) return std::nullopt;
    std::size_t filled = 0;
    for (;;) {
        if (filled == buffer.size()) {
            struct stat info {};
            if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
            buffer.resize(std::max(
                {kPostReadBytes, buffer.size() * 2, static_cast<std::size_t>(info.st_size) + 1}));
        }
        const ssize_t got = ::read(file.get(), buffer.data() + filled, buffer.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        filled += static_cast<std::size_t>(got);
        // A regular file reads short only at its end.
        if (filled < buffer.size()) return std::string_view(buffer.data(), filled);
    }
}

// The post `key` was taken from, read from `name` relative to `folder` through `buffer`.
std::optional<Post> read_keyed_post_at(int folder, const char* name, const PostKey& key,
                                       std::string& buffer) {
    auto content = read_post_file(folder, name, buffer);
    if (!content) return std::nullopt;  // a listing shows what can be read
    auto post = json::read<Post>(*content);
    if (!post || !describes(key, *post)) return std::nullopt;
    return std::move(*post);
}

// A file changed behind the node's back between taking a snapshot and reading the page's files
// makes the page be taken again from a newer snapshot; after this many tries such posts are left
// out, so that a file rewritten without end cannot hold a request.
constexpr int kPageTries = 3;

// One page read from the files of `snapshot`; absent when one of them changed since the snapshot
// was taken, unless `leave_out_changed`. The files are opened through their folder, so that each
// open looks up one name rather than the whole path.
std::optional<PostPage> read_page(const PayloadStore& store, const PostSnapshot& snapshot,
                                  std::size_t limit, std::optional<std::uint64_t> cursor,
                                  std::optional<std::string_view> author, bool leave_out_changed) {
    PostPage page;
    // A folder that cannot be opened holds no readable post, as when each open fails.
    const UniqueFd folder(
        ::open(store.posts_directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string buffer;  // sized by the first file read, then kept for the others
    std::uint64_t position = std::min<std::uint64_t>(cursor.value_or(0), snapshot.size());
    for (; position < snapshot.size(); ++position) {
        if (page.posts.size() == limit) {
            page.next_cursor = position;
            break;
        }
        const PostKey& key = snapshot.key_at(position);
        if (author && !same_ignoring_ascii_case(*key.author, *author)) continue;
        if (auto post =
                read_keyed_post_at(folder.get(), key.file_name.text().c_str(), key, buffer)) {
            page.posts.push_back(std::move(*post));
        } else if (!leave_out_changed) {
            return std::nullopt;
        }
    }
    return page;
}

}  // namespace

std::optional<Post> read_keyed_post(const PayloadStore& store, const PostKey& key) {
    std::string buffer;
    return read_keyed_post_at(AT_FDCWD, (store.posts_directory() / key.file_name.text()).c_str(),
                              key, buffer);
}

StorageResult<SharedPostSnapshot> post_snapshot(const PayloadStore& store) {
    if (store.post_cache) return store.post_cache->snapshot(store.posts_directory(), *store.clock);
    return PostCache::fresh_snapshot(store.posts_directory());
}

std::vector<SharedPost> read_posts(const PayloadStore& store, const PostSnapshot& snapshot) {
    std::vector<SharedPost> posts;
    posts.reserve(snapshot.size());
    for (const auto& key : snapshot.newest_first())
        if (auto post = read_keyed_post(store, *key))
            posts.push_back(std::make_shared<const Post>(std::move(*post)));
    return posts;
}

StorageResult<std::vector<SharedPost>> read_all_posts(const PayloadStore& store) {
    auto snapshot = post_snapshot(store);
    if (!snapshot) return storage_failure(snapshot.error());
    return read_posts(store, **snapshot);
}

StorageResult<PostPage> list_posts(const PayloadStore& store, std::size_t limit,
                                   std::optional<std::uint64_t> cursor,
                                   std::optional<std::string_view> author) {
    if (limit < 1 || limit > kMaxPostPageSize)
        return storage_failure(StorageError::invalid("Page limit is invalid."));
    for (int tried = 1;; ++tried) {
        auto snapshot = post_snapshot(store);
        if (!snapshot) return storage_failure(snapshot.error());
        if (auto page = read_page(store, **snapshot, limit, cursor, author, tried == kPageTries))
            return std::move(*page);
    }
}

StorageResult<Post> create_post(const PayloadStore& store, const Post& post,
                                std::string_view caller,
                                std::optional<std::uint64_t> reservation_limit) {
    if (post.author != caller) return invalid_post();
    if (auto valid = check_post_rules(post); !valid) return storage_failure(valid.error());
    if (auto attached = check_post_attachments(
            store, post, AttachmentOwner{post.author, post.public_reservation_id});
        !attached)
        return storage_failure(attached.error());
    // The id is the client's choice, so a create may name a post that already exists; replacing
    // one's own post is an edit, replacing someone else's would destroy it.
    auto read = read_stored_post(store, post.id);
    if (!read) return storage_failure(read.error());
    const std::optional<StoredPost>& replaced = *read;
    if (replaced && replaced->post.author != post.author)
        return storage_failure(StorageError::forbidden());

    const std::string serialised = json::record_text(post);
    if (reservation_limit && reserved_bytes(post) > *reservation_limit)
        return storage_failure(StorageError::full());
    // An edit gives back the room of the version it replaces: only its growth is new.
    const std::uint64_t freed = replaced ? replaced->size : 0;
    if (serialised.size() > freed) {
        if (auto admitted = check_admission(store, serialised.size() - freed); !admitted)
            return storage_failure(admitted.error());
    }
    if (auto written = write_atomically(*store.file_system,
                                        post_path(store, *StorageId::parse(post.id)), serialised);
        !written)
        return storage_failure(written.error());
    if (replaced) release_attached_uploads(store, dropped_attachments(replaced->post, post));
    return post;
}

StorageStatus import_post(const PayloadStore& store, const Post& post) {
    // The author is whoever wrote the post on the node it comes from, not the caller.
    if (auto valid = check_post_rules(post); !valid) return valid;
    // The attachments arrived by moves of their own, so who created them is not compared.
    if (auto attached = check_post_attachments(store, post, std::nullopt); !attached)
        return attached;
    auto existing = read_post(store, post.id);
    if (!existing) return storage_failure(existing.error());
    if (*existing) {
        if (**existing == post) return {};
        return storage_failure(StorageError::already_exists());
    }
    const std::string serialised = json::record_text(post);
    if (auto admitted = check_admission(store, serialised.size()); !admitted) return admitted;
    return write_atomically(*store.file_system, post_path(store, *StorageId::parse(post.id)),
                            serialised);
}

StorageLookup<Post> delete_post(const PayloadStore& store, std::string_view id,
                                std::string_view caller, bool caller_is_owner) {
    auto read = read_post(store, id);
    if (!read || !*read) return read;
    const Post& post = **read;
    if (!caller_is_owner && post.author != caller)
        return storage_failure(StorageError::forbidden());
    if (auto removed =
            remove_file_if_present(*store.file_system, post_path(store, *StorageId::parse(id)));
        !removed)
        return storage_failure(removed.error());
    release_attached_uploads(store, post.attachments);
    return read;
}

StorageLookup<Post> read_post(const PayloadStore& store, std::string_view id) {
    auto stored = read_stored_post(store, id);
    if (!stored) return storage_failure(stored.error());
    if (!*stored) return std::nullopt;
    return std::move((*stored)->post);
}

StorageResult<PostState> post_state(const PayloadStore& store) {
    auto snapshot = post_snapshot(store);
    if (!snapshot) return storage_failure(snapshot.error());
    return PostState{(*snapshot)->size(), (*snapshot)->state_hash()};
}

}  // namespace vesk
