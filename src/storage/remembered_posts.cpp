/*
 * Lays out what a post cache remembers: the common entry start, a byte telling whether a key
 * follows, then the key's id, creation time and author. Frame, count and checksum come from the
 * shared writer and reader. take_post must read the pieces in the order `add` puts them.
 */
#include "storage/remembered_posts.hpp"

namespace vesk {

namespace {

// Changes with every change of the layout below, so that a node never reads another's file.
constexpr std::string_view kLayout = "ostrel-vesk post keys 1\n";

bool take_post(RememberedEntriesCursor& cursor, RememberedPost& post) {
    std::uint8_t has_key = 0;
    if (!cursor.take_entry_start(post.name, post.stat, post.settled) || !cursor.take(has_key))
        return false;
    // The reader fills one object again for each entry, so a key left from the entry before has to
    // go.
    post.key.reset();
    if (has_key == 0) return true;
    RememberedPost::Key& key = post.key.emplace();
    return cursor.take_text(key.id) && cursor.take(key.created_at) && cursor.take_text(key.author);
}

}  // namespace

RememberedPostsWriter::RememberedPostsWriter() : entries_(kLayout) {}

void RememberedPostsWriter::add(const RememberedPost& post) {
    entries_.begin_entry(post.name, post.stat, post.settled);
    entries_.put(static_cast<std::uint8_t>(post.key.has_value()));
    if (!post.key) return;
    entries_.put_text(post.key->id);
    entries_.put(post.key->created_at);
    entries_.put_text(post.key->author);
}

std::string RememberedPostsWriter::finish() {
    return entries_.finish();
}

bool read_remembered_posts(std::string_view bytes,
                           const std::function<void(const RememberedPost&)>& each) {
    return read_remembered_entries(bytes, kLayout, take_post, each);
}

}  // namespace vesk
