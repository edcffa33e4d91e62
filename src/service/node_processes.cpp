/*
 * Recognises this user's running nodes in a process table laid out like /proc.
 * `find_node_processes` walks the entries, drops the names that `parse_process_id` does not
 * accept, and puts the rest to `is_node_process`, which compares the command line before it looks
 * at the owner.
 */
#include "service/node_processes.hpp"

#include <charconv>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/read_text_file.hpp"
#include "platform/text.hpp"

namespace fs = std::filesystem;

namespace vesk {

namespace {

// Signalling another user's node would be wrong even where permitted (as root): each user
// stops their own.
bool owned_by_this_user(const fs::path& process_directory) {
    struct stat info {};
    return ::stat(process_directory.c_str(), &info) == 0 && info.st_uid == ::geteuid();
}

}  // namespace

std::optional<pid_t> parse_process_id(std::string_view text) {
    text = trim(text);
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // The whole text must be the number: "12a" stops at the "a" and is refused, as is a value too
    // large for `pid_t`. Zero and negatives are refused because `kill` takes them for process
    // groups.
    if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return pid;
}

bool is_node_process(const fs::path& proc_root, pid_t pid, const fs::path& executable) {
    const fs::path directory = proc_root / std::to_string(pid);
    const auto command_line = read_text_file(directory / "cmdline");
    if (!command_line) return false;
    const std::string_view text = *command_line;
    // Arguments in cmdline end in a zero byte: "/usr/bin/ostrel-vesk", zero, "run", zero. Kernel
    // threads have an empty one and fail here.
    const std::size_t first_end = text.find('\0');
    if (first_end == std::string_view::npos) return false;
    const std::string_view program = text.substr(0, first_end);
    const std::string_view rest = text.substr(first_end + 1);
    // Only the first argument counts, so a node started with further options still matches, while
    // a running "ostrel-vesk stop" does not.
    if (rest.substr(0, rest.find('\0')) != "run") return false;
    const bool named_as_node =
        fs::path(program).filename() == "ostrel-vesk" || fs::path(program) == executable;
    return named_as_node && owned_by_this_user(directory);
}

std::vector<pid_t> find_node_processes(const fs::path& proc_root, const fs::path& executable) {
    std::vector<pid_t> nodes;
    std::error_code error;
    // Processes come and go during the walk; an entry that vanished simply fails the test.
    for (fs::directory_iterator entry(proc_root, error), end; !error && entry != end;
         entry.increment(error)) {
        const auto pid = parse_process_id(entry->path().filename().native());
        if (pid && is_node_process(proc_root, *pid, executable)) nodes.push_back(*pid);
    }
    return nodes;
}

}  // namespace vesk
