// start, stop and restart without systemd: a real node in the background, found again through
// its pid file or the process table.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/config_file.hpp"
#include "support/fake_systemctl.hpp"
#include "support/file_contents.hpp"
#include "support/http_exchange.hpp"
#include "support/loopback.hpp"
#include "support/vesk_process.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Alive and not a zombie. Background nodes outlive the command that started them, so they may
// end up as this process's children (it is the reaper of its PID namespace): reap them here.
bool running(pid_t pid) {
    ::waitpid(pid, nullptr, WNOHANG);
    // The text also comes back without a state letter when the process has gone, which the next
    // lines treat as not running.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name inside the parentheses may itself hold spaces and parentheses, so the last
    // ") " marks its end. In "42 (a) b) S 1" that is index 8, and the state letter S stands at
    // index 10.
    const auto state = stat.rfind(") ");
    // The npos test has to come first: npos + 2 wraps round to 1, which is out of range for an
    // empty text.
    return state != std::string::npos && stat[state + 2] != 'Z';
}

class Background : public ::testing::Test {
  protected:
    void SetUp() override {
        // The port is chosen before the configuration is written, because the node listens on the
        // port in that file and serving() calls the same one.
        port_ = free_port();
        // Nothing answers there: the node keeps serving and retries its heartbeat later.
        write_config_file(home_, ready_config(home_, "http://127.0.0.1:9", port_));
    }

    void TearDown() override {
        // Nodes run apart from the command that started them, so a test that fails before its stop
        // would leave one behind. Asking running() first keeps the signal from a pid that has
        // already ended.
        for (pid_t pid : seen_) {
            if (running(pid)) ::kill(pid, SIGKILL);
        }
    }

    // Every command of this fixture goes through here, so that the pid file is read after each one
    // and TearDown learns of nodes that a restart replaced. A pid may be noted twice; TearDown
    // checks each entry afresh.
    CommandResult vesk(const std::vector<std::string>& arguments) {
        CommandResult result = run_vesk(home_, arguments);
        if (auto pid = recorded_pid()) seen_.push_back(*pid);
        return result;
    }

    fs::path pid_file() const { return pid_directory_ / "ostrel-vesk.pid"; }
    fs::path log_file() const { return home_.root() / ".local/state/ostrel/vesk.log"; }

    // Empty text counts as no pid. std::stol throws on text without a leading number, so a test
    // that writes such text relies on the command having removed the file before vesk() reads it.
    std::optional<pid_t> recorded_pid() const {
        const std::string text = read_file(pid_file());
        if (text.empty()) return std::nullopt;
        return static_cast<pid_t>(std::stol(text));
    }

    // One request without a retry: used right after a start or restart, it also demands that the
    // command returns only once the node answers.
    bool serving() const { return call(port_, "GET", "/v1/health", std::nullopt).status == 200; }

    // Polls for up to 10 seconds, and each pass through running() also reaps the process if it is
    // a child of this one.
    static bool ended(pid_t pid) {
        return test::eventually([pid] { return !running(pid); }, 10s);
    }

    TestHome home_;
    // Initialised from home_, so it must stay declared after it. A test that takes the runtime
    // directory away points this elsewhere before its first command.
    fs::path pid_directory_ = home_.runtime_dir();
    std::uint16_t port_ = 0;
    std::vector<pid_t> seen_;
};

TEST_F(Background, StartRestartAndStopARealNode) {
    // The log's directory has to be made by hand, since no node has run yet and std::ofstream
    // creates no directories.
    fs::create_directories(log_file().parent_path());
    std::ofstream(log_file()) << "a line from an earlier start\n";
    // Named like the node but not running it: must survive every stop.
    ChildProcess lookalike("/bin/bash", {"-c", "exec -a ostrel-vesk sleep 60"}, home_.environment);

    const CommandResult started = vesk({"start"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    EXPECT_EQ(started.out, "✓ Vesk started in the background.\n");
    const auto first = recorded_pid();
    ASSERT_TRUE(first);
    EXPECT_TRUE(running(*first));
    EXPECT_TRUE(serving());
    const std::string log = read_file(log_file());
    EXPECT_NE(log.find("✓ Listening on"), std::string::npos) << log;
    EXPECT_EQ(log.find("earlier start"), std::string::npos) << log;

    const CommandResult again = vesk({"start"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.err, "✗ Vesk is already running.\n");
    // The refused start must leave the pid file naming the first node, or a later stop would lose
    // it.
    EXPECT_EQ(recorded_pid(), first);

    const CommandResult restarted = vesk({"restart"});
    ASSERT_EQ(restarted.exit_code, 0) << restarted.err;
    EXPECT_EQ(restarted.out, "✓ Vesk restarted.\n");
    const auto second = recorded_pid();
    ASSERT_TRUE(second);
    // A new pid shows that the restart replaced the process rather than leaving the old one to
    // answer serving().
    EXPECT_NE(*second, *first);
    EXPECT_TRUE(ended(*first));
    EXPECT_TRUE(serving());

    const CommandResult stopped = vesk({"stop"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "✓ Vesk stopped.\n");
    EXPECT_TRUE(ended(*second));
    EXPECT_FALSE(fs::exists(pid_file()));
    EXPECT_TRUE(running(lookalike.pid()));
}

TEST_F(Background, ForeignPidFileIsIgnoredAndTheScanFindsTheNode) {
    ASSERT_EQ(vesk({"start"}).exit_code, 0);
    const auto node = recorded_pid();
    ASSERT_TRUE(node);
    ChildProcess unrelated("/bin/sleep", {"60"}, home_.environment);
    // Overwritten only after the node's own pid was read. Stop now has to see that this live
    // process is not the node, spare it, and still find the real one.
    std::ofstream(pid_file(), std::ios::trunc) << unrelated.pid();

    const CommandResult stopped = vesk({"stop"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_TRUE(ended(*node));
    EXPECT_TRUE(running(unrelated.pid()));
    EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(Background, StopWithNothingRunningSucceeds) {
    // As targets of kill(), 0 means the caller's whole process group and -1 every process it may
    // signal, so neither may be taken from the file as a pid.
    for (const char* content : {"", "0", "-1", "not a pid"}) {
        // A round with no content writes no file, which covers a stop without any pid file.
        if (*content != '\0') std::ofstream(pid_file(), std::ios::trunc) << content;
        const CommandResult stopped = vesk({"stop"});
        EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
        EXPECT_EQ(stopped.out, "✓ Vesk stopped.\n");
        EXPECT_FALSE(fs::exists(pid_file()));
    }
}

TEST_F(Background, NodeThatEndsAtOnceFailsTheStartWithItsLastLogLine) {
    json::Json config = ready_config(home_, "http://127.0.0.1:9", port_);
    std::ofstream(home_.root() / "a-file") << "not a directory";
    // A data directory below a regular file cannot be created, even by root, so the node ends
    // during its start with "Not a directory".
    config["dataDir"] = (home_.root() / "a-file" / "data").string();
    write_config_file(home_, config);

    const CommandResult started = vesk({"start"});
    EXPECT_EQ(started.exit_code, 1);
    EXPECT_EQ(started.out, "");
    EXPECT_TRUE(started.err.starts_with(
        "✗ Vesk stopped right after starting in the background (log: " + log_file().string() +
        "): "))
        << started.err;
    EXPECT_NE(started.err.find("Not a directory"), std::string::npos) << started.err;
    EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(Background, WithoutARuntimeDirectoryNoSystemctlAndThePidFileInTmpdir) {
    // The fake is installed so that any call to systemctl would be recorded; the empty list at the
    // end then proves that none was made.
    install_fake_systemctl(home_);
    home_.environment.erase("XDG_RUNTIME_DIR");
    // Must be set before the first command: vesk() reads the pid file from here, and TearDown
    // would otherwise not know the node.
    pid_directory_ = home_.root();  // TMPDIR of the test home

    const CommandResult started = vesk({"start"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    EXPECT_EQ(started.out, "✓ Vesk started in the background.\n");
    const auto node = recorded_pid();
    ASSERT_TRUE(node);
    EXPECT_TRUE(serving());
    EXPECT_EQ(vesk({"stop"}).exit_code, 0);
    EXPECT_TRUE(ended(*node));
    EXPECT_TRUE(systemctl_calls(home_).empty());
}

TEST_F(Background, RestartWithoutConfigurationSaysItIsMissing) {
    fs::remove(home_.config_file());
    const CommandResult restarted = vesk({"restart"});
    EXPECT_EQ(restarted.exit_code, 1);
    EXPECT_EQ(restarted.err, "✗ Vesk configuration is missing.\n");
    // The same missing file gives start a different message from restart, so the two wordings are
    // checked side by side.
    const CommandResult started = vesk({"start"});
    EXPECT_EQ(started.err, "✗ Vesk is not configured yet.\n");
}

}  // namespace
}  // namespace vesk::testing
