#pragma once

// The voice signalling relay: peers of a space room register, post small opaque signals (offers,
// answers, candidates) and poll for the ones that arrived after the last they saw. It lives only
// in memory. The node state keeps one `VoiceRooms` behind one lock for all rooms; every answer
// value is built while that lock is held, so sequences are strictly increasing per room.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace vesk {

inline constexpr std::size_t kMaxVoiceRequestBytes = 40960;
inline constexpr std::size_t kVoiceSignalWindow = 512;
// Past this many rooms, creating one first removes a room without participants.
inline constexpr std::size_t kVoiceRoomsBeforeEviction = 256;
// A peer id is a key of the relay's memory, so it is kept short, and a room holds a bounded
// number of peers: otherwise one member could grow the node's memory without limit.
inline constexpr std::size_t kMaxVoicePeerIdBytes = 128;
inline constexpr std::size_t kMaxVoiceParticipants = 64;
// A few devices or tabs of one account; a join beyond them replaces that account's oldest peer,
// so one member (or a client that rejoins under a fresh id after each crash) cannot fill a room.
inline constexpr std::size_t kVoicePeersPerAccount = 4;

struct VoiceSignal {
    std::string from_peer_id;
    std::string to_peer_id;
    std::string signal_type;
    std::string payload;
    std::uint64_t sequence = 0;  // given by the room when the signal is posted
};

// The peer id of a join body: any JSON value with a string member "peerId" of at most 128 bytes;
// anything else fails with "Voice join payload is invalid.".
Result<std::string> parse_voice_join(std::string_view body);

// Any JSON text is a signal: "peerId", "toPeerId", "type" and "payload" are taken when they are
// strings and are empty otherwise. Text that is not JSON fails with "Voice signal is invalid.".
Result<VoiceSignal> parse_voice_signal(std::string_view body);

// The space and room texts exactly as the path carried them.
using VoiceRoomKey = std::pair<std::string, std::string>;

enum class VoiceRefusal {
    ForeignPeer,  // the peer id belongs to another user, or the sender has not joined
    RoomFull,     // a new peer would exceed the participant limit
};

template <class T>
using VoiceOutcome = std::expected<T, VoiceRefusal>;

// Every operation first drops the participants of its room that have been silent (neither
// joined again, synced nor signalled under their own account) for the peer expiry, as if they
// had left: a client that crashes never leaves.
class VoiceRooms {
  public:
    // `clock` gives the join times and measures silence.
    VoiceRooms(const Clock& clock, std::chrono::milliseconds peer_expiry)
        : clock_(&clock), peer_expiry_(peer_expiry) {}

    // Registers `peer_id` for `username` (again, if it is theirs already) and answers the room
    // view from the start.
    VoiceOutcome<json::Json> join(const VoiceRoomKey& key, const std::string& peer_id,
                                  const std::string& username);

    // Appends the signal, which must name as its sender a peer that `username` joined, and
    // answers its sequence number. The oldest signals beyond the window are dropped.
    VoiceOutcome<std::uint64_t> post_signal(const VoiceRoomKey& key, VoiceSignal signal,
                                            std::string_view username);

    // The room view after `after` for a participant; anyone else gets the cursor alone. Only a
    // sync by the participant's own account counts as a sign of life.
    json::Json sync(const VoiceRoomKey& key, std::optional<std::string_view> peer_id,
                    std::uint64_t after, std::string_view username);

    json::Json peek(const VoiceRoomKey& key);

    // Removes the peer (only `username`'s own), and the room with its last participant.
    VoiceOutcome<void> leave(const VoiceRoomKey& key, std::optional<std::string_view> peer_id,
                             std::string_view username);

    std::size_t room_count() const { return rooms_.size(); }

  private:
    using Instant = std::chrono::steady_clock::time_point;

    struct Participant {
        std::string username;
        std::uint64_t joined_at = 0;      // Unix milliseconds, whole seconds
        std::uint64_t join_sequence = 0;  // orders the peers of one account by age
        Instant last_seen;
    };

    struct Room {
        std::uint64_t sequence = 0;
        std::map<std::string, Participant, std::less<>> participants;
        std::deque<VoiceSignal> signals;  // oldest first, so also by sequence
    };
    using Participants = decltype(Room::participants);

    Room& room(const VoiceRoomKey& key);
    Room* existing_room(const VoiceRoomKey& key);
    void drop_silent_participants(Room& room);
    // Removes a participant as a leave does, taking a number.
    static void drop(Room& room, Participants::iterator participant);
    static void drop_oldest_peer_of(Room& room, std::string_view username);
    static json::Json view(const Room& room, std::uint64_t after);

    const Clock* clock_;
    std::chrono::milliseconds peer_expiry_;
    std::map<VoiceRoomKey, Room> rooms_;
};

}  // namespace vesk
