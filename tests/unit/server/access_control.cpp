/*
 * Checks the decisions drawn from a ticket's form, from a Grant and from the name of an area. The
 * ticket and rights checks are parameterized, so each table row runs as a test of its own under
 * the row's name. The other grant tests start from an empty grant(), add one part to it and then
 * vary that part or the values it is compared with.
 */
#include "server/access_control.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

// Holds 43 characters: 36 letters and seven others. The bad tickets below are cut from it by
// position, so its length must not change.
const std::string kTicket43 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_9";

struct TicketCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique within the suite.
    const char* name;
    std::string ticket;
    bool well_formed;
};

class TicketForm : public ::testing::TestWithParam<TicketCase> {};

TEST_P(TicketForm, OnlyFortyThreeUrlSafeCharactersPass) {
    EXPECT_EQ(is_well_formed_ticket(GetParam().ticket), GetParam().well_formed);
}

// Apart from the two length cases and the empty one, the bad tickets keep 43 bytes, so they fail
// for a character and not for their length. The last has 41 characters plus one letter of two
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Tickets, TicketForm,
    ::testing::Values(TicketCase{"url_safe_43", kTicket43, true},
                      TicketCase{"length_42", kTicket43.substr(1), false},
                      TicketCase{"length_44", kTicket43 + "A", false},
                      TicketCase{"empty", "", false},
                      TicketCase{"plus", "+" + kTicket43.substr(1), false},
                      TicketCase{"slash", kTicket43.substr(1) + "/", false},
                      TicketCase{"padding", kTicket43.substr(1) + "=", false},
                      TicketCase{"blank", kTicket43.substr(0, 20) + " " + kTicket43.substr(21),
                                 false},
                      TicketCase{"dot", kTicket43.substr(0, 42) + ".", false},
                      TicketCase{"non_ascii_letter", kTicket43.substr(0, 41) + "\xc3\xa9", false}),
    [](const ::testing::TestParamInfo<TicketCase>& info) { return std::string(info.param.name); });

Grant grant(bool owner, bool reservation) {
    Grant g;
    g.username = "caller";
    g.is_owner = owner;
    if (reservation) g.public_reservation = PublicReservation{"res-1", 100};
    return g;
}

struct RightsCase {
    const char* name;
    bool owner;
    bool reservation;
    bool write_private, write_public, delete_private, delete_public;
};

class Rights : public ::testing::TestWithParam<RightsCase> {};

TEST_P(Rights, FollowOwnershipAndReservation) {
    const RightsCase& c = GetParam();
    const Grant g = grant(c.owner, c.reservation);
    EXPECT_EQ(has_write_right(g, Area::Private), c.write_private);
    EXPECT_EQ(has_write_right(g, Area::Public), c.write_public);
    EXPECT_EQ(has_delete_right(g, Area::Private), c.delete_private);
    EXPECT_EQ(has_delete_right(g, Area::Public), c.delete_public);
}

// A reservation allows writing and deleting in the public area only. Ownership allows both in the
// private area but only deleting in the public one, so an owner needs a reservation to write
// there.
INSTANTIATE_TEST_SUITE_P(
    Grants, Rights,
    ::testing::Values(RightsCase{"stranger", false, false, false, false, false, false},
                      RightsCase{"owner", true, false, true, false, true, true},
                      RightsCase{"reservation_holder", false, true, false, true, false, true},
                      RightsCase{"owner_with_reservation", true, true, true, true, true, true}),
    [](const ::testing::TestParamInfo<RightsCase>& info) { return std::string(info.param.name); });

TEST(MoveSourceCheck, OnlyTheNamedSourceNodeServesAMoveGrant) {
    Grant g = grant(false, false);
    Config config;
    config.node_id = "node-a";
    EXPECT_TRUE(passes_move_source_check(g, config));  // no move grant at all

    // The source is node-a, which is also this node's id, so the check passes; it fails as soon as
    // the source alone is changed to node-b.
    g.storage_move = StorageMoveGrant{false, "move-1", "node-a", "node-b"};
    EXPECT_TRUE(passes_move_source_check(g, config));
    g.storage_move->source_node_id = "node-b";
    EXPECT_FALSE(passes_move_source_check(g, config));
    config.node_id.reset();  // a node without an id cannot tell, and does not refuse
    EXPECT_TRUE(passes_move_source_check(g, config));
}

TEST(SpaceGrant, MatchesExactlyTheGrantedSpaceAndRoom) {
    Grant g = grant(false, false);
    EXPECT_FALSE(matches_space_grant(g, "space", "room"));
    g.room = RoomGrant{1000, false, "room", "space", "public"};
    EXPECT_TRUE(matches_space_grant(g, "space", "room"));
    EXPECT_FALSE(matches_space_grant(g, "space", "other"));
    EXPECT_FALSE(matches_space_grant(g, "other", "room"));
    EXPECT_FALSE(matches_space_grant(g, "Space", "room"));
    EXPECT_FALSE(matches_space_grant(g, "space", "room/"));
}

TEST(AreaSegment, OnlyTheTwoExactNames) {
    EXPECT_EQ(parse_area("private"), Area::Private);
    EXPECT_EQ(parse_area("public"), Area::Public);
    // Names are compared as they stand, with no trimming, case folding or percent-decoding.
    for (std::string_view other : {"", "Private", "PUBLIC", "shared", "private ", "%70rivate"})
        EXPECT_FALSE(parse_area(other).has_value()) << other;
}

}  // namespace
}  // namespace vesk
