/*
 * Checks that hashing text piece by piece gives the same digest as the whole text has, and that
 * feeding nothing gives the digest of empty input.
 */
#include "platform/sha256_stream.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(Sha256Stream, PiecesGiveTheDigestOfTheWhole) {
    const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    Sha256Stream stream;
    // Steps of 7 cut the 56 characters into eight equal pieces.
    for (std::size_t at = 0; at < text.size(); at += 7)
        stream.update(std::string_view(text).substr(at, 7));
    EXPECT_EQ(to_hex(stream.finish()),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256Stream, NothingFedIsTheEmptyDigest) {
    Sha256Stream stream;
    EXPECT_EQ(to_hex(stream.finish()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace vesk
