/*
 * Checks how request paths are matched to storage areas and items. match_collection takes a path
 * under /v1/spaces or a shorter legacy spelling and returns the area with an optional decoded
 * item, while match_move_path wants an area, a kind and a key. Both give an empty result for a
 * path that is not theirs. split_segments is tested by itself for its handling of empty pieces.
 */
#include "server/route_paths.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk {
namespace {

struct MatchCase {
    std::string_view path;
    std::optional<Area> area;  // absent: the path does not match
    // Empty when the path names the whole collection; a trailing slash instead gives an item that
    // is the empty string.
    std::optional<std::string> item;
};

TEST(RoutePaths, CollectionsAndItemsOfBothSpellings) {
    const MatchCase cases[] = {
        {"/v1/spaces/private/files", Area::Private, std::nullopt},
        {"/v1/spaces/public/files", Area::Public, std::nullopt},
        {"/v1/spaces/public/files/abc", Area::Public, "abc"},
        {"/v1/spaces/private/files/a%20b", Area::Private, "a b"},
        {"/v1/spaces/public/files/", Area::Public, ""},
        {"/files", Area::Private, std::nullopt},
        {"/files/xyz", Area::Private, "xyz"},
        // Anything else is left to the next route.
        {"/v1/spaces/shared/files", std::nullopt, std::nullopt},
        {"/v1/spaces/Public/files", std::nullopt, std::nullopt},
        {"/v1/spaces/public/filesX", std::nullopt, std::nullopt},
        {"/v1/spaces/public/files/a/b", std::nullopt, std::nullopt},
        {"/v1/spaces/public", std::nullopt, std::nullopt},
        {"/v1/spaces/public/content/abc", std::nullopt, std::nullopt},
        {"/filesX", std::nullopt, std::nullopt},
        {"/files/a/b", std::nullopt, std::nullopt},
        {"/v2/files", std::nullopt, std::nullopt},
    };
    for (const MatchCase& expected : cases) {
        // The second argument is the collection segment after the area, the third the legacy
        // prefix, whose matches belong to Area::Private.
        auto matched = match_collection(expected.path, "files", "/files");
        ASSERT_EQ(matched.has_value(), expected.area.has_value()) << expected.path;
        if (!matched) continue;
        EXPECT_EQ(matched->area, *expected.area) << expected.path;
        EXPECT_EQ(matched->item, expected.item) << expected.path;
    }
}

TEST(RoutePaths, WithoutALegacySpellingOnlyTheSpacesPathMatches) {
    // An empty legacy prefix must switch that spelling off, not match as a prefix of every path.
    EXPECT_FALSE(match_collection("/files/abc", "files", "").has_value());
    auto matched = match_collection("/v1/spaces/private/content/abc", "content", "");
    ASSERT_TRUE(matched.has_value());
    EXPECT_EQ(matched->item, "abc");
}

TEST(RoutePaths, SplittingKeepsEmptyPieces) {
    using Pieces = std::vector<std::string_view>;
    // There is one piece more than there are slashes, so empty text still gives one empty piece
    // and "a//c/", with three slashes, gives four.
    EXPECT_EQ(split_segments(""), Pieces{""});
    EXPECT_EQ(split_segments("a"), Pieces{"a"});
    EXPECT_EQ(split_segments("a/b/c"), (Pieces{"a", "b", "c"}));
    EXPECT_EQ(split_segments("a//c/"), (Pieces{"a", "", "c", ""}));
    EXPECT_EQ(split_segments("/"), (Pieces{"", ""}));
}

TEST(RoutePaths, MovePathsHaveExactlyThreePlainSegments) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    auto matched = match_move_path("/v1/storage/move/public/zuno-post/" + id);
    ASSERT_TRUE(matched.has_value());
    EXPECT_EQ(matched->area, Area::Public);
    EXPECT_EQ(matched->kind, "zuno-post");
    EXPECT_EQ(matched->key, id);

    // The kind is returned decoded, %2D becoming a hyphen. Dots in the key are allowed.
    auto decoded = match_move_path("/v1/storage/move/private/kesta%2Dmessage/a.b.c");
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->kind, "kesta-message");

    // Refused in turn: a missing key, a fourth segment, an unknown area, an empty kind, an empty
    // key, a key that decodes to contain a slash, three that decode to control characters (0x0A,
    // 0x7F, 0x85), and a wrong prefix.
    for (const std::string& path : std::vector<std::string>{
             "/v1/storage/move/private/file", "/v1/storage/move/private/file/" + id + "/x",
          "/v1/storage/move/shared/file/" + id, "/v1/storage/move/private//" + id,
          "/v1/storage/move/private/file/", "/v1/storage/move/private/file/a%2Fb",
          "/v1/storage/move/private/file/a%0Ab", "/v1/storage/move/private/file/a%7Fb",
          "/v1/storage/move/private/file/a%85b", "/v1/storage/moves/private/file/" + id})
        EXPECT_FALSE(match_move_path(path).has_value()) << path;
    // Bytes above the control range decode to ordinary characters.
    EXPECT_TRUE(match_move_path("/v1/storage/move/private/file/a%A0b").has_value());
}

}  // namespace
}  // namespace vesk
