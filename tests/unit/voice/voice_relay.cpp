/*
 * Exercises the rooms through which voice peers find each other and exchange signals, and the
 * parsers for their request bodies. Joins, signals and departures in a room draw on one rising
 * sequence, and a sync passes the last number it saw to get what came later. A peer answers only
 * to the user who joined it and is dropped after kExpiry of silence. Rooms appear on first use,
 * and past 256 of them an empty one makes way. Tests drive all timing through the manual clock.
 */
#include "voice/voice_relay.hpp"

#include <gtest/gtest.h>

#include "support/manual_clock.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;

const VoiceRoomKey kRoom{"space-1", "room-1"};
// Silence of exactly this length drops a participant; one millisecond less does not.
constexpr std::chrono::milliseconds kExpiry = 2min;

// Leaves the addressee empty. Such a signal comes back even to its sender on sync, which the
// window test relies on.
VoiceSignal signal_from(std::string peer, std::string payload = "sdp") {
    return {std::move(peer), "", "offer", std::move(payload)};
}

// Keeps the order of the view so that tests can check it. A missing or mistyped member throws and
// fails the test.
std::vector<std::uint64_t> sequences(const json::Json& view) {
    std::vector<std::uint64_t> numbers;
    for (const json::Json& signal : view.at("signals"))
        numbers.push_back(signal.at("sequence").get<std::uint64_t>());
    return numbers;
}

// Sorted, so that comparisons do not depend on the order of the participants.
std::vector<std::string> peers(const json::Json& view) {
    std::vector<std::string> ids;
    for (const json::Json& participant : view.at("participants"))
        ids.push_back(participant.at("peerId").get<std::string>());
    std::sort(ids.begin(), ids.end());
    return ids;
}

class VoiceRelay : public ::testing::Test {
  protected:
    // Must be declared before rooms: members are built in order, and rooms is given this clock.
    testing::ManualClock clock{1'700'000'000'000};
    VoiceRooms rooms{clock, kExpiry};
};

TEST_F(VoiceRelay, JoinsAndSignalsShareOneSequencePerRoom) {
    ASSERT_TRUE(rooms.join(kRoom, "a", "ana"));
    clock.advance(1s);
    ASSERT_TRUE(rooms.join(kRoom, "b", "bo"));
    VoiceSignal signal{"a", "b", "offer", "v=0"};
    // The two joins took 1 and 2.
    EXPECT_EQ(rooms.post_signal(kRoom, signal, "ana"), 3u);
    EXPECT_EQ(rooms.post_signal({"space-1", "room-2"}, signal, "ana"),
              std::unexpected(VoiceRefusal::ForeignPeer));  // another room, another sequence

    // The cursor excludes its own number: after 2, only signal 3 is returned, and the reply's
    // cursor is the value to pass next time.
    EXPECT_EQ(json::dump(rooms.sync(kRoom, "b", 2, "bo")),
              R"({"cursor":3,"participants":[)"
              R"({"joinedAt":1700000000000,"peerId":"a","username":"ana"},)"
              R"({"joinedAt":1700000001000,"peerId":"b","username":"bo"}],)"
              R"("signals":[{"fromPeerId":"a","payload":"v=0","sequence":3,)"
              R"("signalType":"offer","toPeerId":"b"}]})");
    // With nothing new the signals are empty, yet the participants are still listed in full.
    const json::Json later = rooms.sync(kRoom, "a", 3, "ana");
    EXPECT_EQ(later.at("cursor"), 3);
    EXPECT_TRUE(later.at("signals").empty());
    EXPECT_EQ(peers(later), (std::vector<std::string>{"a", "b"}));
}

TEST_F(VoiceRelay, NonParticipantSyncSeesOnlyTheCursor) {
    ASSERT_TRUE(rooms.join(kRoom, "a", "ana"));
    ASSERT_TRUE(rooms.post_signal(kRoom, signal_from("a"), "ana"));
    // An unknown peer and no peer at all are treated alike. The user does have a peer in the room,
    // so it is the peer id given that decides what is shown.
    for (const std::optional<std::string_view> peer :
         {std::optional<std::string_view>("z"), std::optional<std::string_view>()}) {
        EXPECT_EQ(json::dump(rooms.sync(kRoom, peer, 0, "ana")),
                  R"({"cursor":2,"participants":[],"signals":[]})");
    }
}

TEST_F(VoiceRelay, WindowKeepsTheNewest512Signals) {
    ASSERT_TRUE(rooms.join(kRoom, "a", "ana"));
    // One signal more than the window holds. The join takes 1 and the signals take 2 to 514, so 3
    // to 514 remain.
    for (int i = 0; i < 513; ++i) ASSERT_TRUE(rooms.post_signal(kRoom, signal_from("a"), "ana"));
    const std::vector<std::uint64_t> kept = sequences(rooms.peek(kRoom));
    ASSERT_EQ(kept.size(), 512u);
    EXPECT_EQ(kept.front(), 3u);  // the join took 1, the dropped signal 2
    EXPECT_EQ(kept.back(), 514u);
    EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
    EXPECT_EQ(sequences(rooms.sync(kRoom, "a", 510, "ana")),
              (std::vector<std::uint64_t>{511, 512, 513, 514}));
}

TEST_F(VoiceRelay, LeavingRaisesTheSequenceAndTheLastLeaveRemovesTheRoom) {
    ASSERT_TRUE(rooms.join(kRoom, "a", "ana"));
    ASSERT_TRUE(rooms.join(kRoom, "b", "bo"));
    ASSERT_TRUE(rooms.leave(kRoom, "nobody", "ana"));  // an unknown peer still counts
    ASSERT_TRUE(rooms.leave(kRoom, "a", "ana"));
    // Two joins and two leaves make 4, including the leave of a peer that was never there.
    EXPECT_EQ(rooms.peek(kRoom).at("cursor"), 4);
    ASSERT_TRUE(rooms.leave(kRoom, "b", "bo"));
    EXPECT_EQ(rooms.room_count(), 0u);
    // The sequence starts again at 0 because peek makes a new room, and that room is the one
    // counted at the end.
    EXPECT_EQ(json::dump(rooms.peek(kRoom)), R"({"cursor":0,"participants":[],"signals":[]})");
    EXPECT_TRUE(rooms.leave({"space-9", "room-9"}, "a", "ana"));  // no room: nothing to do
    EXPECT_EQ(rooms.room_count(), 1u);
}

TEST_F(VoiceRelay, PeersAnswerOnlyToTheUserWhoJoinedThem) {
    ASSERT_TRUE(rooms.join(kRoom, "a", "ana"));
    ASSERT_TRUE(rooms.join(kRoom, "b", "bo"));
    const auto refused = std::unexpected(VoiceRefusal::ForeignPeer);

    EXPECT_EQ(rooms.join(kRoom, "a", "bo"), refused);
    EXPECT_EQ(rooms.post_signal(kRoom, signal_from("a"), "bo"), refused);
    // A peer that never joined is refused in the same way as one that belongs to somebody else.
    EXPECT_EQ(rooms.post_signal(kRoom, signal_from("never-joined"), "bo"), refused);
    EXPECT_EQ(rooms.leave(kRoom, "a", "bo"), refused);
    const json::Json after = rooms.peek(kRoom);
    EXPECT_EQ(after.at("cursor"), 2);  // nothing refused took a number
    EXPECT_EQ(peers(after), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(after.at("participants")[0].at("joinedAt"), 1'700'000'000'000);

    clock.advance(4500ms);
    auto rejoined = rooms.join(kRoom, "a", "ana");
    ASSERT_TRUE(rejoined);
    // Join times are cut to whole seconds, so 4500 ms later is recorded as 4000. Joining again by
    // the owner renews the time, which the refused attempt above did not.
    EXPECT_EQ(rejoined->at("participants")[0].at("joinedAt"), 1'700'000'004'000);
    EXPECT_EQ(rooms.post_signal({"space-1", "room-3"}, signal_from("a"), "ana"), refused);
    EXPECT_EQ(rooms.room_count(), 1u);  // a refused signal creates no room
}

TEST_F(VoiceRelay, RoomTakesAtMost64Peers) {
    // Dividing by the bound for each account gives peers 0 to 3 to user-0, 4 to 7 to user-1, and
    // so on. The room thus fills up without any account having a peer replaced.
    for (std::size_t i = 0; i < kMaxVoiceParticipants; ++i)
        ASSERT_TRUE(rooms.join(kRoom, "peer-" + std::to_string(i),
                               "user-" + std::to_string(i / kVoicePeersPerAccount)));
    // This account has no peer in the room to give up, so a full room refuses it.
    EXPECT_EQ(rooms.join(kRoom, "late-1", "late"), std::unexpected(VoiceRefusal::RoomFull));
    EXPECT_TRUE(rooms.join(kRoom, "peer-0", "user-0"));  // a present peer may join again
    ASSERT_TRUE(rooms.leave(kRoom, "peer-1", "user-0"));
    EXPECT_TRUE(rooms.join(kRoom, "late-1", "late"));
    // An account at its own bound replaces a peer of its own, even in a full room.
    EXPECT_TRUE(rooms.join(kRoom, "peer-64", "user-1"));
    EXPECT_EQ(peers(rooms.peek(kRoom)).size(), kMaxVoiceParticipants);
}

TEST_F(VoiceRelay, AnAccountsPeerBeyondItsBoundReplacesItsOldest) {
    for (const char* peer : {"a1", "a2", "a3", "a4"}) ASSERT_TRUE(rooms.join(kRoom, peer, "ana"));
    ASSERT_TRUE(rooms.join(kRoom, "b", "bo"));
    auto joined = rooms.join(kRoom, "a5", "ana");
    ASSERT_TRUE(joined);
    EXPECT_EQ(peers(*joined), (std::vector<std::string>{"a2", "a3", "a4", "a5", "b"}));
    // Five joins, the removal of a1 and the join of a5 add up to 7.
    EXPECT_EQ(joined->at("cursor"), 7);  // the replaced peer left with a number of its own

    ASSERT_TRUE(rooms.join(kRoom, "a2", "ana"));  // joining again makes it the newest
    // After a2 joined again, a3 is the oldest of the four and is the one replaced.
    ASSERT_TRUE(rooms.join(kRoom, "a6", "ana"));
    EXPECT_EQ(peers(rooms.peek(kRoom)), (std::vector<std::string>{"a2", "a4", "a5", "a6", "b"}));
    EXPECT_EQ(rooms.post_signal(kRoom, signal_from("a3"), "ana"),
              std::unexpected(VoiceRefusal::ForeignPeer));
}

TEST_F(VoiceRelay, SilentParticipantsAreDroppedAsIfTheyLeft) {
    ASSERT_TRUE(rooms.join(kRoom, "a", "ana"));
    ASSERT_TRUE(rooms.join(kRoom, "b", "bo"));
    ASSERT_TRUE(rooms.join(kRoom, "m", "mallory"));
    // The joins took 1 to 3. The sync by b one millisecond before expiry renews b alone, so a and
    // m are dropped a millisecond later and take 4 and 5.
    clock.advance(kExpiry - 1ms);
    rooms.sync(kRoom, "b", 0, "bo");
    rooms.sync(kRoom, "a", 0, "mallory");  // another account's sync is no sign of life
    clock.advance(1ms);
    json::Json view = rooms.sync(kRoom, "b", 0, "bo");
    EXPECT_EQ(peers(view), std::vector<std::string>{"b"});
    EXPECT_EQ(view.at("cursor"), 5);
    EXPECT_EQ(json::dump(rooms.sync(kRoom, "a", 0, "ana")),
              R"({"cursor":5,"participants":[],"signals":[]})");

    // A signal is a sign of life too.
    clock.advance(kExpiry - 1ms);
    ASSERT_EQ(rooms.post_signal(kRoom, signal_from("b"), "bo"), 6u);
    clock.advance(kExpiry - 1ms);
    // Peek is no sign of life: had it renewed b, the post one millisecond later would be accepted.
    EXPECT_EQ(peers(rooms.peek(kRoom)), std::vector<std::string>{"b"});
    clock.advance(1ms);
    EXPECT_EQ(rooms.post_signal(kRoom, signal_from("b"), "bo"),
              std::unexpected(VoiceRefusal::ForeignPeer));
    view = rooms.peek(kRoom);
    // The expired b is removed before its signal is judged. Its departure takes 7, and the refused
    // signal takes nothing.
    EXPECT_EQ(view.at("cursor"), 7);
    EXPECT_TRUE(view.at("participants").empty());
}

TEST_F(VoiceRelay, NewRoomPastTheLimitEvictsTheFirstEmptyRoomOnly) {
    // Keys order as their numbers, so room 000 comes first and has a participant.
    auto key = [](int n) {
        char room[8];
        std::snprintf(room, sizeof room, "r%03d", n);
        return VoiceRoomKey{"space", room};
    };
    ASSERT_TRUE(rooms.join(key(0), "a", "ana"));
    // Peek creates each missing room, leaving 255 empty rooms beside the occupied one.
    for (int n = 1; n < 256; ++n) rooms.peek(key(n));
    ASSERT_EQ(rooms.room_count(), 256u);

    // A sync without a peer also creates its room, which evicts the first empty one, r001.
    rooms.sync(key(300), std::nullopt, 0, "ana");
    EXPECT_EQ(rooms.room_count(), 256u);
    EXPECT_EQ(peers(rooms.peek(key(0))), std::vector<std::string>{"a"});
    ASSERT_TRUE(rooms.join(key(2), "b", "bo"));
    ASSERT_TRUE(rooms.leave(key(301), "a", "ana"));  // leave creates nothing
    EXPECT_EQ(rooms.room_count(), 256u);

    // Room 001 went first; bringing it back evicts an empty room, never room 002 now that it
    // has a participant.
    rooms.peek(key(1));
    // The first empty room in key order is now r003, so that one makes way.
    EXPECT_EQ(rooms.room_count(), 256u);
    // The 1 is from the join above; a room evicted and made again would show 0.
    EXPECT_EQ(rooms.peek(key(2)).at("cursor"), 1);
}

TEST_F(VoiceRelay, RoomsWhoseParticipantsFellSilentMakeWay) {
    for (int n = 0; n < 256; ++n) ASSERT_TRUE(rooms.join({"space", std::to_string(n)}, "a", "ana"));
    // Every participant expires at once, so the next join finds an empty room to evict and the
    // count stays the same.
    clock.advance(kExpiry);
    ASSERT_TRUE(rooms.join({"space", "new"}, "a", "ana"));
    EXPECT_EQ(rooms.room_count(), 256u);
}

TEST_F(VoiceRelay, RoomsWithLiveParticipantsAreNeverEvicted) {
    for (int n = 0; n < 300; ++n) ASSERT_TRUE(rooms.join({"space", std::to_string(n)}, "a", "ana"));
    // The limit of 256 gives way when no room is empty: the new room is added rather than refused.
    EXPECT_EQ(rooms.room_count(), 300u);
    for (int n = 0; n < 300; ++n)
        EXPECT_EQ(rooms.peek({"space", std::to_string(n)}).at("cursor"), 1) << n;
}

TEST(VoiceBodies, JoinBodyNeedsAShortStringPeerId) {
    EXPECT_EQ(parse_voice_join(R"({"peerId":"a-1","extra":[1,2]})"), "a-1");
    EXPECT_EQ(parse_voice_join(R"({"peerId":""})"), "");
    // 128 characters is the longest peer id accepted, and 129 below is refused. An empty id passes
    // the parser.
    EXPECT_EQ(parse_voice_join(R"({"peerId":")" + std::string(128, 'p') + "\"}"),
              std::string(128, 'p'));
    // A wrong type, broken JSON, an array, a missing member, a repeated one and an overlong id all
    // give the same error.
    for (const std::string& body :
         {std::string(R"({"peerId":7})"), std::string("peerId"), std::string(R"(["a"])"),
          std::string(R"({"peer":"a"})"), std::string(R"({"peerId":"a","peerId":"b"})"),
          R"({"peerId":")" + std::string(129, 'p') + "\"}"}) {
        EXPECT_EQ(parse_voice_join(body), fail("Voice join payload is invalid.")) << body;
    }
}

TEST(VoiceBodies, SignalBodyTakesStringMembersAndDefaultsTheRest) {
    auto full = parse_voice_signal(
        R"({"peerId":"a","toPeerId":"b","type":"answer","payload":"x","sequence":99})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->from_peer_id, "a");
    EXPECT_EQ(full->to_peer_id, "b");
    EXPECT_EQ(full->signal_type, "answer");
    EXPECT_EQ(full->payload, "x");
    // A sequence sent by the client is ignored, as the room assigns the number when the signal is
    // posted.
    EXPECT_EQ(full->sequence, 0u);

    // Unlike the join parser, this one reads members of the wrong type as empty, and even a bare
    // number gives an empty signal. Text that is not JSON is still an error.
    auto odd = parse_voice_signal(R"({"peerId":1,"payload":{"sdp":"x"},"type":null})");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->from_peer_id, "");
    EXPECT_EQ(odd->payload, "");
    EXPECT_EQ(odd->signal_type, "");
    auto scalar = parse_voice_signal("42");
    ASSERT_TRUE(scalar);
    EXPECT_EQ(scalar->from_peer_id, "");
    EXPECT_EQ(parse_voice_signal("{oops"), fail("Voice signal is invalid."));
}

}  // namespace
}  // namespace vesk
