#pragma once

// The frame of a file in which what the node derived from a folder's entries outlives the node
// (remembered_records.hpp, remembered_posts.hpp): a first line naming the layout and its version,
// the entries, their count and a checksum, binary and little-endian. Each kind of file lays out
// its own entries with the writer's and cursor's pieces; the frame refuses, whole, a file of
// another layout or version, cut short or altered in any byte, so that a reader takes all of it
// or nothing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/clock.hpp"
#include "storage/storage_error.hpp"
#include "storage/watched_folder.hpp"

namespace vesk {

class RememberedEntriesWriter {
  public:
    // `layout` ends with a line feed and changes with every change of the entries' layout.
    explicit RememberedEntriesWriter(std::string_view layout);

    template <class Number>
    void put(Number value) {
        static_assert(std::is_integral_v<Number>);
        std::uint64_t bits = static_cast<std::make_unsigned_t<Number>>(value);
        for (std::size_t byte = 0; byte < sizeof value; ++byte, bits >>= 8)
            bytes_.push_back(static_cast<char>(bits & 0xff));
    }
    void put_text(std::string_view text);
    // What every entry starts with: its name, its identity as a stat saw it, and whether that
    // identity had settled (watched_folder.hpp). Counts one more entry.
    void begin_entry(std::string_view name, const EntryStat& stat, bool settled);
    // The file's bytes; the writer is spent.
    std::string finish();

  private:
    std::string bytes_;
    std::uint64_t count_ = 0;
};

// Takes the pieces of one entry back, in the order they were put. Each piece is false when the
// bytes run out before it.
class RememberedEntriesCursor {
  public:
    explicit RememberedEntriesCursor(std::string_view bytes) : rest_(bytes) {}

    template <class Number>
    bool take(Number& value) {
        static_assert(std::is_integral_v<Number>);
        if (rest_.size() < sizeof value) return false;
        std::uint64_t bits = 0;
        for (std::size_t byte = sizeof value; byte-- > 0;)
            bits = (bits << 8) | static_cast<unsigned char>(rest_[byte]);
        value = static_cast<Number>(static_cast<std::make_unsigned_t<Number>>(bits));
        rest_.remove_prefix(sizeof value);
        return true;
    }
    bool take_text(std::string_view& text);
    // What `begin_entry` put.
    bool take_entry_start(std::string_view& name, EntryStat& stat, bool& settled);
    bool empty() const { return rest_.empty(); }

  private:
    std::string_view rest_;
};

// The entries of a whole file of `layout`, and how many there are; nothing when `bytes` are not
// one.
struct FramedEntries {
    std::string_view bytes;
    std::uint64_t count = 0;
};
std::optional<FramedEntries> framed_entries(std::string_view bytes, std::string_view layout);

// Hands every entry of `bytes` to `each`, in the order they were written, and returns true;
// returns false without handing any when the bytes are not a whole file of `layout` or an entry
// cannot be taken by `take`. The views in each entry live as long as `bytes`.
template <class Entry>
bool read_remembered_entries(std::string_view bytes, std::string_view layout,
                             bool (*take)(RememberedEntriesCursor&, Entry&),
                             const std::function<void(const Entry&)>& each) {
    const auto framed = framed_entries(bytes, layout);
    if (!framed) return false;
    const auto walk = [&](bool hand_on) {
        RememberedEntriesCursor cursor(framed->bytes);
        Entry entry;
        for (std::uint64_t taken = 0; taken < framed->count; ++taken) {
            if (!take(cursor, entry)) return false;
            if (hand_on) each(entry);
        }
        return cursor.empty();
    };
    // Every entry is taken once before any is handed on: all or nothing.
    return walk(false) && walk(true);
}

// Replaces the file at `path` with `bytes` through a temporary beside it and a rename, so that
// a start finds the earlier file or this one, whole, even after a crash midway.
StorageStatus save_remembered_entries(const std::filesystem::path& path, std::string_view bytes);

// Whether saving a folder's entries again would tell the next start more than the file in place:
// entries changed since it was saved or taken back, or entries it could not vouch for then that
// may have settled since.
class RememberedState {
  public:
    bool worth_saving() const { return changed_ || unsettled_; }
    void changed() { changed_ = true; }
    // Starts over, as for a folder watched afresh before its file is taken back.
    void forget() { *this = RememberedState(); }
    // An entry the file in place could not vouch for.
    void unsettled() { unsettled_ = true; }
    // The file in place was taken back (`whole`) or refused.
    void taken_back(bool whole) { changed_ = !whole; }
    void saved(bool unsettled) {
        changed_ = false;
        unsettled_ = unsettled;
    }

  private:
    bool changed_ = true;
    bool unsettled_ = false;
};

// Saves `folder`, just refreshed with `use`, at `path`: each entry described to `writer` by
// `describe(writer, name, stat, settled)`, once the entries that had not settled have been
// looked at again (`WatchedFolder::settle`), and notes in `state` what the file vouches for.
template <class Writer, class Describe>
StorageStatus save_folder_entries(WatchedFolder& folder, const FolderWatcher::Use& use,
                                  const Clock& clock, Writer writer, Describe&& describe,
                                  const std::filesystem::path& path, RememberedState& state) {
    folder.settle(use, clock);
    bool unsettled = false;
    folder.for_each_entry([&](const std::string& name, const EntryStat& stat, bool settled) {
        unsettled = unsettled || !settled;
        describe(writer, name, stat, settled);
    });
    if (auto written = save_remembered_entries(path, writer.finish()); !written) return written;
    state.saved(unsettled);
    return {};
}

}  // namespace vesk
