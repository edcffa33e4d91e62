/*
 * Cuts text into words or lines, returned as views, so the text must outlive them. Word splitting
 * steps through characters with a lenient length taken from the lead byte and asks `trim` whether
 * each one is white space. Broken input is never rejected; its bytes become part of words.
 */
#include "platform/words.hpp"

#include <cstdint>

#include "platform/text.hpp"

namespace vesk {

namespace {

// Byte length of the character starting at `at`. A broken sequence ends at the first byte that
// cannot continue it, so a space after a stray lead byte still separates words.
std::size_t character_length(std::string_view text, std::size_t at) {
    const auto lead = static_cast<std::uint8_t>(text[at]);
    std::size_t expected = 1;
    // The lead byte sets only an upper limit. A stray continuation byte matches none of these
    // tests and counts as one character.
    if (lead >= 0xf0) {
        expected = 4;
    } else if (lead >= 0xe0) {
        expected = 3;
    } else if (lead >= 0xc0) {
        expected = 2;
    }
    std::size_t length = 1;
    // For e2 followed by a space, 3 bytes are expected but the loop stops at 1, leaving the space
    // to be seen next.
    while (length < expected && at + length < text.size() &&
           (static_cast<std::uint8_t>(text[at + length]) & 0xc0) == 0x80)
        ++length;
    return length;
}

bool is_space_at(std::string_view text, std::size_t at, std::size_t length) {
    // The piece is a single character, so nothing is left of it exactly when it is white space.
    return trim(text.substr(at, length)).empty();
}

}  // namespace

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    // npos means that no word is open, which also lets a run of spaces pass without adding empty
    // words.
    std::size_t word_start = std::string_view::npos;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = character_length(text, at);
        if (is_space_at(text, at, length)) {
            if (word_start != std::string_view::npos)
                words.push_back(text.substr(word_start, at - word_start));
            word_start = std::string_view::npos;
        } else if (word_start == std::string_view::npos) {
            word_start = at;
        }
        at += length;
    }
    // The last word has no space after it to close it.
    if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
    return words;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Drops a single "\r" before the newline; others stay in the line.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace vesk
