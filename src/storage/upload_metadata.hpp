#pragma once

// Reading the "Upload-Metadata" string an upload was created with: what the uploader called the
// file and what type it said it was. Shared by downloads and storage listings.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// The longest file name and media type of an upload, and of an attachment that describes one.
inline constexpr std::size_t kMaxFileNameBytes = 180;
inline constexpr std::size_t kMaxMediaTypeBytes = 120;

// The value after "<key> " in the first metadata pair that starts so, base64-decoded and valid
// UTF-8; nothing when there is no such pair or it does not decode.
std::optional<std::string> metadata_value(std::string_view metadata, std::string_view key);

// The uploader's "filename" reduced to printable ASCII without quotes and slashes, at most
// kMaxFileNameBytes characters, or "<id>.bin".
std::string upload_file_name(std::string_view metadata, std::string_view id);

// The uploader's "filetype" in lower case when it is an image, video or audio type of at most
// kMaxMediaTypeBytes printable characters; nothing otherwise, so a client cannot have "text/html"
// served.
std::optional<std::string> declared_media_type(std::string_view metadata);

}  // namespace vesk
