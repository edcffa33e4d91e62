#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesk {

using Sha256Digest = std::array<std::uint8_t, 32>;
// A digest written as lower-case hexadecimal.
inline constexpr std::size_t kSha256HexLength = 2 * std::tuple_size_v<Sha256Digest>;

Sha256Digest sha256(std::string_view data);
std::string to_hex(std::span<const std::uint8_t> bytes);  // lower-case
std::string sha256_hex(std::string_view data);

// Cryptographically secure random bytes; aborts if the system cannot provide them.
void random_bytes(std::span<std::uint8_t> out);
// A random version-4 UUID in lower-case hyphenated form.
std::string random_uuid();

std::string base64_encode(std::span<const std::uint8_t> bytes);      // standard, padded
std::string base64url_encode(std::span<const std::uint8_t> bytes);   // URL-safe, unpadded
// Standard alphabet with canonical padding: the length is a multiple of four, "=" appears only
// as the last one or two characters, and the unused low bits of the last character are zero.
// Anything else gives no value.
std::optional<std::string> base64_decode(std::string_view text);
// URL-safe alphabet without padding, with the same canonical-bits rule.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace vesk
