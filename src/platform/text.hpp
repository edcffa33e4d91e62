#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// ASCII letters changed case; every other byte stays as it is.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Trims Unicode white space as well as ASCII white space from both ends.
std::string_view trim(std::string_view text);
// The pieces between runs of Unicode or ASCII white space; none are empty.
std::vector<std::string_view> split_whitespace(std::string_view text);
// The lines of `text` without their "\n" or "\r\n" endings; a final line ending adds no line.
std::vector<std::string_view> split_lines(std::string_view text);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Text from outside (a coordinator's message, a JSON member name, a configured name) made safe
// for a terminal: invalid UTF-8 replaced, and every control character, C0, DEL or C1, written as
// an escape such as "\u{1b}" so that it can neither move the cursor nor start a sequence.
std::string printable(std::string_view text);
// The number of Unicode scalar values in valid UTF-8 (an invalid byte counts as one).
std::size_t utf8_length(std::string_view text);
// Valid UTF-8 without control characters: nothing below U+0020 and nothing in U+007F to U+009F.
bool is_printable(std::string_view text);
// `is_printable` text of `min_bytes` to `max_bytes` bytes.
bool is_printable_within(std::string_view text, std::size_t min_bytes, std::size_t max_bytes);

// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> environment(const char* name);

// The first `characters` characters of UTF-8 text (an invalid byte counts as one character).
std::string_view utf8_prefix(std::string_view text, std::size_t characters);

}  // namespace vesk
