/*
 * Text helpers built mostly on one strict UTF-8 decoder, `sequence_length`, which gives the byte
 * length of the character at a position, or 0 when it is broken. The functions that walk
 * characters advance by that length, and each decides what 0 means: stop, step over one byte,
 * replace it or reject the text. Functions that return views point into their argument, whose
 * storage must outlive them.
 */
#include "platform/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace vesk {

namespace {

bool is_unicode_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// Length of the valid UTF-8 sequence starting at `at`, or 0 when it is invalid.
std::size_t sequence_length(std::string_view text, std::size_t at, std::uint32_t* code = nullptr) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    // `at` must lie inside the text; there is no check for an empty remainder.
    const std::uint8_t lead = byte(at);
    std::size_t length;
    std::uint32_t value;
    if (lead < 0x80) {
        if (code) *code = lead;
        return 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07;
    } else {
        // Left over are continuation bytes (0x80 to 0xbf), the leads 0xc0 and 0xc1, which could
        // only begin overlong ASCII, and 0xf5 upward, which would pass U+10FFFF.
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) return 0;
        // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
        value = (value << 6) | (byte(at + i) & 0x3f);
    }
    // The lead byte alone does not rule these out: e0 80 80 decodes to 0 and ed a0 80 to the
    // surrogate 0xd800. `*code` is written only on success.
    const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
    if (overlong || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
    if (code) *code = value;
    return length;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::uint32_t code = 0;
        const std::size_t length = sequence_length(text, begin, &code);
        // A broken sequence counts as content and ends the trimming.
        if (length == 0 || !is_unicode_space(code)) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Steps back over continuation bytes to the lead of the last character. For "a" followed
        // by e3 80 80, `start` moves from 3 to 1 and the whole ideographic space is removed.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xc0) == 0x80) --start;
        std::uint32_t code = 0;
        const std::size_t length = sequence_length(text, start, &code);
        // The sequence must fill the tail exactly; otherwise a space followed by stray
        // continuation bytes would be cut off along with them.
        if (length != end - start || !is_unicode_space(code)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t word_start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::uint32_t code = 0;
        const std::size_t length = sequence_length(text, at, &code);
        // A broken byte stays part of the current word.
        if (length == 0) {
            ++at;
            continue;
        }
        if (is_unicode_space(code)) {
            if (at > word_start) words.push_back(text.substr(word_start, at - word_start));
            // Moves past every space, so in a run of them `at` equals `word_start` and no empty
            // word is added.
            word_start = at + length;
        }
        at += length;
    }
    if (text.size() > word_start) words.push_back(text.substr(word_start));
    return words;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // The last line has no ending; going on would wrap `end + 1` to 0 and repeat it forever.
        // "a\r\nb\n" yields "a" and "b".
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = sequence_length(bytes, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    // The minimum step of 1 keeps the loop moving over broken bytes.
    for (std::size_t at = 0; at < text.size(); ++count)
        at += std::max<std::size_t>(sequence_length(text, at), 1);
    return count;
}

// Empty text passes.
bool is_printable(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t code = 0;
        const std::size_t length = sequence_length(text, at, &code);
        if (length == 0 || code < 0x20 || (code >= 0x7f && code <= 0x9f)) return false;
        at += length;
    }
    return true;
}

// Both limits are inclusive and count bytes, not characters.
bool is_printable_within(std::string_view text, std::size_t min_bytes, std::size_t max_bytes) {
    return text.size() >= min_bytes && text.size() <= max_bytes && is_printable(text);
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = sequence_length(bytes, at);
        if (length == 0) {
            // U+FFFD in UTF-8, once per byte that starts no valid sequence: a three-byte character
            // cut after two bytes gives two of them.
            out += "\xef\xbf\xbd";
            ++at;
        } else {
            out.append(bytes.substr(at, length));
            at += length;
        }
    }
    return out;
}

std::string printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Repairing first allows the bytewise scan below: in valid UTF-8, 0xc2 is always a lead byte
    // with a continuation after it.
    const std::string valid = to_valid_utf8(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t at = 0; at < valid.size(); ++at) {
        unsigned code = static_cast<unsigned char>(valid[at]);
        const bool c1 = code == 0xc2 && at + 1 < valid.size() &&
                        static_cast<unsigned char>(valid[at + 1]) >= 0x80 &&
                        static_cast<unsigned char>(valid[at + 1]) <= 0x9f;
        if (code >= 0x20 && code != 0x7f && !c1) {
            out += valid[at];
            continue;
        }
        if (c1) code = static_cast<unsigned char>(valid[++at]);
        out += "\\u{";
        // Two digits suffice, as the codes that get here are below 0xa0.
        out += kHex[code >> 4];
        out += kHex[code & 0xf];
        out += '}';
    }
    return out;
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to nothing still yields an empty string.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Never cuts inside a valid character: three characters of "naïve" are four bytes, as "ï" takes
// two.
std::string_view utf8_prefix(std::string_view text, std::size_t characters) {
    std::size_t at = 0;
    for (; at < text.size() && characters > 0; --characters)
        at += std::max<std::size_t>(sequence_length(text, at), 1);
    return text.substr(0, at);
}

}  // namespace vesk
