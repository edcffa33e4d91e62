#pragma once

// A directory entry's name in little memory, for what is kept per stored item. The node names its
// own files by a storage id in lower case and a fixed suffix ("<id>.json", "<id>.data",
// "<id>.post.json", ...): such a name is kept as the id's 16 bytes and the suffix's number, 17
// bytes in all with no heap block. Any other name (written behind the node's back, an id in upper
// case) keeps its text on the heap, its pointer in the place of the id. Every name has one form,
// so equal names compare and hash equal.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

class EntryName {
  public:
    EntryName() : EntryName(std::string_view()) {}
    explicit EntryName(std::string_view name);
    EntryName(const EntryName& other);
    EntryName& operator=(const EntryName& other);
    EntryName(EntryName&& other) noexcept;
    EntryName& operator=(EntryName&& other) noexcept;
    ~EntryName();

    std::string text() const;
    void append_text_to(std::string& out) const;
    bool operator==(const EntryName& other) const;
    // The order of the texts, byte by byte.
    std::strong_ordering operator<=>(const EntryName& other) const;
    std::size_t hash() const;

  private:
    // The text of a name kept as text (null for the empty name); null for a packed id.
    const char* kept_text() const;
    void release();

    // The packed id, or for a name kept as text the pointer to its heap copy (see `kept_text`).
    std::array<std::uint8_t, 16> bytes_{};
    std::uint8_t suffix_ = 0;  // 0 for a name kept as text
};

static_assert(sizeof(EntryName) == 17, "a name takes no padding of its own");

struct EntryNameHash {
    std::size_t operator()(const EntryName& name) const { return name.hash(); }
};

}  // namespace vesk
