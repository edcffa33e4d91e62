/*
 * Turns version text into numbers that compare field by field. Up to three numbers come from the
 * part before the first dash, and the text after it supplies the pre-release number. Unusable
 * input becomes zeros instead of an error.
 */
#include "update/release_version.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

namespace vesk {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Decimal digits with an optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, is_digit)) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::uint64_t first_number(std::string_view text) {
    const auto start = std::ranges::find_if(text, is_digit);
    const auto stop = std::find_if_not(start, text.end(), is_digit);
    // Text without digits and a run of digits too large for 64 bits both give 0.
    return parse_unsigned(std::string_view(start, stop)).value_or(0);
}

}  // namespace

ReleaseVersion parse_release_version(std::string_view text) {
    const std::size_t dash = text.find('-');
    const std::string_view core = text.substr(0, dash);

    std::vector<std::uint64_t> numbers;
    for (std::size_t start = 0; start <= core.size() && numbers.size() < 3;) {
        const std::size_t end = std::min(core.find('.', start), core.size());
        // A skipped piece leaves no gap: "1.x.3" gives 1, 3, 0.
        if (auto number = parse_unsigned(core.substr(start, end - start)))
            numbers.push_back(*number);
        start = end + 1;
    }
    numbers.resize(3, 0);

    ReleaseVersion version{numbers[0], numbers[1], numbers[2], 1, 0};
    // "1.2.0-rc.2" gets release 0 and prerelease 2, which sorts below "1.2.0" with release 1. A
    // dash at the very end still counts as a release.
    if (dash != std::string_view::npos && dash + 1 < text.size()) {
        version.release = 0;
        version.prerelease = first_number(text.substr(dash + 1));
    }
    return version;
}

}  // namespace vesk
