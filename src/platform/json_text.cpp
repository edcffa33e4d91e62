/*
 * Appends compact JSON to a string that the caller owns, with a single flag to decide where commas
 * go. Each value passes through `before_value`, which writes the comma that is due and sets the
 * flag; an opening bracket or a key clears it, and a closing bracket sets it, since the finished
 * container is itself a value. Strings are copied with escapes here, except those with invalid
 * UTF-8, which go through the library.
 */
#include "platform/json_text.hpp"

#include <algorithm>
#include <array>

#include "platform/text.hpp"

namespace vesk::json {

namespace {

bool needs_escape(unsigned char byte) {
    return byte < 0x20 || byte == '"' || byte == '\\';
}

// The escape of a byte for which `needs_escape` holds: the JSON library's short escapes, and its
// lowercase "\u00xx" form for the other control characters.
std::string_view escape_of(unsigned char byte) {
    static const auto table = [] {
        std::array<std::string, 0x60> escapes;
        for (unsigned char c = 0; c < 0x20; ++c) {
            static constexpr char kHex[] = "0123456789abcdef";
            escapes[c] = std::string("\\u00") + kHex[c >> 4] + kHex[c & 0xf];
        }
        escapes['\b'] = "\\b";
        escapes['\t'] = "\\t";
        escapes['\n'] = "\\n";
        escapes['\f'] = "\\f";
        escapes['\r'] = "\\r";
        escapes['"'] = "\\\"";
        escapes['\\'] = "\\\\";
        return escapes;
    }();
    return table[byte];
}

}  // namespace

void TextWriter::before_value() {
    if (follows_value_) out_.push_back(',');
    follows_value_ = true;
}

void TextWriter::open(char bracket) {
    before_value();
    out_.push_back(bracket);
    follows_value_ = false;
}

void TextWriter::close(char bracket) {
    out_.push_back(bracket);
    follows_value_ = true;
}

void TextWriter::key(std::string_view name) {
    // Writing the name as a string also puts the comma before the member; the flag is then cleared
    // so that none follows the colon.
    string(name);
    out_.push_back(':');
    follows_value_ = false;
}

void TextWriter::string(std::string_view value) {
    const bool ascii =
        std::ranges::all_of(value, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Invalid UTF-8 is rare and its replacement intricate: the library writes such a string.
    if (!ascii && !is_valid_utf8(value)) return library_value(Json(std::string(value)));
    // Must come after the check above: `library_value` writes its own comma, so an earlier call
    // would give two.
    before_value();
    out_.push_back('"');
    escaped(value);
    out_.push_back('"');
}

// Copies each run of plain bytes whole. For a"b it appends a, then the escape, sets `plain_from`
// to 2, and the last append adds b.
void TextWriter::escaped(std::string_view text) {
    std::size_t plain_from = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (!needs_escape(byte)) continue;
        out_.append(text.substr(plain_from, at - plain_from));
        out_.append(escape_of(byte));
        plain_from = at + 1;
    }
    out_.append(text.substr(plain_from));
}

void TextWriter::boolean(bool value) {
    before_value();
    out_.append(value ? "true" : "false");
}

void TextWriter::null() {
    before_value();
    out_.append("null");
}

void TextWriter::library_value(const Json& value) {
    before_value();
    out_.append(dump(value));
}

}  // namespace vesk::json
