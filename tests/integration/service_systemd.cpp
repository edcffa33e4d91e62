// The service commands against a fake `systemctl` first on PATH (this machine has no user
// manager), and the unit they write checked by systemd's own reader.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/config_file.hpp"
#include "support/fake_systemctl.hpp"
#include "support/file_contents.hpp"
#include "support/vesk_process.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;

std::string unit_for(const std::string& exec_start, const std::string& environment_line = "") {
    return "[Unit]\nDescription=Ostrel Vesk (headless Linux host)\nAfter=network-online.target\n"
           "Wants=network-online.target\n\n[Service]\nType=simple\n" +
           environment_line + "ExecStart=" + exec_start +
           " run\nRestart=on-failure\nRestartSec=5\nNoNewPrivileges=true\nPrivateTmp=true\n\n"
           "[Install]\nWantedBy=default.target\n";
}

class WithSystemd : public ::testing::Test {
  protected:
    void SetUp() override {
        install_fake_systemctl(home_);
        write_config_file(home_, ready_config(home_, "http://127.0.0.1:9", free_port()));
    }

    fs::path unit_file() const { return home_.root() / ".config/systemd/user/ostrel-vesk.service"; }

    TestHome home_;
    const std::string binary_ = fs::canonical(VESK_BINARY).string();
};

TEST_F(WithSystemd, InstallServiceWritesTheUnitAndReloads) {
    const CommandResult installed = run_vesk(home_, {"install-service"});
    EXPECT_EQ(installed.exit_code, 0) << installed.err;
    EXPECT_EQ(installed.out, "✓ Installed " + unit_file().string() + "\n");
    EXPECT_EQ(read_file(unit_file()), unit_for("'" + binary_ + "'"));
    EXPECT_EQ(systemctl_calls(home_), std::vector<std::string>{"--user daemon-reload"});

    home_.environment["OSTREL_VESK_CONFIG"] = home_.config_file().string();
    ASSERT_EQ(run_vesk(home_, {"install-service"}).exit_code, 0);
    EXPECT_EQ(read_file(unit_file()),
              unit_for("'" + binary_ + "'", "Environment=\"OSTREL_VESK_CONFIG=" +
                                                home_.config_file().string() + "\"\n"));
}

TEST_F(WithSystemd, StartInstallsAndEnablesTheUnit) {
    const CommandResult started = run_vesk(home_, {"start"});
    EXPECT_EQ(started.exit_code, 0) << started.err;
    EXPECT_EQ(started.out,
              "✓ Installed " + unit_file().string() + "\n✓ Vesk started in the background.\n");
    EXPECT_EQ(systemctl_calls(home_),
              (std::vector<std::string>{"--user show-environment", "--user daemon-reload",
                                        "--user enable --now ostrel-vesk.service"}));
    EXPECT_FALSE(fs::exists(home_.runtime_dir() / "ostrel-vesk.pid"));
}

TEST_F(WithSystemd, SystemctlErrorOutputBecomesTheErrorLine) {
    fail_systemctl_verb(home_, "enable",
                        "Failed to enable unit: Unit file ostrel-vesk.service does not exist.\n");
    const CommandResult started = run_vesk(home_, {"start"});
    EXPECT_EQ(started.exit_code, 1);
    EXPECT_EQ(started.err,
              "✗ Failed to enable unit: Unit file ostrel-vesk.service does not exist.\n");
}

TEST_F(WithSystemd, StopDisablesAndRestartRestarts) {
    const CommandResult stopped = run_vesk(home_, {"stop"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "✓ Vesk stopped.\n");
    const CommandResult restarted = run_vesk(home_, {"restart"});
    EXPECT_EQ(restarted.exit_code, 0) << restarted.err;
    EXPECT_EQ(restarted.out, "✓ Vesk restarted.\n");
    EXPECT_EQ(systemctl_calls(home_),
              (std::vector<std::string>{
                  "--user show-environment", "--user disable --now ostrel-vesk.service",
                  "--user show-environment", "--user restart ostrel-vesk.service"}));
}

TEST_F(WithSystemd, UninstallRemovesTheUnitAndSucceedsTwice) {
    ASSERT_EQ(run_vesk(home_, {"install-service"}).exit_code, 0);
    ASSERT_TRUE(fs::exists(unit_file()));
    for (int round = 0; round < 2; ++round) {
        const CommandResult removed = run_vesk(home_, {"uninstall-service"});
        EXPECT_EQ(removed.exit_code, 0) << removed.err;
        EXPECT_EQ(removed.out, "✓ Removed the Ostrel Vesk user service.\n");
        EXPECT_FALSE(fs::exists(unit_file()));
    }
    const auto calls = systemctl_calls(home_);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{"--user disable --now ostrel-vesk.service",
                                        "--user daemon-reload"}));
}

// systemd refuses to load a unit whose program path holds a single quote or a backslash, however
// they are escaped: the command must say so instead of reporting an installed service.
TEST_F(WithSystemd, ProgramPathWithAQuoteOrABackslashIsRefused) {
    for (const std::string directory : {"it's mine", "back\\slash"}) {
        const fs::path program = home_.root() / directory / "ostrel-vesk";
        fs::create_directories(program.parent_path());
        // A link runs under its own path as a copy does, without copying the whole program.
        std::error_code not_linked;
        fs::create_hard_link(VESK_BINARY, program, not_linked);
        if (not_linked) fs::copy_file(VESK_BINARY, program);
        ChildProcess copy(program.string(), {"install-service"}, home_.environment);
        EXPECT_EQ(copy.wait(std::chrono::seconds(20)), 1) << directory;
        EXPECT_EQ(copy.collected_errors(),
                  "✗ The path of ostrel-vesk contains a single quote or a backslash, which a "
                  "systemd unit cannot hold. Move the program to a plain path and try again.\n")
            << directory;
        EXPECT_FALSE(fs::exists(unit_file())) << directory;
    }
    EXPECT_TRUE(systemctl_calls(home_).empty());
}

// systemd reads escapes and "%" specifiers even inside quotes: a unit that does not escape them
// names another program (systemd-analyze then reports it missing) or another configuration.
// systemd refuses quotes and backslashes in the program's own path whatever the escaping, so
// those are tried in the configuration path only.
TEST_F(WithSystemd, SystemdAcceptsTheUnitForAwkwardPaths) {
    if (!run_process("systemd-analyze", {"--version"}))
        GTEST_SKIP() << "systemd-analyze is not installed (scripts/install-deps adds it)";
    const fs::path odd = home_.root() / "100% my %h dir";
    fs::create_directories(odd);
    fs::copy_file(VESK_BINARY, odd / "ostrel-vesk");
    fs::permissions(odd / "ostrel-vesk", fs::perms::owner_all);
    home_.environment["OSTREL_VESK_CONFIG"] = home_.root().string() + "/it's %i \\n \"q\".json";

    // Run from the copy, so that ExecStart names the awkward path.
    ChildProcess copy((odd / "ostrel-vesk").string(), {"install-service"}, home_.environment);
    ASSERT_EQ(copy.wait(std::chrono::seconds(20)), 0) << copy.collected_errors();
    EXPECT_EQ(read_file(unit_file()),
              unit_for("'" + home_.root().string() + "/100%% my %%h dir/ostrel-vesk'",
                       "Environment=\"OSTREL_VESK_CONFIG=" + home_.root().string() +
                           "/it's %%i \\\\n \\\"q\\\".json\"\n"));

    ProcessOptions collect;
    collect.errors = ProcessOptions::ErrorStream::Capture;
    auto verified = run_process("systemd-analyze", {"verify", unit_file().string()}, collect);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->exit_status, 0) << verified->output << verified->errors;
    EXPECT_EQ(verified->errors.find("ostrel-vesk.service"), std::string::npos) << verified->errors;
}

}  // namespace
}  // namespace vesk::testing
