#pragma once

// Checks shared by the fuzz targets of the strict JSON readers: a text that is accepted must come
// back equal after being written and read again, and a refusal must point inside the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace vesk::fuzzing {

inline void check(bool condition) {
    if (!condition) __builtin_trap();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Whether `message` ends with " at line L column C" naming a place in `text`: line L exists, and
// column C is on it (the line's terminator counts; column 0 only at the very start).
inline bool names_a_position_inside(std::string_view message, std::string_view text) {
    constexpr std::string_view kLine = " at line ";
    constexpr std::string_view kColumn = " column ";
    const std::size_t line_at = message.rfind(kLine);
    if (line_at == std::string_view::npos) return false;
    const std::size_t column_at = message.find(kColumn, line_at);
    if (column_at == std::string_view::npos) return false;
    const auto number = [](std::string_view digits, std::size_t& value) {
        if (digits.empty() || digits.size() > 18) return false;
        value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<std::size_t>(c - '0');
        }
        return true;
    };
    std::size_t line = 0, column = 0;
    if (!number(message.substr(line_at + kLine.size(), column_at - line_at - kLine.size()), line) ||
        !number(message.substr(column_at + kColumn.size()), column) || line == 0)
        return false;
    std::size_t line_start = 0;
    for (std::size_t seen = 1; seen < line; ++seen) {
        const std::size_t newline = text.find('\n', line_start);
        if (newline == std::string_view::npos) return false;
        line_start = newline + 1;
    }
    const std::size_t newline = text.find('\n', line_start);
    const std::size_t line_end = newline == std::string_view::npos ? text.size() : newline + 1;
    if (column == 0) return line_start == 0;
    return line_start + column <= line_end;
}

// Reads `text` with `read`; an accepted value is written with `write`, read again and compared.
template <class Read, class Write>
void check_reader(std::string_view text, Read read, Write write) {
    auto value = read(text);
    if (!value) {
        check(names_a_position_inside(value.error(), text));
        return;
    }
    const std::string written = write(*value);
    auto again = read(written);
    check(again.has_value());
    check(*again == *value);
}

}  // namespace vesk::fuzzing
