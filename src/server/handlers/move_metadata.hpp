#pragma once

// The description of a moved file that the mover copies from the source node into the
// "x-ostrel-storage-metadata" header: URL-safe base64 without padding of a JSON object with
// "createdAt", "mimeType" (optional), "name" and "owner".

#include <optional>
#include <string_view>

#include "storage/moves.hpp"

namespace vesk {

// The file as the store records it, or nothing when the header does not decode to such an object
// or its "createdAt" is negative. The name and media type become the upload metadata string
// ("filename <base64>[,filetype <base64>]") that downloads read.
std::optional<MovedFile> moved_file_from_header(std::string_view header);

}  // namespace vesk
