#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

inline constexpr std::size_t kStorageIdLength = 36;

// True for exactly kStorageIdLength bytes in the hyphenated 8-4-4-4-12 form, hexadecimal digits
// of either case. Only such a string is ever used as a file-name component.
bool is_storage_id(std::string_view text);

// An id already checked with `is_storage_id`. File paths of items can only be built from one, so
// text from a client cannot reach a path without passing the check.
class StorageId {
  public:
    static std::optional<StorageId> parse(std::string_view text);
    const std::string& text() const { return text_; }

  private:
    explicit StorageId(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// A directory entry's name split at its last dot. A name whose only dot is its first character
// (".data") has no extension, so hidden files are never mistaken for typed ones.
struct FileNameParts {
    std::string_view stem;
    std::optional<std::string_view> extension;
};
FileNameParts split_file_name(std::string_view name);

}  // namespace vesk
