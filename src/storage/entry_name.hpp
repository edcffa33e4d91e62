#pragma once

// A directory entry's name in little memory, for what is kept per stored item. The node names its
// own files by a storage id in lower case and a fixed suffix ("<id>.json", "<id>.data",
// "<id>.post.json", ...): such a name is kept as the id's 16 bytes and the suffix's number, where
// its text would take a string and a heap block. Any other name (written behind the node's back,
// an id in upper case) is kept as its text. Every name has one form, so equal names compare and
// hash equal.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vesk {

class EntryName {
  public:
    EntryName() : EntryName(std::string_view()) {}
    explicit EntryName(std::string_view name);
    EntryName(const EntryName& other);
    EntryName& operator=(const EntryName& other);
    EntryName(EntryName&&) noexcept = default;
    EntryName& operator=(EntryName&&) noexcept = default;

    std::string text() const;
    void append_text_to(std::string& out) const;
    bool operator==(const EntryName& other) const;
    // The order of the texts, byte by byte.
    std::strong_ordering operator<=>(const EntryName& other) const;
    std::size_t hash() const;

  private:
    std::array<std::uint8_t, 16> id_{};
    // The text of a name that is not a lower-case storage id with a known suffix, else null.
    std::unique_ptr<char[]> text_;
    std::uint8_t suffix_ = 0;
};

struct EntryNameHash {
    std::size_t operator()(const EntryName& name) const { return name.hash(); }
};

}  // namespace vesk
