/*
 * A strict base64 decoder: a table built at compile time maps each byte to its 6-bit value or -1,
 * and each group of four characters is gathered into 24 bits that yield up to three bytes. The
 * first violation discards the whole result.
 */
#include "platform/base64.hpp"

#include <array>
#include <cstdint>

namespace vesk {

namespace {

constexpr std::array<std::int8_t, 256> make_decode_table() {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto kDecodeTable = make_decode_table();

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t group = 0; group < text.size(); group += 4) {
        const bool last = group + 4 == text.size();
        const std::size_t digits = last ? 4 - padding : 4;
        std::uint32_t bits = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            std::int8_t value = 0;
            // Padding positions count as zero bits without a lookup; an "=" anywhere else reaches
            // the table, gets -1 and is refused.
            if (i < digits) {
                value = kDecodeTable[static_cast<unsigned char>(text[group + i])];
                if (value < 0) return std::nullopt;
            }
            bits = (bits << 6) | static_cast<std::uint32_t>(value);
        }
        const std::size_t bytes = digits - 1;  // 4 digits → 3 bytes, 3 → 2, 2 → 1
        // "QQ==" gives 0x410000, whose low 16 bits are zero, so it decodes to "A"; "QR==" gives
        // 0x411000 and is refused.
        if (bytes < 3 && (bits & ((1u << (8 * (3 - bytes))) - 1)) != 0) return std::nullopt;
        for (std::size_t i = 0; i < bytes; ++i)
            out.push_back(static_cast<char>((bits >> (16 - 8 * i)) & 0xff));
    }
    return out;
}

}  // namespace vesk
