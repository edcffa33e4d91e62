/*
 * Runs the login command and the commands that depend on it, and judges them by exit code, exact
 * output and the configuration file left behind. The fixture gives each test a fresh home with a
 * signed-out configuration that points at a local coordinator. The tests then go through the
 * sign-in paths: options, piped prompts and a real terminal. The first test is one chain in which
 * later commands rely on the state earlier ones saved, so its steps cannot be reordered.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/config_file.hpp"
#include "support/dev_coordinator.hpp"
#include "support/file_contents.hpp"
#include "support/terminal_session.hpp"
#include "support/vesk_process.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Compared with the whole standard output, so the mark and the final newline count. The terminal
// test searches for the sentence alone.
const std::string kSignedIn = "✓ Signed in. The session was stored with owner-only permissions.\n";
const std::string kLoggedOut = "✓ Local Vesk session removed. Stored payloads were kept.\n";

// Every sign-in derives a key of 600000 rounds on both sides, so each test signs in sparingly.
class Login : public ::testing::Test {
  protected:
    void SetUp() override {
        signed_out_ = ready_config(home_, coordinator_.origin(), 49321);
        // Null token and user mean signed out. The node id gets a recognisable value so that login
        // keeping it and logout clearing it can be told apart.
        signed_out_["token"] = nullptr;
        signed_out_["user"] = nullptr;
        signed_out_["nodeId"] = "node-7";
        write_config_file(home_, signed_out_);
    }

    // The password has inner spaces, so a prompt that loses them cannot sign in.
    DevCoordinator coordinator_{{{"demo", "pass word"}}};
    TestHome home_;
    // What SetUp wrote, kept so that quotas can be compared after later commands.
    json::Json signed_out_;
};

TEST_F(Login, SessionLifecycleFromOptionsToPromptsKeepsQuotaAndPayloads) {
    CommandResult result =
        run_vesk(home_, {"login", "--username", "demo", "--password", "pass word"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, kSignedIn);
    EXPECT_EQ(result.err, "");
    json::Json saved = read_config_file(home_);
    EXPECT_EQ(saved["user"]["username"], "demo");
    // Asserted first, because get<std::string>() throws on a null token.
    ASSERT_TRUE(saved["token"].is_string());
    EXPECT_FALSE(saved["token"].get<std::string>().empty());
    EXPECT_EQ(saved["nodeId"], "node-7") << "signing in leaves the node id alone";
    EXPECT_EQ(saved["quotaBytes"], signed_out_["quotaBytes"]);
    // The mask drops file type and unknown bits, so the mode must be exactly 0600.
    EXPECT_EQ(fs::status(home_.config_file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(coordinator_.requests("/api/auth/desktop/login").size(), 1u);

    const fs::path payload = home_.data_dir() / "private/files/kept.data";
    fs::create_directories(payload.parent_path());
    std::ofstream(payload) << "payload";
    // The second round logs out with no session left and must succeed with the same text.
    for (int round = 0; round < 2; ++round) {
        result = run_vesk(home_, {"logout"});
        EXPECT_EQ(result.exit_code, 0) << round;
        EXPECT_EQ(result.out, kLoggedOut) << round;
        EXPECT_EQ(result.err, "") << round;
    }
    saved = read_config_file(home_);
    EXPECT_TRUE(saved["token"].is_null());
    EXPECT_TRUE(saved["user"].is_null());
    EXPECT_TRUE(saved["nodeId"].is_null());
    EXPECT_EQ(saved["quotaBytes"], signed_out_["quotaBytes"]);
    EXPECT_EQ(saved["privateQuotaBytes"], signed_out_["privateQuotaBytes"]);
    EXPECT_EQ(read_file(payload), "payload");
    EXPECT_EQ(coordinator_.requests().size(), 1u) << "logging out does not call the coordinator";

    result = run_vesk(home_, {"setup", "--quota", "1GiB"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "✗ Run 'ostrel-vesk login' before setup.\n");

    // Without a terminal the password prompt reads a plain, trimmed line.
    result = run_vesk(home_, {"login"}, "  demo \n  pass word  \n");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // Piped input is not echoed, so both prompts and the result share one line. Trimming removes
    // the outer spaces and leaves "pass word", the account's password.
    EXPECT_EQ(result.out, "Username: Password: " + kSignedIn);
    saved = read_config_file(home_);
    EXPECT_EQ(saved["user"]["username"], "demo");

    // The quota survived the logout, so the login alone made the node ready: run gets past its
    // readiness checks and stops only at the port given to it.
    result = run_vesk(home_, {"run", "--port", "0"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "✗ Vesk port is invalid.\n");
}

TEST_F(Login, RefusalsReachTheUserUnchangedAndSaveNothing) {
    ScriptedReply locked;
    locked.path = "/api/auth/desktop/login";
    locked.status = 423;
    locked.body = json::Json{{"error", "This account is locked for 5 minutes."}};
    locked.once = true;
    struct Case {
        std::vector<std::string> arguments;
        std::string input;
        bool script_lock;
        std::string out;
        std::string err;
    };
    // With empty input both prompts still appear, so the missing username is reported after the
    // password was asked for. "short" and "12345" have five characters, one below the minimum.
    const Case cases[] = {
        {{"login", "--username", "   ", "--password", "pass word"},
         "",
         false,
         "",
         "✗ Username is required.\n"},
        {{"login", "--username", "demo", "--password", "short"},
         "",
         false,
         "",
         "✗ Password must be 6–128 characters.\n"},
        {{"login"}, "", false, "Username: Password: ", "✗ Username is required.\n"},
        {{"login", "--username", "demo"},
         "12345\n",
         false,
         "Password: ",
         "✗ Password must be 6–128 characters.\n"},
        {{"login", "--username", "demo", "--password", "pass word"},
         "",
         true,
         "",
         "✗ This account is locked for 5 minutes.\n"},
    };
    // Compared as raw bytes, so even a reordered key would fail the case.
    const std::string before = read_file(home_.config_file());
    for (const Case& c : cases) {
        if (c.script_lock) coordinator_.script(locked);
        const CommandResult result = run_vesk(home_, c.arguments, c.input);
        EXPECT_EQ(result.exit_code, 1) << c.err;
        EXPECT_EQ(result.out, c.out) << c.err;
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(read_file(home_.config_file()), before) << c.err;
    }
}

TEST_F(Login, PasswordTypedAtATerminalIsNotEchoedAndKeepsItsSpaces) {
    // The outer spaces belong to this password, so trimming it as the piped prompt does would make
    // the sign-in fail.
    coordinator_.add_account("spacey", "  pass word  ");
    TerminalSession terminal(home_, {"login", "--username", "spacey"});
    ASSERT_TRUE(terminal.wait_for_output("Password: ", 10s)) << terminal.output();
    // The prompt alone does not prove that echo is off. Typing too early would show the password
    // and fail the search below.
    ASSERT_TRUE(terminal.wait_for_echo(false, 10s)) << "echo was never switched off";
    terminal.type("  pass word  \r");
    EXPECT_EQ(terminal.wait(60s), 0) << terminal.output();

    const std::string& shown = terminal.output();
    // The search is case-sensitive, so the prompt's own "Password" does not match.
    EXPECT_EQ(shown.find("pass"), std::string::npos) << shown;
    // rfind from position 0 can match only at the start, which makes this a prefix test. The
    // terminal turns the newline into \r\n.
    EXPECT_EQ(shown.rfind("Password: \r\n", 0), 0u)
        << "a newline follows the hidden input: " << shown;
    EXPECT_NE(shown.find("Signed in. The session was stored with owner-only permissions."),
              std::string::npos)
        << shown;
    EXPECT_TRUE(terminal.echo_is_on()) << "echo is switched back on";
    EXPECT_EQ(read_config_file(home_)["user"]["username"], "spacey");
}

}  // namespace
}  // namespace vesk::testing
