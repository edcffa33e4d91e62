/*
 * Checks that moved_file_from_header decodes a base64url JSON header into upload metadata, a
 * creation time and an optional owner, and yields nothing for a header that breaks a rule. The
 * url64 helper builds such headers from readable JSON.
 */
#include "server/handlers/move_metadata.hpp"

#include <gtest/gtest.h>

#include "platform/crypto.hpp"

namespace vesk {
namespace {

std::string url64(std::string_view text) {
    return base64url_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(MoveMetadataTest, TheHeaderBecomesTheUploadMetadataDownloadsRead) {
    const auto file = moved_file_from_header(
        url64(R"({"createdAt":5,"mimeType":"image/png","name":"p?.png","owner":"ana"})"));
    ASSERT_TRUE(file);
    // Standard base64 with padding in the metadata, whatever alphabet the header used.
    EXPECT_EQ(file->metadata, "filename cD8ucG5n,filetype aW1hZ2UvcG5n");
    EXPECT_EQ(file->created_at, 5);
    EXPECT_EQ(file->owner, "ana");
}

TEST(MoveMetadataTest, AnEmptyOwnerOrMediaTypeMeansNone) {
    // The media type may be empty, null or absent, but the owner must be present as a string,
    // where an empty one means none.
    for (std::string_view json : {R"({"createdAt":0,"mimeType":"","name":"a","owner":""})",
                                  R"({"createdAt":0,"mimeType":null,"name":"a","owner":""})",
                                  R"({"createdAt":0,"name":"a","owner":""})"}) {
        const auto file = moved_file_from_header(url64(json));
        ASSERT_TRUE(file) << json;
        EXPECT_EQ(file->metadata, "filename YQ==") << json;
        EXPECT_EQ(file->owner, std::nullopt) << json;
    }
}

TEST(MoveMetadataTest, AnythingElseIsRefused) {
    const std::string valid = R"({"createdAt":0,"name":"abc","owner":"x"})";
    // The 40 bytes of JSON leave one over after 13 groups of three, so standard base64 ends in
    // "==". That padding is the sole difference from a header that would be accepted.
    const std::string padded =
        base64_encode({reinterpret_cast<const std::uint8_t*>(valid.data()), valid.size()});
    ASSERT_TRUE(padded.ends_with("="));  // the URL-safe form must come without padding
    // The JSON entries break one rule at a time: a negative, missing or quoted time, a missing
    // name, a missing or null owner, or no complete object.
    for (const std::string& header :
         {url64(R"({"createdAt":-1,"name":"a","owner":""})"), url64(R"({"name":"a","owner":""})"),
          url64(R"({"createdAt":0,"owner":""})"), url64(R"({"createdAt":0,"name":"a"})"),
          url64(R"({"createdAt":"0","name":"a","owner":""})"),
          url64(R"({"createdAt":0,"name":"a","owner":null})"), url64("[]"), url64("{"), padded,
          std::string("!!!"), std::string()})
        EXPECT_FALSE(moved_file_from_header(header)) << header;
}

}  // namespace
}  // namespace vesk
