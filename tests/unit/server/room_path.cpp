/*
 * Checks that parse_room_path splits a room path into family, space, room and an optional last
 * segment, and that granted_room then matches those pieces against a grant. The segments stay
 * percent-encoded from parsing to comparison, so an encoded spelling does not match the plain name
 * in the grant. For a match, room_area turns the grant's storage text into an area.
 */
#include "server/room_path.hpp"

#include <gtest/gtest.h>

namespace vesk {
namespace {

struct PathCase {
    std::string path;
    // Empty when the path is refused. Inside RoomPath a missing last segment and an empty one
    // differ: ".../messages" gives nullopt, ".../messages/" gives "".
    std::optional<RoomPath> expected;
};

TEST(RoomPath, SplitsMessageAndVoicePathsIntoRawSegments) {
    using enum RoomFamily;
    const PathCase cases[] = {
        {"/v1/kesta/spaces/s/rooms/r/messages", RoomPath{Messages, "s", "r", std::nullopt}},
        {"/v1/kesta/spaces/s/rooms/r/messages/m", RoomPath{Messages, "s", "r", "m"}},
        {"/v1/kesta/spaces/s/rooms/r/messages/", RoomPath{Messages, "s", "r", ""}},
        {"/v1/kesta/spaces/s/rooms/r/messages/m/extra/more", RoomPath{Messages, "s", "r", "m"}},
        {"/v1/kesta/spaces/s%2F1/rooms/r%20/messages",
         RoomPath{Messages, "s%2F1", "r%20", std::nullopt}},
        {"/v1/kesta/spaces//rooms//messages", RoomPath{Messages, "", "", std::nullopt}},
        {"/v1/kesta/spaces/s/rooms/r/voice/join", RoomPath{Voice, "s", "r", "join"}},
        {"/v1/kesta/spaces/s/rooms/r/voice/", RoomPath{Voice, "s", "r", ""}},
        {"/v1/kesta/spaces/s/rooms/r/voice", std::nullopt},
        {"/v1/kesta/spaces/s/rooms/r/voice/join/now", std::nullopt},
        {"/v1/kesta/spaces/s/room/r/messages", std::nullopt},
        {"/v1/kesta/spaces/s/rooms/r/message", std::nullopt},
        {"/v1/kesta/spaces/s/rooms/r", std::nullopt},
        {"/v1/kesta/space/s/rooms/r/messages", std::nullopt},
        {"/v2/kesta/spaces/s/rooms/r/messages", std::nullopt},
    };
    for (const PathCase& c : cases) EXPECT_EQ(parse_room_path(c.path), c.expected) << c.path;
}

TEST(RoomPath, GrantMustNameThePathsSpaceAndRoomByteForByte) {
    Grant grant;
    // A fresh Grant names no room, so even a well-formed path gets a null pointer.
    EXPECT_EQ(granted_room(grant, *parse_room_path("/v1/kesta/spaces/s/rooms/r/messages")),
              nullptr);
    // The room comes before the space here; the row with the two swapped in the path must be
    // refused.
    grant.room = RoomGrant{100, false, "r 1", "s", "public"};
    const std::pair<std::string, bool> cases[] = {
        {"/v1/kesta/spaces/s/rooms/r 1/voice/peek", true},
        {"/v1/kesta/spaces/s/rooms/r%201/voice/peek", false},  // never decoded into a match
        {"/v1/kesta/spaces/S/rooms/r 1/messages", false},
        {"/v1/kesta/spaces/s/rooms/r 2/messages", false},
        {"/v1/kesta/spaces/r 1/rooms/s/messages", false},
    };
    for (const auto& [path, granted] : cases) {
        const RoomGrant* room = granted_room(grant, *parse_room_path(path));
        EXPECT_EQ(room != nullptr, granted) << path;
        if (room) {
            EXPECT_EQ(room_area(*room), Area::Public);
        }
    }
    // The storage text is compared with its case: "public" gave Area::Public above, "Public" falls
    // to Private.
    grant.room->storage = "Public";
    EXPECT_EQ(room_area(*grant.room), Area::Private);
}

}  // namespace
}  // namespace vesk
