/*
 * Runs the coordinator binary as a child process and drives it over HTTP. The constructor learns
 * the addresses from the first lines the child prints, and the destructor kills and reaps it.
 * Scripting, tickets, live sockets and recorded requests all pass through control(), which throws
 * unless the answer is a 200 with a JSON body. The waiting methods repeat such requests until a
 * condition holds or time runs out.
 */
#include "support/dev_coordinator.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "platform/numbers.hpp"
#include "support/eventually.hpp"

// POSIX leaves this declaration to the program; passing it to posix_spawn gives the child the
// test's own environment.
extern char** environ;

namespace vesk::testing {

namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr std::string_view kListeningPrefix = "dev-coordinator listening on ";

HttpClient control_client() {
    auto client = https_client(std::chrono::seconds(10));
    if (!client) throw std::runtime_error("control client: " + client.error());
    return std::move(*client);
}

// Reads the first `count` lines the coordinator prints, waiting at most kStartTimeoutMs.
std::vector<std::string> read_first_lines(int fd, std::size_t count) {
    std::string text;
    // One deadline covers all the reads, so output that trickles in cannot stretch the wait.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    // Newlines are counted, not reads, since one read may bring half a line or two lines at once.
    while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        // The remaining time is tested first because poll takes a negative timeout as no limit.
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            throw std::runtime_error("dev-coordinator did not report its address in time");
        char buffer[256];
        const ssize_t read = ::read(fd, buffer, sizeof buffer);
        // Zero means that every write end of the pipe is closed, as when the child has exited.
        if (read <= 0) throw std::runtime_error("dev-coordinator ended before listening");
        text.append(buffer, static_cast<std::size_t>(read));
    }
    std::vector<std::string> lines;
    // For "A\nB\n" and a count of 2, the first pass takes "A" and moves to 2, where the second
    // takes "B". Text after the last wanted line is dropped.
    for (std::size_t at = 0; lines.size() < count; at = text.find('\n', at) + 1)
        lines.push_back(text.substr(at, text.find('\n', at) - at));
    return lines;
}

std::string listening_origin(const std::string& line) {
    if (!line.starts_with(kListeningPrefix))
        throw std::runtime_error("unexpected line from dev-coordinator: " + line);
    return line.substr(kListeningPrefix.size());
}

// Keeps the key in the reply with a null value when there is no text.
json::Json optional_text(const std::optional<std::string>& text) {
    return text ? json::Json(*text) : json::Json(nullptr);
}

}  // namespace

// The job lists start as empty arrays, so they are sent as [] and not as null when nothing is
// queued. An unset heartbeat interval leaves its key out altogether, unlike an unset device name,
// which is sent as null. Both spaces report zero used bytes.
json::Json HeartbeatReply::to_json() const {
    json::Json reply = {
        {"nodeId", node_id},
        {"deviceName", optional_text(device_name)},
        {"policy",
         {{"allowDownloads", allow_downloads},
          {"allowUploads", allow_uploads},
          {"chargingOnly", charging_only},
          {"wifiOnly", wifi_only}}},
        {"spaces",
         {{"private", {{"quotaBytes", private_quota_bytes}, {"usedBytes", 0}}},
          {"public", {{"quotaBytes", public_quota_bytes}, {"usedBytes", 0}}}}},
        {"runQuickTest", run_quick_test},
        {"publicDeletePostIds", public_delete_post_ids},
        {"eraseUserJobs", json::Json::array()},
        {"mivoDeleteMessages", json::Json::array()},
    };
    if (heartbeat_after_seconds) reply["heartbeatAfterSeconds"] = *heartbeat_after_seconds;
    for (const auto& [id, username] : erase_user_jobs)
        reply["eraseUserJobs"].push_back({{"id", id}, {"username", username}});
    for (const auto& [id, storage] : envelope_deletions)
        reply["mivoDeleteMessages"].push_back({{"id", id}, {"storage", storage}});
    return reply;
}

DevCoordinator::DevCoordinator(const std::vector<std::pair<std::string, std::string>>& accounts,
                               bool tls)
    : client_(control_client()) {
    // Port 0 leaves the choice to the coordinator; the real port is read from its output below.
    std::vector<std::string> arguments = {DEV_COORDINATOR_BINARY, "--port", "0"};
    if (tls) {
        // Held in a member so that it lives as long as the process that was given its file paths.
        certificate_ = std::make_unique<ThrowawayCertificate>();
        arguments.insert(arguments.end(), {"--tls-cert", certificate_->certificate_file().string(),
                                           "--tls-key", certificate_->key_file().string()});
    }
    for (const auto& [name, password] : accounts) {
        arguments.push_back("--account");
        arguments.push_back(name + ":" + password);
    }
    // These pointers lead into the strings of arguments, which must not change or grow until the
    // spawn is done. posix_spawn needs the closing null.
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int pipe_ends[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that becomes its standard
    // output does not carry the flag. The parent closes its own write end after the spawn, or a
    // dead child would never show up as end of file.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    output_ = pipe_ends[0];
    // posix_spawn returns its error number, and on failure there is no child to kill, only the
    // read end to close.
    if (spawned != 0) {
        ::close(output_);
        throw std::runtime_error("cannot start " + std::string(DEV_COORDINATOR_BINARY));
    }
    // A constructor that throws gets no destructor call, so the child and the pipe must be
    // released here.
    try {
        // With TLS the coordinator prints two lines, the plain origin first and the secure one
        // second.
        const auto lines = read_first_lines(output_, tls ? 2 : 1);
        origin_ = listening_origin(lines[0]);
        if (tls) secure_origin_ = listening_origin(lines[1]);
        auto port = parse_unsigned<std::uint16_t>(origin_.substr(origin_.rfind(':') + 1));
        if (!port) throw std::runtime_error("no port in " + origin_);
        port_ = *port;
    } catch (...) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(output_);
        throw;
    }
}

// SIGKILL cannot be caught, so the wait that reaps the child does not depend on its cooperation.
DevCoordinator::~DevCoordinator() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(output_);
}

// Requests go to the plain origin even when TLS is on. A transport error or a status other than
// 200 throws with the path in the message, so callers go straight to the members of the answer.
json::Json DevCoordinator::control(Method method, const std::string& path,
                                   const std::optional<json::Json>& body) {
    HttpRequest request;
    request.method = method == Method::Get ? HttpRequest::Method::Get : HttpRequest::Method::Post;
    request.url = origin_ + path;
    if (body) request.json_body = json::dump(*body);
    auto response = client_.send(request);
    if (!response) throw std::runtime_error(path + ": " + response.error());
    if (response->status != 200)
        throw std::runtime_error(path + ": status " + std::to_string(response->status) + " " +
                                 response->body);
    return json::Json::parse(response->body);
}

User DevCoordinator::add_account(const std::string& username, const std::string& password) {
    // The decoder reads text, so the user object is taken out of the answer and dumped again.
    const json::Json user =
        control(Method::Post, "/_control/accounts",
                json::Json{{"username", username}, {"password", password}})["user"];
    auto decoded = json::read<User>(user.dump());
    if (!decoded) throw std::runtime_error(decoded.error());
    return *decoded;
}

CoordinatorSession DevCoordinator::create_session(const std::string& username) {
    const json::Json answer =
        control(Method::Post, "/_control/sessions", json::Json{{"username", username}});
    auto decoded = json::read<LoginResponse>(answer.dump());
    if (!decoded) throw std::runtime_error(decoded.error());
    return {decoded->session_token, decoded->user};
}

// Only builds the value and sends nothing; mint_ticket hands it to the coordinator. The expiry is
// absolute, in Unix seconds, so a negative validity makes a grant that has already expired: at
// 1000 with -10 it ends at 990.
VerifyResponse DevCoordinator::grant(const std::string& username, bool is_owner,
                                     std::int64_t valid_seconds) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    VerifyResponse response;
    response.authorized = true;
    response.expires_at = now + valid_seconds;
    response.is_owner = is_owner;
    response.username = username;
    return response;
}

// Node id and ticket are sent only when set. The ticket to use is the one in the answer.
std::string DevCoordinator::mint_ticket(const VerifyResponse& grant, const TicketOptions& options) {
    json::Json body = {{"grant", grant.to_json()}, {"requireContext", options.require_context}};
    if (options.node_id) body["nodeId"] = *options.node_id;
    if (options.ticket) body["ticket"] = *options.ticket;
    return control(Method::Post, "/_control/tickets", body)["ticket"].get<std::string>();
}

void DevCoordinator::script(const ScriptedReply& reply) {
    json::Json body = {{"path", reply.path},       {"status", reply.status},
                       {"headers", reply.headers}, {"delayMs", reply.delay_ms},
                       {"drop", reply.drop},       {"once", reply.once}};
    // A JSON body and a raw text body travel under separate keys, and each key is left out when
    // unset.
    if (reply.body) body["body"] = *reply.body;
    if (reply.raw_body) body["rawBody"] = *reply.raw_body;
    control(Method::Post, "/_control/script", body);
}

// Scripts the whole heartbeat answer, with the status and delay left at their defaults.
// change_heartbeat instead sends just the given members, to an endpoint of its own.
void DevCoordinator::script_heartbeat(const HeartbeatReply& reply, bool once) {
    ScriptedReply scripted;
    scripted.path = "/api/nodes/heartbeat";
    scripted.body = reply.to_json();
    scripted.once = once;
    script(scripted);
}

void DevCoordinator::script_status(const std::string& path, unsigned status, bool once) {
    ScriptedReply scripted;
    scripted.path = path;
    scripted.status = status;
    scripted.body = json::Json{{"error", "Scripted refusal."}};
    scripted.once = once;
    script(scripted);
}

void DevCoordinator::change_heartbeat(const json::Json& reply_members, bool once) {
    control(Method::Post, "/_control/heartbeat",
            json::Json{{"reply", reply_members}, {"once", once}});
}

void DevCoordinator::clear_scripts() {
    control(Method::Post, "/_control/script/clear");
}

std::size_t DevCoordinator::revoke(const std::optional<std::string>& session_token) {
    // An explicit object, since a default JSON value would be sent as null when there is no token.
    json::Json body = json::Json::object();
    if (session_token) body["sessionToken"] = *session_token;
    return control(Method::Post, "/_control/revoke", body)["sockets"].get<std::size_t>();
}

// The three send methods share one endpoint, and the key of the body, text, binary or ping,
// selects the kind of message. Each returns the socket count from the answer.
std::size_t DevCoordinator::send_live_text(const std::string& text) {
    return control(Method::Post, "/_control/live/send", json::Json{{"text", text}})["sockets"]
        .get<std::size_t>();
}

std::size_t DevCoordinator::send_live_binary(const std::string& bytes) {
    return control(Method::Post, "/_control/live/send", json::Json{{"binary", bytes}})["sockets"]
        .get<std::size_t>();
}

std::size_t DevCoordinator::send_live_ping(const std::string& payload) {
    return control(Method::Post, "/_control/live/send", json::Json{{"ping", payload}})["sockets"]
        .get<std::size_t>();
}

// Reads the same status answer as live_sockets, but another counter.
std::size_t DevCoordinator::live_pongs() {
    return control(Method::Get, "/_control/live")["pongs"].get<std::size_t>();
}

void DevCoordinator::redirect_live(std::size_t hops, const std::optional<std::string>& scheme) {
    json::Json body = {{"hops", hops}};
    if (scheme) body["scheme"] = *scheme;
    control(Method::Post, "/_control/live/redirect", body);
}

std::size_t DevCoordinator::close_live(bool drop) {
    return control(Method::Post, "/_control/live/close", json::Json{{"drop", drop}})["sockets"]
        .get<std::size_t>();
}

std::size_t DevCoordinator::live_sockets() {
    return control(Method::Get, "/_control/live")["sockets"].get<std::size_t>();
}

// The count must match exactly, so this can also wait for sockets to go away, with a count of 0.
// Each look is a control request of its own.
bool DevCoordinator::wait_for_live_sockets(std::size_t count, int timeout_ms) {
    return test::eventually([&] { return live_sockets() == count; },
                            std::chrono::milliseconds(timeout_ms));
}

// The path goes into the query as it stands, so it must hold no character that has a meaning
// there, such as &. Without a path the list is not filtered.
std::vector<RecordedRequest> DevCoordinator::requests(const std::optional<std::string>& path) {
    const json::Json list =
        control(Method::Get, path ? "/_control/requests?path=" + *path : "/_control/requests");
    std::vector<RecordedRequest> requests;
    for (const json::Json& entry : list) {
        RecordedRequest request;
        request.method = entry["method"].get<std::string>();
        request.path = entry["path"].get<std::string>();
        request.headers = entry["headers"].get<std::map<std::string, std::string>>();
        request.body = entry["body"].get<std::string>();
        requests.push_back(std::move(request));
    }
    return requests;
}

// Returns the last list fetched even when time runs out, so it may hold fewer than count entries
// and the caller must check its size. Earlier requests to the path count too unless clear_requests
// came first.
std::vector<RecordedRequest> DevCoordinator::wait_for_requests(const std::string& path,
                                                               std::size_t count, int timeout_ms) {
    std::vector<RecordedRequest> found;
    test::eventually(
        [&] {
            found = requests(path);
            return found.size() >= count;
        },
        std::chrono::milliseconds(timeout_ms));
    return found;
}

void DevCoordinator::clear_requests() {
    control(Method::Post, "/_control/requests/clear");
}

std::vector<json::Json> DevCoordinator::heartbeat_reports() {
    return control(Method::Get, "/_control/heartbeats").get<std::vector<json::Json>>();
}

// As with wait_for_requests, a timeout yields the reports seen so far and no exception. The count
// covers the whole list, not just reports that arrive after the call.
std::vector<json::Json> DevCoordinator::wait_for_heartbeats(std::size_t count, int timeout_ms) {
    std::vector<json::Json> reports;
    test::eventually(
        [&] {
            reports = heartbeat_reports();
            return reports.size() >= count;
        },
        std::chrono::milliseconds(timeout_ms));
    return reports;
}

}  // namespace vesk::testing
