/*
 * Turns the first command-line word into a function call and the returned `Status` into an exit
 * code. `dispatch` looks the word up in one static table and passes the remaining arguments on;
 * commands report failure by value, and it is logged in one place.
 */
#include "app/commands.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <span>

#include "app/run_command.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "platform/log.hpp"
#include "platform/version.hpp"
#include "service/service_commands.hpp"
#include "update/update_command.hpp"

namespace vesk {

namespace {

using Command = std::function<Status(const Arguments&)>;

Status print_help(const Arguments&) {
    console::print_banner();
    console::print_usage();
    return {};
}

Status print_version(const Arguments&) {
    // `kVersion` is printed by length, not up to a terminator; the precision of `%.*s` must be an
    // `int`, hence the cast.
    std::printf("ostrel-vesk %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return {};
}

struct CommandEntry {
    std::string_view word;
    Command command;
};

// Built on first use and kept until exit, so the returned reference stays valid. Aliases are rows
// of their own, and a word must match exactly.
const std::vector<CommandEntry>& command_table() {
    static const std::vector<CommandEntry> table = {
        {"help", print_help},
        {"--help", print_help},
        {"-h", print_help},
        {"version", print_version},
        {"--version", print_version},
        {"-V", print_version},
        {"login", login_command},
        {"logout", logout_command},
        {"setup", setup_command},
        {"run", run_command},
        {"start", start_command},
        {"stop", stop_command},
        {"restart", restart_command},
        {"status", status_command},
        {"install-service", install_service_command},
        {"uninstall-service", uninstall_service_command},
        {"update", update_command},
    };
    return table;
}

}  // namespace

int dispatch(const Arguments& arguments) {
    Status outcome;
    // No command at all counts as a request for help and exits with 0; an unknown word exits with
    // 1.
    if (arguments.empty()) {
        outcome = print_help(arguments);
    } else {
        const std::string& word = arguments.front();
        // `setup --quota 30GiB` leaves `--quota` and `30GiB` here. Skipping one element is valid
        // because the list is not empty in this branch.
        const Arguments options(arguments.begin() + 1, arguments.end());
        const auto& table = command_table();
        auto entry = std::ranges::find(table, std::string_view(word), &CommandEntry::word);
        outcome = entry == table.end()
                      ? fail("Unknown command '" + word + "'. Run 'ostrel-vesk help'.")
                      : entry->command(options);
    }
    if (outcome) return 0;
    log::error(outcome.error());
    return 1;
}

}  // namespace vesk
