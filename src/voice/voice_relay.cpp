/*
 * Keeps voice rooms in rooms_, each with its participants and a bounded queue of signals between
 * them. Most calls reach a room through room() or existing_room(), which drop silent participants
 * first, so later checks see only live ones. A room's single sequence counter advances on joins,
 * signals, departures and drops. view() returns it as the cursor, which a later sync() can take as
 * its starting point to receive only newer signals.
 */
#include "voice/voice_relay.hpp"

#include <algorithm>
#include <iterator>

namespace vesk {

namespace {

// A missing member, a member that is not a string and a value that is not an object all give an
// empty string, so parse_voice_signal() fails only on a body that is not valid JSON.
std::string string_member(const json::Json& value, const char* key) {
    if (!value.is_object()) return {};
    const auto member = value.find(key);
    if (member == value.end() || !member->is_string()) return {};
    return member->get<std::string>();
}

}  // namespace

Result<std::string> parse_voice_join(std::string_view body) {
    auto document = json::Document::parse(body);
    if (document) {
        const json::Json& root = document->root();
        // Using end() for a root that is not an object sends it down the same path as a missing
        // peerId.
        const auto peer = root.is_object() ? root.find("peerId") : root.end();
        if (peer != root.end() && peer->is_string() &&
            peer->get_ref<const std::string&>().size() <= kMaxVoicePeerIdBytes)
            return peer->get<std::string>();
    }
    return fail("Voice join payload is invalid.");
}

Result<VoiceSignal> parse_voice_signal(std::string_view body) {
    auto document = json::Document::parse(body);
    if (!document) return fail("Voice signal is invalid.");
    const json::Json& root = document->root();
    return VoiceSignal{string_member(root, "peerId"), string_member(root, "toPeerId"),
                       string_member(root, "type"), string_member(root, "payload")};
}

VoiceOutcome<json::Json> VoiceRooms::join(const VoiceRoomKey& key, const std::string& peer_id,
                                          const std::string& username) {
    Room& joined = room(key);
    const auto present = joined.participants.find(peer_id);
    // A peer id stays with the account that joined with it until that peer leaves or is dropped.
    // The same account may join with it again, which renews the entry and skips both limits below.
    if (present != joined.participants.end() && present->second.username != username)
        return std::unexpected(VoiceRefusal::ForeignPeer);
    if (present == joined.participants.end()) {
        const auto held = std::ranges::count_if(joined.participants, [&](const auto& entry) {
            return entry.second.username == username;
        });
        // An account at its limit gives up its own oldest peer. The room does not grow then, so
        // the room limit is tested only in the other case.
        if (static_cast<std::size_t>(held) >= kVoicePeersPerAccount)
            drop_oldest_peer_of(joined, username);
        else if (joined.participants.size() >= kMaxVoiceParticipants)
            return std::unexpected(VoiceRefusal::RoomFull);
    }
    ++joined.sequence;
    // Clients get milliseconds of wall-clock time, at whole-second precision; expiry uses the
    // monotonic clock, which changes to the system time do not affect.
    const auto joined_at = static_cast<std::uint64_t>(clock_->now_seconds()) * 1000;
    joined.participants.insert_or_assign(
        peer_id, Participant{username, joined_at, joined.sequence, clock_->monotonic()});
    return view(joined, 0);
}

VoiceOutcome<std::uint64_t> VoiceRooms::post_signal(const VoiceRoomKey& key, VoiceSignal signal,
                                                    std::string_view username) {
    // Without a room the sender cannot have joined; a refused signal creates nothing.
    Room* target = existing_room(key);
    if (target == nullptr) return std::unexpected(VoiceRefusal::ForeignPeer);
    const auto sender = target->participants.find(signal.from_peer_id);
    if (sender == target->participants.end() || sender->second.username != username)
        return std::unexpected(VoiceRefusal::ForeignPeer);
    sender->second.last_seen = clock_->monotonic();
    // Signals are numbered in the order they are appended, which keeps the queue sorted for the
    // binary search in view(). Beyond the window the oldest are discarded, so a reader with an old
    // cursor may miss some.
    signal.sequence = ++target->sequence;
    target->signals.push_back(std::move(signal));
    while (target->signals.size() > kVoiceSignalWindow) target->signals.pop_front();
    return target->sequence;
}

json::Json VoiceRooms::sync(const VoiceRoomKey& key, std::optional<std::string_view> peer_id,
                            std::uint64_t after, std::string_view username) {
    Room& synced = room(key);
    const auto participant =
        peer_id ? synced.participants.find(*peer_id) : synced.participants.end();
    if (participant == synced.participants.end())
        return json::Json{{"cursor", synced.sequence},
                          {"participants", json::Json::array()},
                          {"signals", json::Json::array()}};
    // Only a sync by the peer's own account counts as a sign of life.
    if (participant->second.username == username)
        participant->second.last_seen = clock_->monotonic();
    return view(synced, after);
}

// Leaves last_seen alone, so looking at a room keeps nobody in it.
json::Json VoiceRooms::peek(const VoiceRoomKey& key) {
    return view(room(key), 0);
}

VoiceOutcome<void> VoiceRooms::leave(const VoiceRoomKey& key,
                                     std::optional<std::string_view> peer_id,
                                     std::string_view username) {
    const auto found = rooms_.find(key);
    // Leaving a room that does not exist succeeds, as does leaving with a peer id that is no
    // longer present, so a repeated request does no harm.
    if (found == rooms_.end()) return {};
    Room& left = found->second;
    drop_silent_participants(left);
    if (peer_id) {
        const auto present = left.participants.find(*peer_id);
        if (present != left.participants.end()) {
            if (present->second.username != username)
                return std::unexpected(VoiceRefusal::ForeignPeer);
            left.participants.erase(present);
        }
    }
    ++left.sequence;
    // The reference left points into this entry and must not be used after the erase.
    if (left.participants.empty()) rooms_.erase(found);
    return {};
}

VoiceRooms::Room& VoiceRooms::room(const VoiceRoomKey& key) {
    if (Room* found = existing_room(key)) return *found;
    // The limit is soft: at most one empty room is removed, and if every room still has a live
    // participant the new one is added on top.
    if (rooms_.size() >= kVoiceRoomsBeforeEviction) {
        // Silence is looked for in every room only here, when a room must make way.
        for (auto candidate = rooms_.begin(); candidate != rooms_.end(); ++candidate) {
            drop_silent_participants(candidate->second);
            if (candidate->second.participants.empty()) {
                // The erase invalidates candidate, so the loop has to end before it is advanced.
                rooms_.erase(candidate);
                break;
            }
        }
    }
    return rooms_[key];
}

VoiceRooms::Room* VoiceRooms::existing_room(const VoiceRoomKey& key) {
    const auto found = rooms_.find(key);
    if (found == rooms_.end()) return nullptr;
    drop_silent_participants(found->second);
    return &found->second;
}

void VoiceRooms::drop_silent_participants(Room& room) {
    // A peer seen exactly one expiry ago is already silent: with an expiry of 30 s at time 100 s,
    // one last seen at 70 goes and one at 71 stays.
    const Instant silent_since = clock_->monotonic() - peer_expiry_;
    for (auto participant = room.participants.begin(); participant != room.participants.end();) {
        // The successor is fetched first because drop() invalidates the current iterator.
        const auto next = std::next(participant);
        if (participant->second.last_seen <= silent_since) drop(room, participant);
        participant = next;
    }
}

void VoiceRooms::drop(Room& room, Participants::iterator participant) {
    room.participants.erase(participant);
    // Advancing the counter lets a client tell from the cursor that the room has changed.
    ++room.sequence;
}

// The account must have a peer in the room, or the end iterator would be erased; join() calls this
// only after counting the account's peers.
void VoiceRooms::drop_oldest_peer_of(Room& room, std::string_view username) {
    auto oldest = room.participants.end();
    for (auto participant = room.participants.begin(); participant != room.participants.end();
         ++participant) {
        if (participant->second.username != username) continue;
        // The join sequence decides because two joins within one second share the same joined_at.
        if (oldest == room.participants.end() ||
            participant->second.join_sequence < oldest->second.join_sequence)
            oldest = participant;
    }
    drop(room, oldest);
}

json::Json VoiceRooms::view(const Room& room, std::uint64_t after) {
    json::Json participants = json::Json::array();
    for (const auto& [peer_id, participant] : room.participants)
        participants.push_back({{"joinedAt", participant.joined_at},
                                {"peerId", peer_id},
                                {"username", participant.username}});
    json::Json signals = json::Json::array();
    // Finds the first signal past the cursor: with sequences 4, 7 and 9 and after at 7, it stops
    // at 9. Gaps are normal, since joins and drops use up numbers too.
    const auto newer = std::partition_point(
        room.signals.begin(), room.signals.end(),
        [after](const VoiceSignal& signal) { return signal.sequence <= after; });
    for (auto signal = newer; signal != room.signals.end(); ++signal)
        signals.push_back({{"fromPeerId", signal->from_peer_id},
                           {"payload", signal->payload},
                           {"sequence", signal->sequence},
                           {"signalType", signal->signal_type},
                           {"toPeerId", signal->to_peer_id}});
    return json::Json{
        {"cursor", room.sequence}, {"participants", participants}, {"signals", signals}};
}

}  // namespace vesk
