#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "coordinator/client.hpp"
#include "coordinator/records.hpp"

namespace vesk {

// What a client's request says about the purpose of its ticket; each part travels to the
// coordinator only when present.
struct TicketContext {
    struct SpaceRoom {
        std::string space_id;
        std::string room_id;
    };

    std::optional<std::string> reservation_id;
    std::optional<SpaceRoom> space_room;
    std::optional<std::string> storage_move_id;
};

// Asks the coordinator what `ticket` grants on this node. Every failure (transport, a status
// outside 200-299, an answer that does not decode) is the same empty result: the caller treats
// the client as unauthenticated. `client` may be shared by any number of threads.
std::optional<VerifyResponse> verify_ticket(const HttpClient& client, std::string_view api_origin,
                                            std::string_view node_id, std::string_view ticket,
                                            const TicketContext& context = {});

}  // namespace vesk
