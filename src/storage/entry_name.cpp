/*
 * Packs names made of an id and a known suffix into 16 bytes and a number, and turns them back
 * into text. `suffix_` decides how `bytes_` is read: non-zero means a packed id, zero means a heap
 * pointer owned by this object, null for the empty name. That pointer goes in and out through
 * `memcpy`, because the byte array is not aligned for a pointer. The constructor packs every name
 * it can, which is what lets comparison and hashing treat the two forms as distinct.
 */
#include "storage/entry_name.hpp"

#include <bit>
#include <cstring>
#include <functional>
#include <utility>

namespace vesk {

namespace {

// The suffixes of the files the node writes, numbered from 1; 0 marks a name kept as text.
constexpr std::string_view kSuffixes[] = {"", ".json", ".data", ".post.json", ".envelope.json"};
// 32 digits and 4 hyphens, grouped 8-4-4-4-12; two digits fill one of the 16 bytes.
constexpr std::size_t kIdLength = 36;
constexpr std::string_view kDigits = "0123456789abcdef";

bool is_hyphen_place(std::size_t position) {
    return position == 8 || position == 13 || position == 18 || position == 23;
}

// The value of a lower-case hexadecimal digit, or -1.
int digit_value(char c) {
    const std::size_t found = kDigits.find(c);
    return found == std::string_view::npos ? -1 : static_cast<int>(found);
}

// The 16 bytes of a lower-case storage id, or false when `id` is not one.
bool pack_id(std::string_view id, std::array<std::uint8_t, 16>& bytes) {
    if (id.size() != kIdLength) return false;
    std::size_t nibble = 0;
    for (std::size_t position = 0; position < kIdLength; ++position) {
        if (is_hyphen_place(position)) {
            if (id[position] != '-') return false;
            continue;
        }
        const int value = digit_value(id[position]);
        if (value < 0) return false;
        std::uint8_t& byte = bytes[nibble / 2];
        // The first digit of a pair sets the whole byte, clearing what it held, and the second
        // fills the low half: "3f" gives 0x30, then 0x3f.
        byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? value << 4 : byte | value);
        ++nibble;
    }
    return true;
}

char* copy_text(std::string_view text) {
    auto* copy = new char[text.size() + 1];
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

}  // namespace

EntryName::EntryName(std::string_view name) {
    for (std::size_t suffix = 0; suffix < std::size(kSuffixes); ++suffix) {
        const std::string_view wanted = kSuffixes[suffix];
        // The length settles which suffix fits: "<id>.post.json" also ends with ".json", but has
        // 46 characters where that suffix needs 41.
        if (name.size() == kIdLength + wanted.size() && name.ends_with(wanted) &&
            pack_id(name.substr(0, kIdLength), bytes_)) {
            suffix_ = static_cast<std::uint8_t>(suffix + 1);
            return;
        }
    }
    // A failed `pack_id` may have left digits here, which `kept_text` would read as a pointer and
    // `release` would free.
    bytes_ = {};
    if (name.empty()) return;
    const char* text = copy_text(name);
    std::memcpy(bytes_.data(), &text, sizeof text);
}

EntryName::EntryName(const EntryName& other) : bytes_(other.bytes_), suffix_(other.suffix_) {
    // The copied bytes still hold the other name's pointer; without a block of its own, the same
    // text would be freed twice.
    if (const char* text = other.kept_text()) {
        text = copy_text(text);
        std::memcpy(bytes_.data(), &text, sizeof text);
    }
}

EntryName& EntryName::operator=(const EntryName& other) {
    // The copy is made in a temporary first, so this name keeps its value if the allocation
    // throws; the move assignment then frees the old text.
    if (this != &other) *this = EntryName(other);
    return *this;
}

// Clearing both fields turns the source into the empty name, so its destructor has nothing to
// free.
EntryName::EntryName(EntryName&& other) noexcept
    : bytes_(std::exchange(other.bytes_, {})), suffix_(std::exchange(other.suffix_, 0)) {}

EntryName& EntryName::operator=(EntryName&& other) noexcept {
    if (this != &other) {
        // The old pointer lives in `bytes_`, so its text must be freed before the bytes are
        // overwritten.
        release();
        bytes_ = std::exchange(other.bytes_, {});
        suffix_ = std::exchange(other.suffix_, 0);
    }
    return *this;
}

EntryName::~EntryName() {
    release();
}

const char* EntryName::kept_text() const {
    if (suffix_ != 0) return nullptr;
    const char* text = nullptr;
    std::memcpy(&text, bytes_.data(), sizeof text);
    return text;
}

void EntryName::release() {
    // Null for a packed id and for the empty name, which `delete[]` ignores.
    delete[] kept_text();
}

std::string EntryName::text() const {
    std::string name;
    append_text_to(name);
    return name;
}

void EntryName::append_text_to(std::string& name) const {
    if (suffix_ == 0) {
        if (const char* text = kept_text()) name += text;
        return;
    }
    std::size_t nibble = 0;
    for (std::size_t position = 0; position < kIdLength; ++position) {
        if (is_hyphen_place(position)) {
            name.push_back('-');
            continue;
        }
        const std::uint8_t byte = bytes_[nibble / 2];
        // High half first, the reverse of `pack_id`: 0x3f gives '3', then 'f'.
        name.push_back(kDigits[nibble % 2 == 0 ? byte >> 4 : byte & 0x0f]);
        ++nibble;
    }
    name += kSuffixes[suffix_ - 1];
}

bool EntryName::operator==(const EntryName& other) const {
    // Different numbers mean different suffixes or different forms, so the names cannot be equal.
    if (suffix_ != other.suffix_) return false;
    if (suffix_ != 0) return bytes_ == other.bytes_;
    const char* mine = kept_text();
    const char* theirs = other.kept_text();
    return std::strcmp(mine ? mine : "", theirs ? theirs : "") == 0;
}

std::strong_ordering EntryName::operator<=>(const EntryName& other) const {
    // Hyphens stand at the same places in both ids, and lower-case hexadecimal digits sort as
    // their values, so the packed bytes sort as the texts do.
    if (suffix_ != 0 && other.suffix_ != 0) {
        if (const auto by_id = bytes_ <=> other.bytes_; by_id != 0) return by_id;
        // Compares the suffix texts, not their numbers: ".data" sorts before ".json" although its
        // number is higher.
        return kSuffixes[suffix_ - 1].compare(kSuffixes[other.suffix_ - 1]) <=> 0;
    }
    return text().compare(other.text()) <=> 0;
}

std::size_t EntryName::hash() const {
    if (suffix_ == 0) {
        const char* text = kept_text();
        return std::hash<std::string_view>()(text ? text : "");
    }
    // Ids are often numbered rather than random, so both halves are mixed (splitmix64's finish).
    std::uint64_t high = 0, low = 0;
    std::memcpy(&high, bytes_.data(), sizeof high);
    std::memcpy(&low, bytes_.data() + sizeof high, sizeof low);
    // The rotation keeps ids with two equal halves from cancelling to zero, and the suffix number
    // separates "<id>.json" from "<id>.data".
    std::uint64_t mixed = high ^ std::rotl(low, 29) ^ suffix_;
    mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9ULL;
    mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::size_t>(mixed ^ (mixed >> 31));
}

}  // namespace vesk
