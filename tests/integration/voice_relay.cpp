// The voice relay through the real node: concurrent curl clients in one room, the signal window,
// the room's life, the refusals that keep peers to the users who joined them, and the limits.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

#include "platform/text.hpp"
#include "support/loopback.hpp"
#include "support/space_room.hpp"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kReadOnly = "This space is read-only for your account.";
const SpaceRoom kRoom{"space-a", "room-1"};

std::string join_body(const std::string& peer) {
    return json::Json{{"peerId", peer}}.dump();
}

std::string signal_body(const std::string& from, const std::string& payload = "sdp") {
    return json::Json{{"peerId", from}, {"toPeerId", "*"}, {"type", "offer"}, {"payload", payload}}
        .dump();
}

class VoiceRelay : public ::testing::Test {
  protected:
    // Answers are parsed; anything but the expected status fails the test.
    json::Json voice(const std::string& ticket, const std::string& action,
                     const std::optional<std::string>& body, int status = 200,
                     const SpaceRoom& room = kRoom) {
        HttpAnswer answer = node.call("POST", room.voice_path(action), ticket, {}, body);
        EXPECT_EQ(answer.status, status) << action << "\n" << answer.raw;
        return answer.body.empty() ? json::Json() : json::Json::parse(answer.body);
    }

    // The grant is reported without context, so these requests send no context headers and the
    // node caches it: the many requests of a test need not each ask the coordinator.
    std::string member(const std::string& name, const SpaceRoom& room = kRoom) {
        return room_ticket(node, room, {name, false, 1 << 20, false});
    }

    RunningNode node;
};

std::vector<std::uint64_t> sequences(const json::Json& view) {
    std::vector<std::uint64_t> numbers;
    for (const json::Json& signal : view.at("signals")) numbers.push_back(signal.at("sequence"));
    return numbers;
}

TEST_F(VoiceRelay, EightConcurrentCurlClientsGetUniqueIncreasingSequences) {
    constexpr int kClients = 8;
    constexpr int kSignals = 12;
    const std::string base = "http://127.0.0.1:" + std::to_string(node.port());
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (int c = 0; c < kClients; ++c) {
        const std::string peer = "peer-" + std::to_string(c);
        const std::string ticket = member("user-" + std::to_string(c));
        // One curl process per client, its requests one after another: a join, then signals.
        std::vector<std::string> arguments;
        for (int r = 0; r <= kSignals; ++r) {
            if (r > 0) arguments.push_back("--next");
            const bool join = r == 0;
            for (const std::string& argument :
                 {std::string("--silent"), std::string("--write-out"),
                  std::string(" %{http_code}\n"), std::string("--header"),
                  "Authorization: Bearer " + ticket, std::string("--header"),
                  std::string("Content-Type: application/json"), std::string("--data"),
                  join ? join_body(peer) : signal_body(peer, peer + "/" + std::to_string(r)),
                  base + kRoom.voice_path(join ? "join" : "signals")})
                arguments.push_back(argument);
        }
        clients.push_back(
            std::make_unique<ChildProcess>(CURL_EXECUTABLE, arguments, node.home().environment));
    }

    std::set<std::uint64_t> all;
    for (auto& client : clients) {
        ASSERT_EQ(client->wait(30s), 0) << client->collected_errors();
        std::vector<std::uint64_t> mine;
        const std::string output = client->collected_output();
        const std::vector<std::string_view> lines = split_lines(output);
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(kSignals + 1)) << output;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::size_t space = lines[i].rfind(' ');
            const std::string status(lines[i].substr(space + 1));
            const json::Json body = json::Json::parse(lines[i].substr(0, space));
            EXPECT_EQ(status, i == 0 ? "200" : "202") << lines[i];
            mine.push_back(i == 0 ? body.at("cursor") : body.at("sequence"));
        }
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()) &&
                    std::adjacent_find(mine.begin(), mine.end()) == mine.end());
        all.insert(mine.begin(), mine.end());
    }
    constexpr std::uint64_t kTotal = kClients * (kSignals + 1);
    EXPECT_EQ(all.size(), kTotal);  // no number was handed out twice
    EXPECT_EQ(*all.rbegin(), kTotal);

    const json::Json view = voice(member("watcher"), "peek", std::nullopt);
    EXPECT_EQ(view.at("cursor"), kTotal);
    EXPECT_EQ(view.at("participants").size(), static_cast<std::size_t>(kClients));
    const std::vector<std::uint64_t> kept = sequences(view);
    EXPECT_EQ(kept.size(), static_cast<std::size_t>(kClients * kSignals));
    EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
}

TEST_F(VoiceRelay, EveryActionAndTheRoomsLife) {
    const std::string ana = member("ana");
    const std::string bo = member("bo");
    EXPECT_EQ(voice(ana, "join", join_body("a")).at("cursor"), 1);
    const json::Json joined = voice(bo, "join", join_body("b"));
    EXPECT_EQ(joined.at("participants").size(), 2u);
    EXPECT_EQ(joined.at("participants")[0].at("joinedAt").get<std::uint64_t>() % 1000, 0u);

    const HttpAnswer posted =
        node.call("PUT", kRoom.voice_path("signals"), ana, {}, signal_body("a"));
    EXPECT_EQ(posted.status, 202) << posted.raw;  // the method is not looked at
    EXPECT_EQ(posted.body, R"({"sequence":3})");
    EXPECT_EQ(sequences(voice(bo, "sync?peerId=b&after=2", std::nullopt)),
              std::vector<std::uint64_t>{3});
    const json::Json later = voice(bo, "sync?peerId=b&after=3", std::nullopt);
    EXPECT_EQ(later.at("cursor"), 3);
    EXPECT_TRUE(later.at("signals").empty());
    EXPECT_EQ(voice(bo, "sync?peerId=stranger", std::nullopt).dump(),
              R"({"cursor":3,"participants":[],"signals":[]})");
    EXPECT_EQ(voice(ana, "peek", std::nullopt).at("signals")[0].at("fromPeerId"), "a");

    EXPECT_EQ(voice(ana, "leave?peerId=a", std::nullopt).dump(), R"({"ok":true})");
    EXPECT_EQ(voice(ana, "peek", std::nullopt).at("cursor"), 4);
    voice(bo, "leave?peerId=b", std::nullopt);
    EXPECT_EQ(voice(ana, "peek", std::nullopt).dump(),
              R"({"cursor":0,"participants":[],"signals":[]})");
    EXPECT_EQ(voice(ana, "leave?peerId=b", std::nullopt).dump(), R"({"ok":true})");

    expect_error(node.call("GET", kRoom.voice_path("Join"), ana, {}), 405, "Method not allowed.");
    expect_error(node.call("GET", kRoom.voice_path(""), ana, {}), 405, "Method not allowed.");
}

TEST_F(VoiceRelay, BadBodiesAndQueriesGetNoAnswer) {
    const std::string ana = member("ana");
    const std::vector<std::pair<std::string, std::optional<std::string>>> refused = {
        {"join", R"({"peerId":7})"},
        {"join", "[]"},
        {"join", join_body(std::string(129, 'p'))},
        {"join", std::nullopt},
        {"join", std::string(40961, ' ')},
        {"signals", "{not json"},
        {"signals", std::nullopt},
        {"sync?after=soon", std::nullopt},
    };
    for (const auto& [action, body] : refused) {
        HttpAnswer answer = node.call("POST", kRoom.voice_path(action), ana, {}, body);
        EXPECT_EQ(answer.status, 0) << action << "\n" << answer.raw;
    }
    voice(ana, "join", join_body(std::string(128, 'p')));
    voice(ana, "join", std::string(40960 - join_body("a").size(), ' ') + join_body("a"));
    EXPECT_EQ(voice(ana, "peek", std::nullopt).at("cursor"), 2);
}

TEST_F(VoiceRelay, PeersAnswerOnlyToTheUserWhoJoinedThem) {
    const std::string ana = member("ana");
    const std::string mallory = member("mallory");
    voice(ana, "join", join_body("a"));
    voice(mallory, "join", join_body("m"));

    expect_error(node.call("POST", kRoom.voice_path("signals"), mallory, {}, signal_body("a")), 403,
                 kReadOnly);
    expect_error(node.call("POST", kRoom.voice_path("signals"), mallory, {}, "42"), 403, kReadOnly);
    expect_error(node.call("POST", kRoom.voice_path("join"), mallory, {}, join_body("a")), 403,
                 kReadOnly);
    expect_error(node.call("POST", kRoom.voice_path("leave?peerId=a"), mallory, {}), 403,
                 kReadOnly);

    const json::Json view = voice(ana, "sync?peerId=a", std::nullopt);
    EXPECT_EQ(view.at("cursor"), 2);  // nothing refused took a number
    EXPECT_TRUE(view.at("signals").empty());
    std::set<std::pair<std::string, std::string>> participants;
    for (const json::Json& p : view.at("participants"))
        participants.emplace(p.at("peerId"), p.at("username"));
    EXPECT_EQ(participants,
              (std::set<std::pair<std::string, std::string>>{{"a", "ana"}, {"m", "mallory"}}));
}

TEST_F(VoiceRelay, WindowKeepsTheNewest512Signals) {
    const std::string ana = member("ana");
    voice(ana, "join", join_body("a"));
    for (int i = 0; i < 513; ++i) {
        HttpAnswer answer = node.call("POST", kRoom.voice_path("signals"), ana, {},
                                      signal_body("a", std::to_string(i)));
        ASSERT_EQ(answer.status, 202) << answer.raw;
    }
    const json::Json view = voice(ana, "peek", std::nullopt);
    const std::vector<std::uint64_t> kept = sequences(view);
    ASSERT_EQ(kept.size(), 512u);
    EXPECT_EQ(kept.front(), 3u);  // the join took 1 and the dropped signal 2
    EXPECT_EQ(kept.back(), 514u);
    EXPECT_EQ(view.at("signals")[0].at("payload"), "1");
}

std::set<std::string> peer_ids(const json::Json& view) {
    std::set<std::string> ids;
    for (const json::Json& participant : view.at("participants"))
        ids.insert(participant.at("peerId"));
    return ids;
}

// One member joining peer after peer (or a client that crashes and rejoins under a fresh id)
// replaces their own oldest peer instead of filling the room for everyone else.
TEST_F(VoiceRelay, OneAccountHoldsFourPeersAndCannotFillTheRoom) {
    const std::string ana = member("ana");
    for (int i = 0; i < 64; ++i) voice(ana, "join", join_body("p" + std::to_string(i)));
    const std::string bo = member("bo");
    EXPECT_EQ(peer_ids(voice(bo, "join", join_body("b"))),
              (std::set<std::string>{"p60", "p61", "p62", "p63", "b"}));

    voice(ana, "join", join_body("p60"));  // joining again is no new peer, but it is the newest
    voice(ana, "join", join_body("p64"));
    EXPECT_EQ(peer_ids(voice(ana, "peek", std::nullopt)),
              (std::set<std::string>{"p60", "p62", "p63", "p64", "b"}));
    // A replaced peer is gone like one that left: its signals are refused.
    expect_error(node.call("POST", kRoom.voice_path("signals"), ana, {}, signal_body("p61")), 403,
                 kReadOnly);
}

TEST_F(VoiceRelay, RoomTakesAtMost64Peers) {
    std::vector<std::string> tickets;
    for (int i = 0; i < 64; ++i) {
        tickets.push_back(member("user-" + std::to_string(i)));
        voice(tickets.back(), "join", join_body("p" + std::to_string(i)));
    }
    const std::string late = member("late");
    expect_error(node.call("POST", kRoom.voice_path("join"), late, {}, join_body("l")), 409,
                 "This voice room is full.");
    voice(tickets[0], "join", join_body("p0"));  // joining again is no new peer
    voice(tickets[1], "leave?peerId=p1", std::nullopt);
    voice(late, "join", join_body("l"));
}

// A peer that crashed never leaves: once it has neither joined, synced nor signalled for the
// expiry, it is dropped. Only its own account's requests keep it alive.
TEST_F(VoiceRelay, SilentParticipantIsDropped) {
    node.stop();
    node.home().environment["OSTREL_VESK_TEST_VOICE_PEER_EXPIRY_MS"] = "3000";
    node.start();
    const std::string ana = member("ana");
    const std::string bo = member("bo");
    const std::string mallory = member("mallory");
    voice(ana, "join", join_body("a"));
    voice(bo, "join", join_body("b"));
    voice(mallory, "join", join_body("m"));
    voice(mallory, "signals", signal_body("m"), 202);

    // Bo keeps polling, Mallory polls as Ana's peer; Ana and Mallory's own peer go silent.
    json::Json view;
    ASSERT_TRUE(test::eventually(
        [&] {
            voice(mallory, "sync?peerId=a", std::nullopt);
            view = voice(bo, "sync?peerId=b", std::nullopt);
            return view.at("participants").size() == 1;
        },
        20s))
        << view.dump();
    EXPECT_EQ(peer_ids(view), std::set<std::string>{"b"});
    EXPECT_EQ(view.at("cursor"), 6);  // three joins, a signal and two peers dropped
    EXPECT_EQ(view.at("signals").size(), 1u);

    EXPECT_EQ(voice(ana, "sync?peerId=a", std::nullopt).at("participants").size(), 0u);
    expect_error(node.call("POST", kRoom.voice_path("signals"), ana, {}, signal_body("a")), 403,
                 kReadOnly);
    EXPECT_EQ(peer_ids(voice(ana, "join", join_body("a"))), (std::set<std::string>{"a", "b"}));
}

TEST_F(VoiceRelay, RoomsWithParticipantsOutliveTheRoomLimit) {
    // 260 occupied rooms and, between them, 52 rooms that are only looked at: past 256 rooms the
    // empty ones make way, the occupied ones never do.
    std::vector<std::pair<SpaceRoom, std::string>> occupied;
    for (int n = 0; n < 260; ++n) {
        const SpaceRoom room{"space-a", "busy-" + std::to_string(n)};
        const std::string ticket = member("ana", room);
        voice(ticket, "join", join_body("a"), 200, room);
        occupied.emplace_back(room, ticket);
        if (n % 5 == 0) {
            const SpaceRoom idle{"space-a", "idle-" + std::to_string(n)};
            voice(member("ana", idle), "peek", std::nullopt, 200, idle);
        }
    }
    for (const auto& [room, ticket] : occupied) {
        const json::Json view = voice(ticket, "peek", std::nullopt, 200, room);
        EXPECT_EQ(view.at("cursor"), 1) << room.room_id;
        EXPECT_EQ(view.at("participants").size(), 1u) << room.room_id;
    }
}

}  // namespace
}  // namespace vesk::testing
