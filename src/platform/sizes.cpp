/*
 * Converts byte counts to readable sizes and back. Formatting divides by 1024 until the value fits
 * a unit. Parsing trims and upper-cases the text, strips at most one suffix, checks the rest
 * against a decimal grammar and only then lets strtod convert it, so that strtod's looser forms
 * never get through.
 */
#include "platform/sizes.hpp"

#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/text.hpp"

namespace vesk {

std::string format_size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int divisions = 1;
    // The limit of 4 keeps the index inside `units`, so huge values stay in TiB. 1048576 bytes
    // starts as 1024.0, is divided once more and prints "1.0 MiB".
    while (value >= 1024.0 && divisions < 4) {
        value /= 1024.0;
        ++divisions;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[divisions - 1]);
    return text;
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A decimal floating-point literal: sign, digits with an optional fraction, optional exponent;
// or a spelled-out infinity or NaN. Hexadecimal forms and inner white space are not numbers here.
bool is_decimal_number(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    // Accepted here so that the caller's finiteness check rejects them with its own message.
    if (iequals(text, "inf") || iequals(text, "infinity") || iequals(text, "nan")) return true;
    std::size_t at = 0, digits = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at, ++digits;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at, ++digits;
    }
    // Digits on either side of the point count: "5." and ".5" pass, "." does not.
    if (digits == 0) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        const std::size_t exponent_start = at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
        // Rejects "1e" and "1e+", of which strtod would quietly read just the "1".
        if (at == exponent_start) return false;
    }
    return at == text.size();
}

}  // namespace

Result<std::uint64_t> parse_storage_size(std::string_view input) {
    const std::string text = ascii_upper(trim(input));

    // A bare letter is binary like the "IB" form: "1g" is 1073741824 but "1gb" is 1000000000. No
    // suffix ends with another, so the order of the entries does not decide the match.
    static constexpr std::pair<std::string_view, double> suffixes[] = {
        {"GIB", 1073741824.0}, {"GB", 1e9}, {"G", 1073741824.0}, {"MIB", 1048576.0},
        {"MB", 1e6},           {"M", 1048576.0}, {"KIB", 1024.0}, {"KB", 1e3},
    };
    std::string_view number = text;
    double multiplier = 1.0;
    for (const auto& [suffix, factor] : suffixes) {
        if (number.ends_with(suffix)) {
            number.remove_suffix(suffix.size());
            multiplier = factor;
            break;
        }
    }
    // Allows a space before the unit: "500 mb" leaves "500 " and then "500".
    number = trim(number);
    if (!is_decimal_number(number)) return fail("Storage value is invalid.");

    // strtod needs a terminated string, which a view does not promise, hence the copy.
    const double value = std::strtod(std::string(number).c_str(), nullptr);
    if (!std::isfinite(value) || value < 0) return fail("Storage value must be a non-negative number.");
    const double bytes = value * multiplier;
    if (bytes > 18446744073709551616.0) return fail("Storage value is too large.");
    const double rounded = std::round(bytes);
    // Exactly 2^64 passes the check above, yet converting it would be undefined.
    // "18446744073709551615" gets here, because the nearest double is 2^64.
    if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

}  // namespace vesk
