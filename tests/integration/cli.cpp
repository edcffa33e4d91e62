/*
 * Runs the built binary as a child process and checks its command line from outside: exit codes,
 * the text on each output stream, and colour. Each test creates its own TestHome, and several use
 * write_config to put a configuration there before the next run. Most cases go through run_vesk,
 * which hands back the captured streams and exit code. The last test needs run_on_terminal
 * instead, because colour depends on standard output being a terminal. Fixed wording is compared
 * in full; longer or wrapped messages are searched for a fragment.
 */
#include <fstream>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/vesk_process.hpp"

namespace vesk::testing {
namespace {

// Compared byte for byte together with kUsage, so spacing counts. The version number appears here
// and again in VersionInEveryForm, and the two have to change together.
const std::string kBanner =
    "\n"
    "  ╭────────────────────────────────────────────╮\n"
    "  │  Ostrel Vesk · Linux · 0.2.6           │\n"
    "  │  local-first storage host                 │\n"
    "  ╰────────────────────────────────────────────╯\n"
    "\n";

const std::string kUsage =
    "USAGE\n"
    "  ostrel-vesk <command> [options]\n"
    "\n"
    "SETUP\n"
    "  login                  Sign in and save a protected local session\n"
    "  logout                 Remove the local session and keep stored payloads\n"
    "  setup                  Allocate total storage; client manages the split\n"
    "\n"
    "RUNNING\n"
    "  run                    Run directly in this terminal\n"
    "  start                  Run in the background (systemd user service when available)\n"
    "  stop | restart         Stop or restart the background node\n"
    "  status [--json]         Show local status and storage usage\n"
    "  install-service         Install the user-level systemd unit\n"
    "  uninstall-service      Remove the user-level systemd unit\n"
    "\n"
    "MAINTENANCE\n"
    "  update                  Check for a SHA-256 verified release\n"
    "  update --apply          Download, verify and atomically install an update\n"
    "\n"
    "INFO\n"
    "  version                Print the node version\n"
    "\n"
    "Examples:\n"
    "  ostrel-vesk login\n"
    "  ostrel-vesk setup --quota 30GiB\n"
    "  ostrel-vesk start\n";

TEST(CommandLine, HelpInEveryFormPrintsBannerAndUsage) {
    TestHome home;
    // Only the first element names its type: the element type of the braced list is deduced from
    // it, and the bare braces after it cannot supply one. The empty vector stands for a call
    // without arguments, and the last entry shows that a word after "help" changes nothing.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"help"}, {"--help"}, {"-h"}, {"help", "extra"}}) {
        const CommandResult result = run_vesk(home, arguments);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, kBanner + kUsage);
        EXPECT_EQ(result.err, "");
    }
}

TEST(CommandLine, VersionInEveryForm) {
    TestHome home;
    for (const char* word : {"version", "--version", "-V"}) {
        const CommandResult result = run_vesk(home, {word});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, "ostrel-vesk 0.2.6\n");
        EXPECT_EQ(result.err, "");
    }
}

TEST(CommandLine, UnknownCommandsFailWithoutUsage) {
    TestHome home;
    // Command words are case-sensitive, so "HELP" is unknown. An empty word is also an unknown
    // command, unlike no word at all, which prints the help.
    const std::pair<std::string, std::string> cases[] = {
        {"foo", "✗ Unknown command 'foo'. Run 'ostrel-vesk help'.\n"},
        {"HELP", "✗ Unknown command 'HELP'. Run 'ostrel-vesk help'.\n"},
        {"", "✗ Unknown command ''. Run 'ostrel-vesk help'.\n"},
    };
    for (const auto& [word, message] : cases) {
        const CommandResult result = run_vesk(home, {word});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, message);
    }
}

void write_config(const TestHome& home, const std::string& text) {
    // An output stream creates the file but not its directories, and it would fail silently
    // without them. Opening truncates, so a later call replaces the earlier configuration. The
    // temporary stream closes at the end of its statement, so the text is on file before the next
    // child starts.
    std::filesystem::create_directories(home.config_file().parent_path());
    std::ofstream(home.config_file()) << text;
}

// Has a token and a user but neither quota field, so "run" gets past the session check and stops
// at the storage check.
const char* kSignedInWithoutQuota = R"({
  "apiOrigin": "http://127.0.0.1:9",
  "token": "token",
  "user": {"createdAt": 1, "id": "u", "role": "user", "username": "ana"}
})";

// The refusals are met in order: no configuration, then no session, then no storage quota. Each
// file written here gets one check further than the one before.
TEST(CommandLine, RunRefusesWhatIsNotReady) {
    TestHome home;
    CommandResult result = run_vesk(home, {"run"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "") << "no banner before a refusal";
    EXPECT_EQ(result.err, "✗ Vesk is not configured. Run login and setup first.\n");

    write_config(home, R"({"apiOrigin": ""})");
    result = run_vesk(home, {"run"});
    EXPECT_EQ(result.err, "✗ Vesk session is missing. Run 'ostrel-vesk login'.\n");

    write_config(home, kSignedInWithoutQuota);
    result = run_vesk(home, {"run"});
    EXPECT_EQ(result.err,
              "✗ Vesk storage is not configured. Run 'ostrel-vesk setup --quota 10GiB'.\n");

    // 65536 is one above the largest 16-bit value, 65535. This configuration has no token either,
    // yet the number is what gets reported, so the file's values are checked before the session
    // is.
    write_config(home, R"({"apiOrigin": "x", "port": 65536})");
    result = run_vesk(home, {"run"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("invalid value: integer `65536`, expected u16"), std::string::npos);
}

TEST(CommandLine, RunPortOptionParsing) {
    TestHome home;
    // Both quota fields are present here, so none of the refusals in the previous test can explain
    // a failure; what is left is the port value.
    write_config(home, R"({
  "apiOrigin": "http://127.0.0.1:9",
  "token": "token",
  "user": {"createdAt": 1, "id": "u", "role": "user", "username": "ana"},
  "quotaBytes": 10, "privateQuotaBytes": 10
})");
    const std::pair<std::string, std::string> cases[] = {
        {"", "cannot parse integer from empty string"},
        {"+", "invalid digit found in string"},
        {"-1", "invalid digit found in string"},
        {"8o", "invalid digit found in string"},
        {"65536", "number too large to fit in target type"},
    };
    for (const auto& [value, message] : cases) {
        const CommandResult result = run_vesk(home, {"run", "--port", value});
        EXPECT_EQ(result.exit_code, 1) << value;
        EXPECT_EQ(result.out, "") << value;
        EXPECT_EQ(result.err, "✗ " + message + "\n") << value;
    }
}

TEST(CommandLine, BrokenConfigurationFailsEveryReader) {
    TestHome home;
    // Repeats one key with two different values. A parser that kept either value would accept this
    // text, so the test pins that each of these commands rejects it.
    write_config(home, R"({"apiOrigin": "a", "apiOrigin": "b"})");
    for (const char* command : {"run", "status", "logout", "setup"}) {
        const CommandResult result = run_vesk(home, {command});
        EXPECT_EQ(result.exit_code, 1) << command;
        EXPECT_NE(result.err.find("duplicate field `apiOrigin`"), std::string::npos) << command << result.err;
    }
}

TEST(CommandLine, RedirectedOutputHasNoEscapeSequences) {
    TestHome home;
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"help"}, {"nope"}, {"run"}, {"logout"}}) {
        const CommandResult result = run_vesk(home, arguments);
        EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
        EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
    }
}

// Runs the binary with standard output on a pseudo-terminal and standard error on a pipe.
std::pair<std::string, std::string> run_on_terminal(const std::vector<std::string>& arguments) {
    int error_pipe[2];
    EXPECT_EQ(pipe(error_pipe), 0);
    int terminal = -1;
    // The child starts with all three standard streams on the new terminal; the parent gets the
    // controlling end in `terminal`.
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // Moves standard error off the terminal again, so the parent can tell the two streams
        // apart.
        dup2(error_pipe[1], STDERR_FILENO);
        std::vector<char*> argv = {const_cast<char*>(VESK_BINARY)};
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(VESK_BINARY, argv.data());
        // Reached only when execv fails. _exit ends the forked copy of the test process without
        // running its exit handlers or flushing its copied output buffers.
        _exit(127);
    }
    // The parent's copy of the write end has to go, or the loop reading the pipe would never see
    // the end of the data after the child exits.
    close(error_pipe[1]);
    std::string out, err;
    char buffer[4096];
    // On Linux, reading a terminal whose other side has closed fails with an error rather than
    // returning 0, so the loop ends on both.
    for (ssize_t got; (got = read(terminal, buffer, sizeof buffer)) > 0;) out.append(buffer, got);
    for (ssize_t got; (got = read(error_pipe[0], buffer, sizeof buffer)) > 0;) err.append(buffer, got);
    waitpid(pid, nullptr, 0);
    close(terminal);
    close(error_pipe[0]);
    return {out, err};
}

TEST(CommandLine, ColoursOnlyWhenStandardOutputIsATerminal) {
    auto [out, err] = run_on_terminal({"help"});
    // A terminal normally turns each newline into a carriage return and a newline, so these checks
    // look for pieces within one line rather than the whole text.
    EXPECT_NE(out.find("\x1b[38;5;116m  ╭"), std::string::npos);
    EXPECT_NE(out.find("\x1b[38;5;116mUSAGE\x1b[0m"), std::string::npos);
    EXPECT_NE(out.find("\x1b[2mExamples:\x1b[0m"), std::string::npos);

    // Standard error follows the terminal test of standard output, even when it is a pipe.
    std::tie(out, err) = run_on_terminal({"nope"});
    EXPECT_EQ(err, "\x1b[38;5;203m✗\x1b[0m Unknown command 'nope'. Run 'ostrel-vesk help'.\n");
}

}  // namespace
}  // namespace vesk::testing
