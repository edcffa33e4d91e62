/*
 * Checks which verified answers grant_from_verification() turns into a grant. The refusal tests
 * start from one acceptable answer and spoil a single field, so each refusal has one cause; the
 * last test checks that an accepted answer is carried over in full. Time is passed in as a
 * constant, so no result depends on the clock.
 */
#include "coordinator/grant.hpp"

#include <gtest/gtest.h>

namespace vesk {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

// Must stay acceptable as it stands, with its expiry 60 s ahead, or the refusal tests would pass
// for the wrong reason.
VerifyResponse authorized_answer() {
    VerifyResponse answer;
    answer.authorized = true;
    answer.expires_at = kNow + 60;
    answer.username = "alice";
    return answer;
}

struct RefusalCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table may not capture anything.
    void (*spoil)(VerifyResponse&);
};

class RefusedAnswer : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedAnswer, YieldsNoGrant) {
    VerifyResponse answer = authorized_answer();
    GetParam().spoil(answer);
    EXPECT_FALSE(grant_from_verification(answer, kNow).has_value());
}

// "expires_now" fixes the boundary: an expiry equal to the current time is already refused. The
// names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, RefusedAnswer,
    ::testing::Values(RefusalCase{"not_authorized",
                                  [](VerifyResponse& a) { a.authorized = false; }},
                      RefusalCase{"no_expiry", [](VerifyResponse& a) { a.expires_at.reset(); }},
                      RefusalCase{"expires_now", [](VerifyResponse& a) { a.expires_at = kNow; }},
                      RefusalCase{"expired", [](VerifyResponse& a) { a.expires_at = kNow - 1; }},
                      RefusalCase{"no_username", [](VerifyResponse& a) { a.username.reset(); }},
                      RefusalCase{"empty_username", [](VerifyResponse& a) { a.username = ""; }}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(Grant, CarriesEveryPartOfAnAcceptedAnswer) {
    VerifyResponse answer = authorized_answer();
    answer.is_owner = true;
    answer.public_reservation = PublicReservation{"res-1", 4096};
    answer.room = RoomGrant{512, true, "room-1", "space-1", "public"};
    answer.storage_move = StorageMoveGrant{true, "move-1", "node-a", "node-b"};
    auto grant = grant_from_verification(answer, kNow);
    ASSERT_TRUE(grant.has_value());
    EXPECT_EQ(grant->username, "alice");
    EXPECT_EQ(grant->expires_at, kNow + 60);
    EXPECT_TRUE(grant->is_owner);
    EXPECT_EQ(grant->public_reservation, answer.public_reservation);
    EXPECT_EQ(grant->room, answer.room);
    EXPECT_EQ(grant->storage_move, answer.storage_move);
}

}  // namespace
}  // namespace vesk
