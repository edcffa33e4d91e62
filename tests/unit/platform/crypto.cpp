/*
 * Checks Base64 in two forms: the standard alphabet with padding, and the URL-safe alphabet
 * without it. The encoders turn bytes into text; the decoders return the bytes as a string, or
 * nullopt for text that the matching encoder would not have produced, so that one byte sequence
 * has one accepted spelling.
 */
#include "platform/crypto.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(Base64, EncodesTheStandardVectorsBothWays) {
    struct Case {
        std::string_view plain, standard, url;
    };
    // The last row splits into the six-bit values 62, 63, 63 and 62, the two values for which the
    // alphabets use different characters.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff\xfe", "+//+", "-__-"},
    };
    for (const Case& c : cases) {
        const auto plain = bytes_of(c.plain);
        EXPECT_EQ(base64_encode(plain), c.standard) << c.plain;
        EXPECT_EQ(base64url_encode(plain), c.url) << c.plain;
        EXPECT_EQ(base64_decode(c.standard), std::string(c.plain)) << c.standard;
        EXPECT_EQ(base64url_decode(c.url), std::string(c.plain)) << c.url;
    }
}

TEST(Base64, DecodingRefusesAnythingButCanonicalStandardText) {
    for (std::string_view text : {
             "Zg",        // padding missing
             "Zg=",       // length not a multiple of four
             "Zh==",      // unused low bits set
             "Zm9=",      // likewise with one pad
             "Z===",      // too much padding
             "=Zg=",      // padding not at the end
             "Zg==Zg==",  // padding in the middle
             "-__-",      // URL-safe alphabet
             "Zm9 v",     // whitespace
             "Zm9\x80",   // a byte outside ASCII
         }) {
        EXPECT_EQ(base64_decode(text), std::nullopt) << text;
    }
}

TEST(Base64, UrlSafeDecodingRefusesPaddingTheStandardAlphabetAndLooseBits) {
    // A lone Z carries six bits, too few for a byte. In Zh the h stands for 33, binary 100001; its
    // low four bits belong to no byte and must be zero, as in Zg.
    for (std::string_view text : {"Zg==", "Zm8=", "+//+", "Z", "Zh", "Zm9", "Zm9 v"})
        EXPECT_EQ(base64url_decode(text), std::nullopt) << text;
}

TEST(Base64, EveryByteValueSurvivesTheRoundTrip) {
    std::vector<std::uint8_t> all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    // 256 bytes are 85 groups of three and one byte over, so the padded ending is covered too.
    auto decoded = base64_decode(base64_encode(all));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, std::string(all.begin(), all.end()));
    EXPECT_EQ(base64url_decode(base64url_encode(all)), std::string(all.begin(), all.end()));
}

}  // namespace
}  // namespace vesk
