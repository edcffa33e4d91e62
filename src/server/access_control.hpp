#pragma once

// Who is calling, and what their grant lets them do. Every verification problem looks the same
// from outside: the caller cannot tell a malformed ticket from an unreachable coordinator.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "coordinator/grant.hpp"
#include "server/http_headers.hpp"
#include "server/http_request.hpp"
#include "state/node_state.hpp"
#include "storage/area.hpp"

namespace vesk {

// The caller's ticket: "authorization: Bearer <ticket>", else the "access_token" query value.
std::optional<std::string> presented_ticket(const Request& request);

inline constexpr std::size_t kTicketLength = 43;

// kTicketLength characters of the URL-safe base64 alphabet.
bool is_well_formed_ticket(std::string_view ticket);

struct VerifiedCaller {
    Grant grant;
    Config config;  // the copy taken for this request
};

// Verifies the request's ticket, through the grant cache for context-free requests.
std::optional<VerifiedCaller> authenticate(const Request& request, NodeState& state);

// 401 with "WWW-Authenticate: Bearer" and then `headers`.
Status respond_unauthorized(ResponseStream& stream, HeaderList headers = {});

// May the caller create or append in `area`?
bool has_write_right(const Grant& grant, Area area);
// May the caller remove uploads in `area`?
bool has_delete_right(const Grant& grant, Area area);
// A storage-move grant only reads from the node it names as its source.
bool passes_move_source_check(const Grant& grant, const Config& config);
// The room grant must name exactly this space and room.
bool matches_space_grant(const Grant& grant, std::string_view space, std::string_view room);

}  // namespace vesk
