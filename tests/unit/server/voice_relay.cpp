/*
 * Exercises VoiceRooms, a relay in which peers join a room, post signals and fetch those newer
 * than a cursor, and the two parsers for its JSON bodies. Joins, signals and leaves draw numbers
 * from one counter per room, so a client passes the last cursor it saw to sync and gets the
 * signals that followed. Peeking at or syncing an unknown room creates it, while leaving one or a
 * refused signal does not, so the room counts depend on the order of calls.
 */
#include "server/voice_relay.hpp"

#include <gtest/gtest.h>

namespace vesk {
namespace {

const VoiceRoomKey kRoom{"space-1", "room-1"};

// The empty second member is the receiving peer, so these signals are addressed to no one in
// particular.
VoiceSignal signal_from(std::string peer, std::string payload = "sdp") {
    return {std::move(peer), "", "offer", std::move(payload)};
}

std::vector<std::uint64_t> sequences(const json::Json& view) {
    std::vector<std::uint64_t> numbers;
    for (const json::Json& signal : view.at("signals"))
        numbers.push_back(signal.at("sequence").get<std::uint64_t>());
    return numbers;
}

std::vector<std::string> peers(const json::Json& view) {
    std::vector<std::string> ids;
    for (const json::Json& participant : view.at("participants"))
        ids.push_back(participant.at("peerId").get<std::string>());
    // Sorted so that comparisons through this helper do not depend on the order of participants in
    // the view.
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST(VoiceRelay, JoinsAndSignalsShareOneSequencePerRoom) {
    VoiceRooms rooms;
    ASSERT_TRUE(rooms.join(kRoom, "a", "ana", 1'700'000'000'000));
    ASSERT_TRUE(rooms.join(kRoom, "b", "bo", 1'700'000'001'000));
    VoiceSignal signal{"a", "b", "offer", "v=0"};
    EXPECT_EQ(rooms.post_signal(kRoom, signal, "ana"), 3u);
    EXPECT_EQ(rooms.post_signal({"space-1", "room-2"}, signal, "ana"),
              std::unexpected(VoiceRefusal::ForeignPeer));  // another room, another sequence

    // The joins took 1 and 2 and the signal 3, so a sync after 2 returns just that signal.
    // Participants are listed whatever the cursor.
    EXPECT_EQ(json::dump(rooms.sync(kRoom, "b", 2)),
              R"({"cursor":3,"participants":[)"
              R"({"joinedAt":1700000000000,"peerId":"a","username":"ana"},)"
              R"({"joinedAt":1700000001000,"peerId":"b","username":"bo"}],)"
              R"("signals":[{"fromPeerId":"a","payload":"v=0","sequence":3,)"
              R"("signalType":"offer","toPeerId":"b"}]})");
    const json::Json later = rooms.sync(kRoom, "a", 3);
    EXPECT_EQ(later.at("cursor"), 3);
    EXPECT_TRUE(later.at("signals").empty());
    EXPECT_EQ(peers(later), (std::vector<std::string>{"a", "b"}));
}

TEST(VoiceRelay, NonParticipantSyncSeesOnlyTheCursor) {
    VoiceRooms rooms;
    ASSERT_TRUE(rooms.join(kRoom, "a", "ana", 0));
    ASSERT_TRUE(rooms.post_signal(kRoom, signal_from("a"), "ana"));
    // A peer that never joined and a missing peer id get the same answer: cursor 2, for the join
    // and the signal, but no names or payloads.
    for (const std::optional<std::string_view> peer :
         {std::optional<std::string_view>("z"), std::optional<std::string_view>()}) {
        EXPECT_EQ(json::dump(rooms.sync(kRoom, peer, 0)),
                  R"({"cursor":2,"participants":[],"signals":[]})");
    }
}

TEST(VoiceRelay, WindowKeepsTheNewest512Signals) {
    VoiceRooms rooms;
    ASSERT_TRUE(rooms.join(kRoom, "a", "ana", 0));
    for (int i = 0; i < 513; ++i) ASSERT_TRUE(rooms.post_signal(kRoom, signal_from("a"), "ana"));
    const std::vector<std::uint64_t> kept = sequences(rooms.peek(kRoom));
    ASSERT_EQ(kept.size(), 512u);
    EXPECT_EQ(kept.front(), 3u);  // the join took 1, the dropped signal 2
    EXPECT_EQ(kept.back(), 514u);
    EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
    EXPECT_EQ(sequences(rooms.sync(kRoom, "a", 510)),
              (std::vector<std::uint64_t>{511, 512, 513, 514}));
}

TEST(VoiceRelay, LeavingRaisesTheSequenceAndTheLastLeaveRemovesTheRoom) {
    VoiceRooms rooms;
    ASSERT_TRUE(rooms.join(kRoom, "a", "ana", 0));
    ASSERT_TRUE(rooms.join(kRoom, "b", "bo", 0));
    ASSERT_TRUE(rooms.leave(kRoom, "nobody", "ana"));  // an unknown peer still counts
    ASSERT_TRUE(rooms.leave(kRoom, "a", "ana"));
    // Two joins and two leaves make 4, the unknown peer's leave included.
    EXPECT_EQ(rooms.peek(kRoom).at("cursor"), 4);
    ASSERT_TRUE(rooms.leave(kRoom, "b", "bo"));
    EXPECT_EQ(rooms.room_count(), 0u);
    // This peek makes the room anew with its counter back at 0; the count of 1 below is this room,
    // not one made by the leave.
    EXPECT_EQ(json::dump(rooms.peek(kRoom)), R"({"cursor":0,"participants":[],"signals":[]})");
    EXPECT_TRUE(rooms.leave({"space-9", "room-9"}, "a", "ana"));  // no room: nothing to do
    EXPECT_EQ(rooms.room_count(), 1u);
}

TEST(VoiceRelay, PeersAnswerOnlyToTheUserWhoJoinedThem) {
    VoiceRooms rooms;
    ASSERT_TRUE(rooms.join(kRoom, "a", "ana", 1000));
    ASSERT_TRUE(rooms.join(kRoom, "b", "bo", 1000));
    const auto refused = std::unexpected(VoiceRefusal::ForeignPeer);

    // Peer a was joined by ana, so bo may neither join as it, post from it nor remove it; posting
    // from a peer that never joined gives the same refusal.
    EXPECT_EQ(rooms.join(kRoom, "a", "bo", 2000), refused);
    EXPECT_EQ(rooms.post_signal(kRoom, signal_from("a"), "bo"), refused);
    EXPECT_EQ(rooms.post_signal(kRoom, signal_from("never-joined"), "bo"), refused);
    EXPECT_EQ(rooms.leave(kRoom, "a", "bo"), refused);
    const json::Json after = rooms.peek(kRoom);
    EXPECT_EQ(after.at("cursor"), 2);  // nothing refused took a number
    EXPECT_EQ(peers(after), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(after.at("participants")[0].at("joinedAt"), 1000);

    auto rejoined = rooms.join(kRoom, "a", "ana", 5000);
    ASSERT_TRUE(rejoined);
    EXPECT_EQ(rejoined->at("participants")[0].at("joinedAt"), 5000);
    EXPECT_EQ(rooms.post_signal({"space-1", "room-3"}, signal_from("a"), "ana"), refused);
    EXPECT_EQ(rooms.room_count(), 1u);  // a refused signal creates no room
}

TEST(VoiceRelay, RoomTakesAtMost64Peers) {
    VoiceRooms rooms;
    for (std::size_t i = 0; i < kVoiceParticipantLimit; ++i)
        ASSERT_TRUE(rooms.join(kRoom, "peer-" + std::to_string(i), "ana", 0));
    EXPECT_EQ(rooms.join(kRoom, "one-more", "ana", 0), std::unexpected(VoiceRefusal::RoomFull));
    EXPECT_TRUE(rooms.join(kRoom, "peer-0", "ana", 0));  // a present peer may join again
    ASSERT_TRUE(rooms.leave(kRoom, "peer-1", "ana"));
    EXPECT_TRUE(rooms.join(kRoom, "one-more", "ana", 0));
}

TEST(VoiceRelay, NewRoomPastTheLimitEvictsTheFirstEmptyRoomOnly) {
    VoiceRooms rooms;
    // Keys order as their numbers, so room 000 comes first and has a participant.
    auto key = [](int n) {
        // Zero padding makes text order follow number order: r002 sorts before r010, where r2
        // would sort after r10.
        char room[8];
        std::snprintf(room, sizeof room, "r%03d", n);
        return VoiceRoomKey{"space", room};
    };
    ASSERT_TRUE(rooms.join(key(0), "a", "ana", 0));
    // Peeking creates rooms 1 to 255 without participants, which with room 0 reaches the limit of
    // 256.
    for (int n = 1; n < 256; ++n) rooms.peek(key(n));
    ASSERT_EQ(rooms.room_count(), 256u);

    // Room 300 is new, so an empty room has to go. Room 0 is first but occupied, so room 1 is
    // evicted and the count stays the same.
    rooms.sync(key(300), std::nullopt, 0);
    EXPECT_EQ(rooms.room_count(), 256u);
    EXPECT_EQ(peers(rooms.peek(key(0))), std::vector<std::string>{"a"});
    ASSERT_TRUE(rooms.join(key(2), "b", "bo", 0));
    ASSERT_TRUE(rooms.leave(key(301), "a", "ana"));  // leave creates nothing
    EXPECT_EQ(rooms.room_count(), 256u);

    // Room 001 went first; bringing it back evicts an empty room, never room 002 now that it
    // has a participant.
    rooms.peek(key(1));
    EXPECT_EQ(rooms.room_count(), 256u);
    // The 1 is the join's number; a room evicted and made again by this peek would show 0.
    EXPECT_EQ(rooms.peek(key(2)).at("cursor"), 1);
}

TEST(VoiceRelay, RoomsWithParticipantsAreNeverEvicted) {
    VoiceRooms rooms;
    // With no empty room to evict, the count passes 256 and the joins still succeed.
    for (int n = 0; n < 300; ++n)
        ASSERT_TRUE(rooms.join({"space", std::to_string(n)}, "a", "ana", 0));
    EXPECT_EQ(rooms.room_count(), 300u);
    for (int n = 0; n < 300; ++n)
        EXPECT_EQ(rooms.peek({"space", std::to_string(n)}).at("cursor"), 1) << n;
}

TEST(VoiceRelay, JoinBodyNeedsAShortStringPeerId) {
    EXPECT_EQ(parse_voice_join(R"({"peerId":"a-1","extra":[1,2]})"), "a-1");
    EXPECT_EQ(parse_voice_join(R"({"peerId":""})"), "");
    EXPECT_EQ(parse_voice_join(R"({"peerId":")" + std::string(128, 'p') + "\"}"),
              std::string(128, 'p'));
    // Refused in turn: a number as the id, text that is not JSON, an array, a missing member, a
    // repeated key, and 129 characters where 128 passed above.
    for (const std::string& body :
         {std::string(R"({"peerId":7})"), std::string("peerId"), std::string(R"(["a"])"),
          std::string(R"({"peer":"a"})"), std::string(R"({"peerId":"a","peerId":"b"})"),
          R"({"peerId":")" + std::string(129, 'p') + "\"}"}) {
        EXPECT_EQ(parse_voice_join(body), fail("Voice join payload is invalid.")) << body;
    }
}

TEST(VoiceRelay, SignalBodyTakesStringMembersAndDefaultsTheRest) {
    // A sequence sent in the body is ignored: 99 leaves the field at 0, and the room gives the
    // number when the signal is posted.
    auto full = parse_voice_signal(
        R"({"peerId":"a","toPeerId":"b","type":"answer","payload":"x","sequence":99})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->from_peer_id, "a");
    EXPECT_EQ(full->to_peer_id, "b");
    EXPECT_EQ(full->signal_type, "answer");
    EXPECT_EQ(full->payload, "x");
    EXPECT_EQ(full->sequence, 0u);

    // Members of the wrong type count as empty instead of failing the body, and a bare number as
    // the whole body gives an empty peer id too. Malformed JSON is still refused.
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
