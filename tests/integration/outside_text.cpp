// Text from outside (a coordinator's refusal, names in the configuration file) printed by the real
// binary: control characters come out as escapes, never raw, so an answer cannot drive the user's
// terminal; and a NUL byte makes a configuration file unreadable instead of ending it early.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/config_file.hpp"
#include "support/dev_coordinator.hpp"
#include "support/vesk_process.hpp"

namespace vesk::testing {
namespace {

bool has_control_character(const std::string& text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7f) return true;
    }
    return false;
}

void write_raw_config(const TestHome& home, const std::string& bytes) {
    std::filesystem::create_directories(home.config_file().parent_path());
    std::ofstream(home.config_file(), std::ios::binary) << bytes;
}

TEST(OutsideText, ACoordinatorRefusalCannotSendEscapeSequences) {
    DevCoordinator coordinator;
    TestHome home;
    write_config_file(home, ready_config(home, coordinator.origin(), 49321));
    ScriptedReply refusal;
    refusal.path = "/api/auth/desktop/login";
    refusal.status = 403;
    refusal.body =
        json::Json{{"error", "Denied\x1b]0;owned\x07\x1b[2J\n\xe2\x9c\x93 Signed in.\xc2\x9b"}};
    coordinator.script(refusal);

    const CommandResult login =
        run_vesk(home, {"login", "--username", "demo", "--password", "pass word"}, "",
                 std::chrono::seconds(60));
    EXPECT_EQ(login.exit_code, 1);
    EXPECT_EQ(login.err, "✗ Denied\\u{1b}]0;owned\\u{07}\\u{1b}[2J\\u{0a}✓ Signed in.\\u{9b}\n");
    EXPECT_FALSE(has_control_character(login.err));
}

TEST(OutsideText, ADuplicatedKeyIsNamedWithoutItsControlCharacters) {
    TestHome home;
    write_raw_config(home,
                     "{\"apiOrigin\":\"http://127.0.0.1:9\",\"\\u001b[31m\":1,\"\\u001b[31m\":2}");
    const CommandResult status = run_vesk(home, {"status"});
    EXPECT_EQ(status.exit_code, 1);
    EXPECT_EQ(status.err, "✗ duplicate field `\\u{1b}[31m` at line 1 column 61\n");
}

TEST(OutsideText, ANulByteMakesTheConfigurationInvalid) {
    TestHome home;
    const std::string config = ready_config(home, "http://127.0.0.1:9", 49321).dump();
    write_raw_config(home, config + std::string(1, '\0') + "{\"anything\": at all");
    const CommandResult status = run_vesk(home, {"status"});
    EXPECT_EQ(status.exit_code, 1);
    EXPECT_EQ(status.err, "✗ NUL byte in the text at line 1 column " +
                              std::to_string(config.size() + 1) + "\n");
}

}  // namespace
}  // namespace vesk::testing
