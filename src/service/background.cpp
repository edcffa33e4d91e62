#include "service/background.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/command_config.hpp"
#include "cli/local_status.hpp"
#include "config/paths.hpp"
#include "platform/loopback_probe.hpp"
#include "platform/os_error.hpp"
#include "platform/pid_file.hpp"
#include "platform/process.hpp"
#include "platform/read_text_file.hpp"
#include "platform/running_executable.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"
#include "service/node_processes.hpp"

namespace fs = std::filesystem;

namespace vesk {

namespace {

// How long `start` watches the new node before trusting it: long enough for a node to open its
// stores and bind, short enough for a command the user waits on.
constexpr auto kStartWatch = std::chrono::seconds(10);
constexpr auto kStartPoll = std::chrono::milliseconds(50);
// Only the end of the log is needed to explain a failed start.
constexpr std::streamoff kLogTail = 4096;

std::string last_log_line(const fs::path& log) {
    std::ifstream in(log, std::ios::binary | std::ios::ate);
    const std::streamoff size = in.tellg();
    if (size <= 0) return {};
    in.seekg(size > kLogTail ? size - kLogTail : 0);
    const std::string tail{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string text = to_valid_utf8(tail);
    std::string_view last;
    for (std::string_view line : split_lines(text)) {
        if (!trim(line).empty()) last = trim(line);
    }
    // The node's own error line carries a mark that would read oddly inside this message.
    for (std::string_view mark : {"✗ ", "! "}) {
        if (last.starts_with(mark)) last.remove_prefix(mark.size());
    }
    return std::string(last);
}

void remove_pid_file_of(const fs::path& pid_file, pid_t pid) {
    const auto recorded = read_text_file(pid_file);
    if (recorded && parse_process_id(*recorded) == pid) {
        std::error_code ignored;
        fs::remove(pid_file, ignored);
    }
}

// A node that cannot bind its port or open its data ends within moments; waiting for it to
// either serve or end lets `start` report that instead of a success that is not one.
Status watch_new_node(pid_t child, std::uint16_t port, const fs::path& log,
                      const fs::path& pid_file, const Clock& clock) {
    const auto deadline = clock.monotonic() + kStartWatch;
    for (;;) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            remove_pid_file_of(pid_file, child);
            const std::string reason = last_log_line(log);
            return fail("Vesk stopped right after starting in the background (log: " +
                        log.string() + ")" + (reason.empty() ? "." : ": " + reason));
        }
        if (loopback_listener_reachable(port)) return {};
        // Still alive but not yet listening: it keeps starting on its own.
        if (clock.monotonic() >= deadline) return {};
        std::this_thread::sleep_for(kStartPoll);
    }
}

}  // namespace

fs::path log_path() {
    return xdg_base("XDG_STATE_HOME", fs::path(".local") / "state") / "ostrel" / "vesk.log";
}

Status background_start(const Clock& clock) {
    auto loaded = require_config("Vesk is not configured yet.");
    if (!loaded) return fail(std::move(loaded.error()));
    const Config& config = loaded->second;
    if (auto ready = validate_config(config); !ready) return ready;
    if (probe_local_status(config).online) return fail("Vesk is already running.");

    const fs::path pid_file = pid_file_path();
    const fs::path log = log_path();
    std::error_code error;
    fs::create_directories(log.parent_path(), error);
    if (error) return fail(os_error_message(error));
    UniqueFd output(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!output) return fail(last_os_error());
    UniqueFd errors(::fcntl(output.get(), F_DUPFD_CLOEXEC, 0));
    if (!errors) return fail(last_os_error());

    auto executable = running_executable();
    if (!executable) return fail(std::move(executable.error()));
    auto child = start_process(executable->native(), {"run"}, output.get(), errors.get());
    if (!child) return fail(std::move(child.error()));
    if (auto written = write_pid_file(pid_file, *child); !written) return written;
    return watch_new_node(*child, config.port, log, pid_file, clock);
}

void kill_background() {
    const fs::path proc_root = "/proc";
    const fs::path pid_file = pid_file_path();
    const fs::path executable = running_executable().value_or(fs::path());

    std::vector<pid_t> targets;
    const auto recorded = read_text_file(pid_file);
    const auto recorded_pid = recorded ? parse_process_id(*recorded) : std::nullopt;
    // A stale or foreign pid file must never get an unrelated process signalled.
    if (recorded_pid && is_node_process(proc_root, *recorded_pid, executable))
        targets.push_back(*recorded_pid);
    else
        targets = find_node_processes(proc_root, executable);

    for (pid_t target : targets) {
        if (target != ::getpid()) (void)run_process("kill", {std::to_string(target)});
    }
    std::error_code ignored;
    fs::remove(pid_file, ignored);
}

}  // namespace vesk
