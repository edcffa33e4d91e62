/*
 * Runs the setup command against a test home and checks its exit code, both output streams and the
 * configuration file it leaves. The fixture first puts a fake df in place and writes a
 * configuration with zero quotas, so the sizes offered and the amounts saved are known exactly.
 * Accepted runs are compared with a text built by summary(), refused ones go through
 * expect_refusal(), which also compares the file before and after. Amounts arrive either by
 * --quota or as lines of standard input that answer a prompt. The last test does without the
 * fixture, because it needs a home that has no configuration.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "config/paths.hpp"
#include "support/config_file.hpp"
#include "support/fake_df.hpp"
#include "support/file_contents.hpp"
#include "support/vesk_process.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;

// The 64-bit literal matters: 50 * kGiB and 100 * kGiB do not fit in 32 bits.
constexpr std::uint64_t kGiB = 1ull << 30;
// The fake file system: 100 GiB, of which 50 GiB are free.
constexpr std::uint64_t kAvailableBytes = 50 * kGiB;
const std::string kSaved =
    "✓ Vesk configuration saved. Use 'ostrel-vesk run' or 'ostrel-vesk start'.\n";
// Expected only when setup asks for the amount; a run with --quota goes straight to the summary.
const std::string kFreeSpace = "\nStorage available: 50.0 GiB free of 100.0 GiB total.\n";
// Ends without a newline, and the input is not echoed, so repeated prompts stand directly after
// one another in the expected output.
const std::string kPrompt =
    "How much should this Vesk allocate? (available 50.0 GiB of 100.0 GiB; e.g. 10g): ";
const std::string kSplitElsewhere =
    "✗ Public/private allocation is managed by the Ostrel client. Use only --quota on Vesk.\n";

// The tests compare the whole output with this text, so a change of wording, spacing or order in
// the command has to be made here too. `total` is the amount as displayed, rounded to one decimal,
// not the byte count that is saved.
std::string summary(const std::string& name, const std::string& port, const fs::path& data,
                    const std::string& total) {
    return "\nStorage allocation\n  Node       " + name + "\n  Port       " + port +
           "\n  Data       " + data.string() + "\n  Total      " + total +
           "\n  Split      Managed by Ostrel client after heartbeat\n";
}

class Setup : public ::testing::Test {
  protected:
    // df -k counts in blocks of 1024 bytes, so the sizes are divided by 1024: 104857600 blocks in
    // total and 52428800 free. The three quotas start at zero, so a non-zero amount found later
    // was written by the command under test.
    void SetUp() override {
        install_fake_df(home_, df_output(100 * kGiB / 1024, kAvailableBytes / 1024));
        json::Json config = ready_config(home_, "http://127.0.0.1:9", 49321);
        config["quotaBytes"] = 0;
        config["privateQuotaBytes"] = 0;
        config["publicQuotaBytes"] = 0;
        write_config_file(home_, config);
    }

    // Runs setup expecting a refusal that leaves the configuration file as it was.
    void expect_refusal(const std::vector<std::string>& arguments, const std::string& err,
                        const std::string& input = "") {
        // The raw text is compared rather than the parsed values, so even a rewrite with the same
        // content would fail. `arguments` must not be empty: its last element labels the failures,
        // which tells the cases of one test apart.
        const std::string before = read_file(home_.config_file());
        const CommandResult result = run_vesk(home_, arguments, input);
        EXPECT_EQ(result.exit_code, 1) << arguments.back();
        EXPECT_EQ(result.err, err) << arguments.back();
        EXPECT_EQ(read_file(home_.config_file()), before) << arguments.back();
    }

    // gtest builds a new fixture for each test, so no test sees the configuration or the fake df
    // of another.
    TestHome home_;
};

// 1.5 GiB is 1.5 * 1073741824 = 1610612736 bytes, all of it private and none public. The token is
// checked as well because setup rewrites a file that also holds the session, which has to survive.
// The last check pins how df is called: one option for portable output in 1024-byte blocks, then
// the data directory.
TEST_F(Setup, QuotaOptionAllocatesTheWholeTotalAsPrivate) {
    const CommandResult result = run_vesk(home_, {"setup", "--quota", "1.5GiB"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, summary("Test node", "49321", home_.data_dir(), "1.5 GiB") + kSaved);
    EXPECT_EQ(result.err, "");
    const json::Json saved = read_config_file(home_);
    EXPECT_EQ(saved["quotaBytes"], 1610612736u);
    EXPECT_EQ(saved["privateQuotaBytes"], 1610612736u);
    EXPECT_EQ(saved["publicQuotaBytes"], 0u);
    EXPECT_EQ(saved["token"], "session-token-of-ana");
    EXPECT_EQ(fake_df_arguments(home_), "-Pk\n" + home_.data_dir().string() + "\n");
}

TEST_F(Setup, DataDirOptionIsStoredAndMeasured) {
    // The space in the name shows that the path reaches df as a single argument. Neither level of
    // this path is created by the test, so setup has to make it before df can measure it.
    const fs::path elsewhere = home_.root() / "elsewhere" / "vesk data";
    const CommandResult result =
        run_vesk(home_, {"setup", "--data-dir", elsewhere.string(), "--quota", "2g"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, summary("Test node", "49321", elsewhere, "2.0 GiB") + kSaved);
    EXPECT_EQ(read_config_file(home_)["dataDir"], elsewhere.string());
    EXPECT_EQ(fake_df_arguments(home_), "-Pk\n" + elsewhere.string() + "\n");
    EXPECT_TRUE(fs::is_directory(elsewhere)) << "the directory is made before it is measured";
}

// The limit is inclusive: 50.1GiB is refused and 50GiB accepted. A zero given by option gets the
// same message as an amount that is too large, unlike a zero typed at the prompt, which has a
// warning of its own. A bare B is not a known unit, and a negative number has its own message.
TEST_F(Setup, QuotaThatDoesNotFitOrDoesNotParseIsRefused) {
    const std::string too_large = "✗ Requested quota is larger than available disk space (" +
                                  std::to_string(kAvailableBytes) + " bytes).\n";
    expect_refusal({"setup", "--quota", "0"}, too_large);
    expect_refusal({"setup", "--quota", "50.1GiB"}, too_large);
    expect_refusal({"setup", "--quota", "10B"}, "✗ Storage value is invalid.\n");
    expect_refusal({"setup", "--quota", "-1G"}, "✗ Storage value must be a non-negative number.\n");

    EXPECT_EQ(run_vesk(home_, {"setup", "--quota", "50GiB"}).exit_code, 0)
        << "exactly what is free";
}

TEST_F(Setup, UnknownFreeSpaceRefusesEveryAmount) {
    // Output that holds no sizes counts as 0 bytes available, so setup refuses instead of going
    // ahead without a limit.
    install_fake_df(home_, "df: cannot read the mount table\n");
    expect_refusal({"setup", "--quota", "1"},
                   "✗ Requested quota is larger than available disk space (0 bytes).\n");
    // The answer 1 means 1 GiB, which is more than 0 B, so setup warns and asks again. The input
    // is then used up, and the empty second answer ends the command with the second message.
    expect_refusal({"setup"},
                   "! That is more than the available 0 B. Choose a smaller amount.\n"
                   "✗ Storage value is invalid.\n",
                   "1\n");
}

TEST_F(Setup, NameIsTrimmedAndCutTo80Characters) {
    std::string long_name;
    // Alternates a one-byte and a two-byte character, so characters and bytes give different
    // results: the 80 characters kept are 40 + 40 * 2 = 120 bytes. A cut at 80 bytes would keep
    // far fewer of them.
    for (int i = 0; i < 100; ++i) long_name += i % 2 ? "é" : "n";
    CommandResult result =
        run_vesk(home_, {"setup", "--quota", "1G", "--name", "  " + long_name + " "});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // The padding goes before the cut. In the other order the two leading spaces would use up two
    // of the 80 characters.
    const std::string stored = read_config_file(home_)["deviceName"];
    std::string expected;
    for (int i = 0; i < 80; ++i) expected += i % 2 ? "é" : "n";
    EXPECT_EQ(stored, expected);

    // A name of spaces alone is no error. It is stored empty, and the default is not written by
    // setup itself.
    result = run_vesk(home_, {"setup", "--quota", "1G", "--name", "   "});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(read_config_file(home_)["deviceName"], "");
    // The next load fills in the default name.
    result = run_vesk(home_, {"status"});
    EXPECT_NE(result.out.find("\n  Name       Ostrel Vesk on " + local_hostname() + "\n"),
              std::string::npos)
        << result.out;
}

TEST_F(Setup, PortMustBeBetween1And65535) {
    // Both neighbours of the valid range, a word, a negative number and an empty value share one
    // message, and the configuration stays untouched.
    for (const char* port : {"0", "65536", "abc", "-1", ""})
        expect_refusal({"setup", "--quota", "1G", "--port", port},
                       "✗ --port must be between 1 and 65535.\n");
    const CommandResult result = run_vesk(home_, {"setup", "--quota", "1G", "--port", "8080"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, summary("Test node", "8080", home_.data_dir(), "1.0 GiB") + kSaved);
    EXPECT_EQ(read_config_file(home_)["port"], 8080);
}

// In the third case --public takes the following --quota as its value, so it counts as given. The
// same case has a quota that does not parse, yet the message is about the split: that check comes
// before the amount is read. Input is supplied so that a prompt shown by mistake would find an
// answer.
TEST_F(Setup, PublicOrPrivateAmountsAreRefusedBeforeAnyPrompt) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"setup", "--private", "5G"},
          {"setup", "--public", "1G"},
          {"setup", "--quota", "not a size", "--public", "--quota"}}) {
        const CommandResult result = run_vesk(home_, arguments, "1\n");
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "") << "no prompt was shown";
        EXPECT_EQ(result.err, kSplitElsewhere);
    }
    // A flag given last has no value and counts as absent.
    const CommandResult result = run_vesk(home_, {"setup", "--quota", "1G", "--private"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(read_config_file(home_)["quotaBytes"], kGiB);
}

TEST_F(Setup, InteractiveAllocation) {
    struct Case {
        std::string input;
        std::uint64_t bytes;
        std::string total;
    };
    // A number without a unit means GiB. GB is decimal: 20000000000 / 1073741824 is about 18.63,
    // shown as 18.6 GiB. Units are read in any case and spaces around the answer are ignored. The
    // last answer has no newline, so a final line cut off by the end of input still counts. The
    // cases run in one home, each replacing the amount of the one before.
    const Case accepted[] = {
        {"20\n", 20 * kGiB, "20.0 GiB"},
        {" 20 GB \n", 20000000000u, "18.6 GiB"},
        {"1.5\n", 1610612736u, "1.5 GiB"},
        {"512 mib", 512u << 20, "512.0 MiB"},
    };
    for (const Case& c : accepted) {
        const CommandResult result = run_vesk(home_, {"setup"}, c.input);
        ASSERT_EQ(result.exit_code, 0) << c.input << result.err;
        EXPECT_EQ(result.out, kFreeSpace + kPrompt +
                                  summary("Test node", "49321", home_.data_dir(), c.total) +
                                  kSaved);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_config_file(home_)["quotaBytes"], c.bytes) << c.input;
    }
}

TEST_F(Setup, InteractiveAllocationWarnsAndAsksAgain) {
    // Zero and 300 GiB each bring a warning and another prompt, and 5 is accepted. Warnings go to
    // the error stream and prompts to the output, so the two are compared apart; the free space is
    // printed once, before the first prompt.
    const CommandResult result = run_vesk(home_, {"setup"}, "0\n300\n5\n");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, kFreeSpace + kPrompt + kPrompt + kPrompt +
                              summary("Test node", "49321", home_.data_dir(), "5.0 GiB") + kSaved);
    EXPECT_EQ(result.err,
              "! Allocated storage must be greater than zero.\n"
              "! That is more than the available 50.0 GiB. Choose a smaller amount.\n");
    EXPECT_EQ(read_config_file(home_)["quotaBytes"], 5 * kGiB);
}

// Only a number that is zero or too large leads to another prompt. The case "0\n" shows both: its
// zero is warned about, then the missing second answer ends the command.
TEST_F(Setup, InteractiveAllocationEndsOnAnAnswerThatDoesNotParse) {
    // The end of input is an empty answer: the command ends instead of asking forever.
    const std::pair<std::string, std::string> cases[] = {
        {".\n", "✗ Storage value is invalid.\n"},
        {"", "✗ Storage value is invalid.\n"},
        {"0\n", "! Allocated storage must be greater than zero.\n✗ Storage value is invalid.\n"},
        {"ten\n", "✗ Storage value is invalid.\n"},
        {"-3\n", "✗ Storage value must be a non-negative number.\n"},
    };
    for (const auto& [input, err] : cases) expect_refusal({"setup"}, err, input);
}

TEST(SetupWithoutConfiguration, AsksForALoginAndWritesNothing) {
    TestHome home;
    const CommandResult result = run_vesk(home, {"setup", "--quota", "1G"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "✗ Run 'ostrel-vesk login' before setup.\n");
    // The refusal has to come before anything is saved, or a configuration without a session would
    // be left behind.
    EXPECT_FALSE(fs::exists(home.config_file()));

    // Logging out without a session is a success, and it must not create the file either.
    const CommandResult logout = run_vesk(home, {"logout"});
    EXPECT_EQ(logout.exit_code, 0);
    EXPECT_EQ(logout.out, "✓ No local Vesk session was found.\n");
    EXPECT_EQ(logout.err, "");
    EXPECT_FALSE(fs::exists(home.config_file()));
}

}  // namespace
}  // namespace vesk::testing
