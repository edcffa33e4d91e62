/*
 * Answers HTTP requests and WebSocket upgrades from maps held in memory, and lets a test steer
 * those answers through paths under /_control/. A request outside that prefix is first logged,
 * then offered to the scripted replies, and only then reaches a built-in endpoint. Sign-in or a
 * control call creates a session token; the token buys a single-use live ticket, and the ticket
 * opens a channel into which control calls push commands. One non-recursive mutex guards the
 * shared state, so a helper either takes it itself or expects its caller to hold it; calling the
 * first kind with the lock held would deadlock.
 */
#include "coordinator_state.hpp"

#include <array>
#include <chrono>

#include "coordinator/sign_in.hpp"
#include "platform/crypto.hpp"

namespace dev_coordinator {

namespace {

constexpr std::string_view kLivePathPrefix = "/api/live/";

// Strings that are not UTF-8 (a node's garbage, a test's raw bytes) are replaced, not thrown.
std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Reply json_reply(unsigned status, const Json& body) {
    return {status, dump(body), {{"content-type", "application/json"}}, 0, false};
}

Reply error_reply(unsigned status, const std::string& message) {
    return json_reply(status, {{"error", message}});
}

Json parse_json(const std::string& text) {
    // With exceptions turned off, bad input gives a discarded value. That value is not an object,
    // so string_member finds nothing in it and the callers answer 400.
    return Json::parse(text, nullptr, false);
}

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 characters pass through
// intact. Account keys depend on it: "Ann" and "ANN" both become "ann".
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// 32 random bytes as unpadded base64url: 43 URL-safe characters, the shape of every credential
// this coordinator hands out.
std::string random_token() {
    std::array<std::uint8_t, 32> bytes{};
    vesk::random_bytes(bytes);
    return vesk::base64url_encode(bytes);
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Compares names exactly, so `name` must be given in lower case, as the stored names are. When a
// header is repeated, the first value wins.
std::optional<std::string> header(const IncomingRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers)
        if (key == name) return value;
    return std::nullopt;
}

std::optional<std::string> bearer(const IncomingRequest& request) {
    auto value = header(request, "authorization");
    // The scheme match is case-sensitive and includes the space, seven characters in all: "Bearer
    // abc" gives "abc", while "bearer abc" gives nothing.
    if (!value || !value->starts_with("Bearer ")) return std::nullopt;
    return value->substr(7);
}

// A missing member, a member of another type and a value that is no object all give nullopt, so
// callers need a single check for all three.
std::optional<std::string> string_member(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Splits at the first question mark only: "/a?x=1?y" gives "/a" and "x=1?y". The returned path
// therefore never contains a question mark.
std::pair<std::string, std::string> split_target(const std::string& target) {
    const auto question = target.find('?');
    if (question == std::string::npos) return {target, ""};
    return {target.substr(0, question), target.substr(question + 1)};
}

// Returns the first match exactly as written, without percent-decoding. For "a=1&path=/x" and the
// name "path", the first pass looks at 0 to 3, the second at 4 to 11, and the result is "/x".
std::optional<std::string> query_value(const std::string& query, const std::string& name) {
    std::size_t at = 0;
    while (at <= query.size()) {
        // The last pair has no '&' after it, so npos is clipped to the query's length; `at` then
        // becomes size + 1, which ends the loop.
        const std::size_t end = std::min(query.find('&', at), query.size());
        const std::string pair = query.substr(at, end - at);
        // The "=" is part of the comparison so that "path" does not match a longer name such as
        // "pathway=1".
        if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
        at = end + 1;
    }
    return std::nullopt;
}

Reply scripted_reply_from(const Json& body) {
    Reply reply;
    reply.status = body.value("status", 200u);
    // "rawBody" wins over "body" and is sent as it stands with no default content type, which lets
    // a test send text that is not JSON.
    if (auto raw = string_member(body, "rawBody")) {
        reply.body = *raw;
    } else if (body.contains("body")) {
        reply.body = dump(body["body"]);
        reply.headers.emplace_back("content-type", "application/json");
    }
    // These come after the default content type, and the HTTP layer sets headers in order with
    // later ones replacing earlier ones, so a scripted "content-type" overrides it. Values that
    // are not strings are skipped.
    if (body.contains("headers") && body["headers"].is_object())
        for (const auto& [name, value] : body["headers"].items())
            if (value.is_string()) reply.headers.emplace_back(name, value.get<std::string>());
    reply.delay_ms = body.value("delayMs", 0u);
    reply.drop = body.value("drop", false);
    return reply;
}

// Context grants reach the node only when the request named the same reservation, room or move.
void keep_matching_context(Json& grant, const Json& request) {
    // Sets a mismatched member to null but leaves an absent one absent, so the grant gains no
    // members it did not have.
    auto drop_unless = [&](const char* member, bool matches) {
        if (grant.contains(member) && !matches) grant[member] = nullptr;
    };
    const Json reservation = grant.value("publicReservation", Json());
    drop_unless("publicReservation",
                reservation.is_object() &&
                    string_member(request, "reservationId") == string_member(reservation, "id"));
    // Both ids have to agree: a request with the right "kestaSpaceId" but another "kestaRoomId"
    // gets null here.
    const Json kesta = grant.value("kesta", Json());
    drop_unless("kesta",
                kesta.is_object() &&
                    string_member(request, "kestaSpaceId") == string_member(kesta, "spaceId") &&
                    string_member(request, "kestaRoomId") == string_member(kesta, "roomId"));
    const Json move = grant.value("storageMove", Json());
    drop_unless("storageMove", move.is_object() && string_member(request, "storageMoveId") ==
                                                       string_member(move, "id"));
}

}  // namespace

CoordinatorState::CoordinatorState(std::string plain_origin,
                                   std::optional<std::string> secure_origin)
    : plain_origin_(std::move(plain_origin)), secure_origin_(std::move(secure_origin)) {}

// Takes the lock itself, so callers must not hold it. Adding a name that differs only in letter
// case replaces the earlier account, with a new password and a new id; sessions already opened
// under that key stay.
Json CoordinatorState::add_account(const std::string& username, const std::string& password,
                                   const std::string& role) {
    std::lock_guard lock(mutex_);
    Account account{username,
                    password,
                    {{"createdAt", now_seconds()},
                     {"id", vesk::random_uuid()},
                     {"role", role},
                     {"username", username}}};
    // Copied before the move below, which leaves `account` without its contents.
    Json user = account.user;
    accounts_[ascii_lower(username)] = std::move(account);
    return user;
}

// Holds no lock while dispatching, because each step below locks for itself.
Reply CoordinatorState::handle(const IncomingRequest& request) {
    const auto [path, query] = split_target(request.target);
    // Control requests leave before record(), so the log a test reads back holds only the other
    // traffic.
    if (path.starts_with("/_control/")) return control(request, path, query);

    record(request);
    // Comes after record() so that requests answered by a script are logged too, and before the
    // endpoints so that a script can replace any of them.
    if (auto reply = scripted(path)) return *reply;
    if (request.method == "POST" && path == "/api/auth/desktop/login") return sign_in(request);
    if (request.method == "POST" && path == "/api/auth/live-ticket") return live_ticket(request);
    if (request.method == "POST" && path == "/api/nodes/heartbeat") return heartbeat(request);
    if (request.method == "POST" && path == "/api/nodes/tickets/verify") return verify(request);
    if (request.method == "GET" && path == "/api/health")
        return json_reply(200, {{"status", "ok"}});
    return error_reply(404, "Not found.");
}

// Exactly one half of the decision is filled: a channel to serve or a refusal to send. Scripts are
// tried first, then redirects, then the ticket.
UpgradeDecision CoordinatorState::upgrade(const IncomingRequest& request) {
    const auto [path, query] = split_target(request.target);
    record(request);
    if (auto reply = scripted(path)) return {nullptr, *reply};
    if (!path.starts_with(kLivePathPrefix)) return {nullptr, error_reply(404, "Not found.")};
    // Must run before the ticket lookup, which uses the ticket up, and before the lock below,
    // since live_redirect takes the same mutex.
    if (auto redirect = live_redirect(request)) return {nullptr, *redirect};

    std::lock_guard lock(mutex_);
    auto ticket = live_tickets_.find(path.substr(kLivePathPrefix.size()));
    if (ticket == live_tickets_.end())
        return {nullptr, error_reply(401, "Live ticket is invalid.")};
    // The channel carries the session token that bought the ticket, which is how control calls
    // later address it. The ticket is erased at once, so a second upgrade with it gets 401.
    auto channel = std::make_shared<LiveChannel>(ticket->second);
    live_tickets_.erase(ticket);
    channels_.push_back(channel);
    return {channel, std::nullopt};
}

void CoordinatorState::live_channel_closed(const std::shared_ptr<LiveChannel>& channel) {
    std::lock_guard lock(mutex_);
    std::erase(channels_, channel);
}

void CoordinatorState::pong_received() {
    std::lock_guard lock(mutex_);
    ++pongs_;
}

// Empty when `secure` is true and there is no TLS listener. Both origins are const, so this needs
// no lock.
std::optional<std::string> CoordinatorState::live_origin(bool secure) const {
    std::optional<std::string> origin = secure ? secure_origin_ : plain_origin_;
    if (origin) origin->replace(0, 4, "ws");  // http:// -> ws://, https:// -> wss://
    return origin;
}

// The same ticket path again, on the listener the test chose and written with the scheme it
// chose; the ticket stays unused.
std::optional<Reply> CoordinatorState::live_redirect(const IncomingRequest& request) {
    std::lock_guard lock(mutex_);
    // With two hops set, the first two live upgrades get a 307 and the third goes on to use its
    // ticket.
    if (redirect_hops_ == 0) return std::nullopt;
    --redirect_hops_;
    const std::string scheme = redirect_scheme_.value_or(request.secure ? "wss" : "ws");
    const std::optional<std::string>& origin =
        scheme == "wss" || scheme == "https" ? secure_origin_ : plain_origin_;
    if (!origin) return error_reply(500, "No TLS listener to redirect to.");
    const std::string location = scheme + origin->substr(origin->find(':')) + request.target;
    return Reply{307, "", {{"location", location}}, 0, false};
}

Reply CoordinatorState::sign_in(const IncomingRequest& request) {
    const Json body = parse_json(request.body);
    const auto username = string_member(body, "username");
    const auto proof = string_member(body, "passwordProof");
    if (!username || !proof || !string_member(body, "deviceName"))
        return error_reply(400, "Sign-in request is incomplete.");

    std::unique_lock lock(mutex_);
    auto account = accounts_.find(ascii_lower(*username));
    if (account == accounts_.end()) return error_reply(401, "Invalid username or password.");
    // A copy, because another thread may replace or change the account once the lock is released.
    const Account known = account->second;
    lock.unlock();
    // The proof costs 600000 hash rounds; the lock stays free meanwhile.
    if (vesk::password_proof(*username, known.password) != *proof)
        return error_reply(401, "Invalid username or password.");
    // Taken again because new_session writes the session maps. An unknown name and a wrong proof
    // have both been answered with the same 401 text by now.
    lock.lock();
    return json_reply(
        200, {{"sessionToken", new_session(ascii_lower(*username))}, {"user", known.user}});
}

// The caller must hold the mutex. revoked_.at() finds an entry for every known token because
// new_session fills both maps together; a revoked token stays in the maps but counts as no
// session.
std::optional<std::string> CoordinatorState::live_session(const IncomingRequest& request) const {
    auto token = bearer(request);
    if (!token || !sessions_.contains(*token) || revoked_.at(*token)) return std::nullopt;
    return token;
}

Reply CoordinatorState::live_ticket(const IncomingRequest& request) {
    std::lock_guard lock(mutex_);
    auto session = live_session(request);
    if (!session) return error_reply(401, "Session expired.");
    const std::string ticket = random_token();
    live_tickets_[ticket] = *session;
    // Relies on a TLS origin being set whenever a request is marked secure. The URL keeps to the
    // listener the request came in on.
    return json_reply(
        200, {{"url", *live_origin(request.secure) + std::string(kLivePathPrefix) + ticket}});
}

Reply CoordinatorState::heartbeat(const IncomingRequest& request) {
    std::lock_guard lock(mutex_);
    if (!live_session(request)) return error_reply(401, "Session expired.");
    const Json report = parse_json(request.body);
    const auto device_key = string_member(report, "deviceKey");
    // Only an unsigned number passes, so a negative or fractional quota gets 400 before it is read
    // as 64 bits below.
    if (!device_key || !report.contains("quotaBytes") || !report["quotaBytes"].is_number_unsigned())
        return error_reply(400, "Heartbeat report is incomplete.");

    // A node keeps the id it reports (the one a test gave it, or one assigned here before), so
    // that tickets minted for it stay valid; a node without one gets the next free id.
    std::string node_id;
    if (auto reported = string_member(report, "nodeId"))
        node_id = *reported;
    else if (auto known = node_ids_.find(*device_key); known != node_ids_.end())
        node_id = known->second;
    else
        node_id = "dev-node-" + std::to_string(node_ids_.size() + 1);

    // The quota is split between the two spaces, and the private one takes the odd byte: 101 gives
    // 50 public and 101 - 50 = 51 private, so the sum is always the reported quota.
    const std::uint64_t quota = report["quotaBytes"].get<std::uint64_t>();
    const Json spaces = report.value("spaces", Json::object());
    Json reply = {
        {"heartbeatAfterSeconds", 30},
        {"nodeId", node_id},
        {"policy",
         {{"allowDownloads", true},
          {"allowUploads", true},
          {"chargingOnly", false},
          {"wifiOnly", false}}},
        {"spaces",
         {{"private",
           {{"quotaBytes", quota - quota / 2},
            {"usedBytes", spaces.value("privateUsedBytes", 0ull)}}},
          {"public",
           {{"quotaBytes", quota / 2}, {"usedBytes", spaces.value("publicUsedBytes", 0ull)}}}}}};
    // A merge patch overwrites members, descends into nested objects and removes members whose
    // patch value is null. The standing patch goes first, so a one-shot patch wins where both name
    // the same member.
    reply.merge_patch(heartbeat_changes_.standing);
    if (!heartbeat_changes_.once.empty()) {
        reply.merge_patch(heartbeat_changes_.once.front());
        heartbeat_changes_.once.pop_front();
    }
    // Read from the patched reply, so an id that a test put there is remembered for this device.
    // If a patch removed the id, the old mapping stays.
    if (auto sent = string_member(reply, "nodeId")) node_ids_[*device_key] = *sent;
    return json_reply(200, reply);
}

Reply CoordinatorState::verify(const IncomingRequest& request) {
    const Json body = parse_json(request.body);
    const auto ticket_text = string_member(body, "ticket");
    const auto node_id = string_member(body, "nodeId");
    if (!ticket_text || !node_id) return error_reply(400, "Verification request is incomplete.");

    std::lock_guard lock(mutex_);
    auto ticket = tickets_.find(*ticket_text);
    // A ticket without a node id is good for any node. A refusal is still status 200, with
    // "authorized" false in the body. The ticket is not used up, so it can be verified again.
    if (ticket == tickets_.end() || (ticket->second.node_id && *ticket->second.node_id != *node_id))
        return json_reply(200, {{"authorized", false}});
    // A copy, so that members nulled for this request are still there for the next one.
    Json grant = ticket->second.grant;
    if (ticket->second.require_context) keep_matching_context(grant, body);
    return json_reply(200, grant);
}

Reply CoordinatorState::control(const IncomingRequest& request, const std::string& path,
                                const std::string& query) {
    // An absent body counts as an empty object, which lets GET requests and calls with only
    // optional members go through the same check.
    const Json body = request.body.empty() ? Json::object() : parse_json(request.body);
    if (body.is_discarded() || !body.is_object())
        return error_reply(400, "Control request body must be a JSON object.");
    const std::string& method = request.method;
    if (method == "POST" && path == "/_control/accounts") return control_account(body);
    if (method == "POST" && path == "/_control/sessions") return control_session(body);
    if (method == "POST" && path == "/_control/tickets") return control_ticket(body);
    if (method == "POST" && path == "/_control/script") return control_script(body);
    if (method == "POST" && path == "/_control/heartbeat") return control_heartbeat(body);
    if (method == "GET" && path == "/_control/heartbeats") return control_heartbeat_reports();
    if (method == "POST" && path == "/_control/revoke") return control_revoke(body);
    if (method == "POST" && path == "/_control/live/send") return control_live_send(body);
    if (method == "POST" && path == "/_control/live/close") return control_live_close(body);
    if (method == "POST" && path == "/_control/live/redirect") return control_live_redirect(body);
    if (method == "GET" && path == "/_control/requests") return control_requests(query);
    // Locked only here because the handlers above take the mutex themselves; the branches below
    // touch the shared state directly.
    std::lock_guard lock(mutex_);
    if (method == "POST" && path == "/_control/script/clear") {
        scripts_.clear();
        // Clearing scripts also drops the standing and the waiting heartbeat patches. Redirects,
        // tickets and sessions are left alone.
        heartbeat_changes_ = {};
        return json_reply(200, Json::object());
    }
    if (method == "POST" && path == "/_control/requests/clear") {
        requests_.clear();
        return json_reply(200, Json::object());
    }
    if (method == "GET" && path == "/_control/live")
        return json_reply(200, {{"pongs", pongs_}, {"sockets", channels_.size()}});
    return error_reply(404, "Unknown control request.");
}

Reply CoordinatorState::control_account(const Json& body) {
    const auto username = string_member(body, "username");
    const auto password = string_member(body, "password");
    if (!username || !password)
        return error_reply(400, "An account needs a username and a password.");
    return json_reply(200,
                      {{"user", add_account(*username, *password, body.value("role", "user"))}});
}

// Opens a session without a password proof; the token works just like one from sign-in.
Reply CoordinatorState::control_session(const Json& body) {
    const auto username = string_member(body, "username");
    if (!username) return error_reply(400, "A session needs a username.");
    std::lock_guard lock(mutex_);
    auto account = accounts_.find(ascii_lower(*username));
    if (account == accounts_.end()) return error_reply(404, "No such account.");
    const std::string token = new_session(account->first);
    return json_reply(200, {{"sessionToken", token}, {"user", account->second.user}});
}

Reply CoordinatorState::control_ticket(const Json& body) {
    if (!body.contains("grant")) return error_reply(400, "A ticket needs a grant.");
    Ticket ticket{body["grant"], string_member(body, "nodeId"),
                  body.value("requireContext", false)};
    // A test may choose the ticket text itself. Reusing a text replaces the earlier ticket.
    const std::string text = string_member(body, "ticket").value_or(random_token());
    std::lock_guard lock(mutex_);
    tickets_[text] = std::move(ticket);
    return json_reply(200, {{"ticket", text}});
}

// The path must be given without a query, since lookups use the path alone. One-shot replies queue
// up in order, while a new standing reply replaces the old one.
Reply CoordinatorState::control_script(const Json& body) {
    const auto path = string_member(body, "path");
    if (!path) return error_reply(400, "A scripted reply needs a path.");
    Reply reply = scripted_reply_from(body);
    std::lock_guard lock(mutex_);
    ScriptedReplies& replies = scripts_[*path];
    if (body.value("once", false))
        replies.once.push_back(std::move(reply));
    else
        replies.standing = std::move(reply);
    return json_reply(200, Json::object());
}

Reply CoordinatorState::control_heartbeat(const Json& body) {
    if (!body.contains("reply") || !body["reply"].is_object())
        return error_reply(400, "Say what to change in the reply: an object \"reply\".");
    std::lock_guard lock(mutex_);
    if (body.value("once", false))
        heartbeat_changes_.once.push_back(body["reply"]);
    else
        heartbeat_changes_.standing = body["reply"];
    return json_reply(200, Json::object());
}

// Works from the request log, so it includes heartbeats that were refused or answered by a script,
// and clearing the log empties it too.
Reply CoordinatorState::control_heartbeat_reports() const {
    std::lock_guard lock(mutex_);
    Json reports = Json::array();
    for (const Json& entry : requests_)
        if (split_target(entry["path"].get<std::string>()).first == "/api/nodes/heartbeat") {
            Json report = parse_json(entry["body"].get<std::string>());
            // A body that is not JSON is shown as the text it was.
            reports.push_back(report.is_discarded() ? entry["body"] : std::move(report));
        }
    return json_reply(200, reports);
}

// Without a token, every session is revoked and every open channel is told. The sockets themselves
// are left open; they only receive a message.
Reply CoordinatorState::control_revoke(const Json& body) {
    const auto token = string_member(body, "sessionToken");
    std::lock_guard lock(mutex_);
    for (auto& [session, revoked] : revoked_)
        if (!token || session == *token) revoked = true;
    const std::size_t sockets =
        push_to_channels(token, {LiveCommand::Kind::Text, dump(Json{{"type", "session-revoked"}})});
    return json_reply(200, {{"sockets", sockets}});
}

// If several members are given, text goes before binary and binary before ping. The count returned
// is of channels the command was pushed to, not of deliveries.
Reply CoordinatorState::control_live_send(const Json& body) {
    LiveCommand command;
    if (auto text = string_member(body, "text")) {
        command = {LiveCommand::Kind::Text, *text};
    } else if (auto binary = string_member(body, "binary")) {
        command = {LiveCommand::Kind::Binary, *binary};
    } else if (auto ping = string_member(body, "ping")) {
        command = {LiveCommand::Kind::Ping, *ping};
    } else {
        return error_reply(400, "Say what to send: text, binary or ping.");
    }
    std::lock_guard lock(mutex_);
    return json_reply(
        200, {{"sockets", push_to_channels(string_member(body, "sessionToken"), command)}});
}

// "drop" cuts the TCP connection with no close frame; otherwise the WebSocket is closed with a
// normal close.
Reply CoordinatorState::control_live_close(const Json& body) {
    const LiveCommand command{
        body.value("drop", false) ? LiveCommand::Kind::Drop : LiveCommand::Kind::Close, ""};
    std::lock_guard lock(mutex_);
    return json_reply(
        200, {{"sockets", push_to_channels(string_member(body, "sessionToken"), command)}});
}

Reply CoordinatorState::control_live_redirect(const Json& body) {
    const auto scheme = string_member(body, "scheme");
    if (scheme && *scheme != "ws" && *scheme != "wss" && *scheme != "http" && *scheme != "https")
        return error_reply(400, "A redirect scheme is ws, wss, http or https.");
    std::lock_guard lock(mutex_);
    if ((scheme == "wss" || scheme == "https") && !secure_origin_)
        return error_reply(400, "There is no TLS listener.");
    // Leaving "hops" out means 0, which turns redirecting off.
    redirect_hops_ = body.value("hops", 0u);
    redirect_scheme_ = scheme;
    return json_reply(200, Json::object());
}

// Entries come in the order they were logged. The filter ignores the query of a logged request,
// and its own value is compared without percent-decoding.
Reply CoordinatorState::control_requests(const std::string& query) const {
    const auto only_path = query_value(query, "path");
    std::lock_guard lock(mutex_);
    Json list = Json::array();
    for (const Json& entry : requests_)
        if (!only_path || split_target(entry["path"].get<std::string>()).first == *only_path)
            list.push_back(entry);
    return json_reply(200, list);
}

// Waiting one-shot replies are used up first, oldest first, and then the standing one repeats.
// With neither, the result is empty and the built-in endpoint answers, even though the path still
// has an entry.
std::optional<Reply> CoordinatorState::scripted(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto found = scripts_.find(path);
    if (found == scripts_.end()) return std::nullopt;
    ScriptedReplies& replies = found->second;
    if (!replies.once.empty()) {
        Reply reply = std::move(replies.once.front());
        replies.once.pop_front();
        return reply;
    }
    return replies.standing;
}

// The caller must hold the mutex and pass the lower-case account key. Both maps are written
// together because live_session looks in both.
std::string CoordinatorState::new_session(const std::string& account_key) {
    const std::string token = random_token();
    sessions_[token] = account_key;
    revoked_[token] = false;
    return token;
}

// The caller must hold the mutex, which keeps channels_ from changing during the loop. No token
// means every channel.
std::size_t CoordinatorState::push_to_channels(const std::optional<std::string>& session_token,
                                               const LiveCommand& command) {
    std::size_t reached = 0;
    for (const auto& channel : channels_) {
        if (session_token && channel->session_token() != *session_token) continue;
        channel->push(command);
        ++reached;
    }
    return reached;
}

// Takes the lock itself, and only for the append. The log grows until a control request clears it.
void CoordinatorState::record(const IncomingRequest& request) {
    Json headers = Json::object();
    for (const auto& [name, value] : request.headers) {
        // A JSON object holds one value per name, so repeated headers are joined: "a" and then "b"
        // are logged as "a, b".
        if (headers.contains(name))
            headers[name] = headers[name].get<std::string>() + ", " + value;
        else
            headers[name] = value;
    }
    Json entry = {{"method", request.method},
                  {"path", request.target},
                  {"headers", headers},
                  // Bodies that are not UTF-8 are kept readable rather than refused.
                  {"body", request.body}};
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(entry));
}

}  // namespace dev_coordinator
