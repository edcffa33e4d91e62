#pragma once

// What a post cache knew of its posts, kept in a file between runs of the node so that a start
// need not read and parse every post again. Per file of the posts folder: its name, its identity
// as a stat saw it, whether that identity had settled, and the post's key (id, createdAt,
// author) if it was a post that parsed. The file is only ever a hint: whoever reads it compares
// each entry with the file now at that name and reads again every post whose identity differs or
// had not settled (watched_folder.hpp). It is framed as remembered_entries.hpp describes: one of
// another version, cut short or altered in any byte is refused whole.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "storage/remembered_entries.hpp"
#include "storage/watched_folder.hpp"

namespace vesk {

struct RememberedPost {
    std::string_view name;
    EntryStat stat;
    bool settled = false;
    // Where the post sorts and whose it is, when the file held one that parsed.
    struct Key {
        std::string_view id;
        std::int64_t created_at = 0;
        std::string_view author;
    };
    std::optional<Key> key;
};

class RememberedPostsWriter {
  public:
    RememberedPostsWriter();
    void add(const RememberedPost& post);
    // The file's bytes; the writer is spent.
    std::string finish();

  private:
    RememberedEntriesWriter entries_;
};

// Hands every entry of `bytes` to `each`, in the order they were added, and returns true; returns
// false without handing any when the bytes are not a whole file of this version. The views in
// each entry live as long as `bytes`.
bool read_remembered_posts(std::string_view bytes,
                           const std::function<void(const RememberedPost&)>& each);

}  // namespace vesk
