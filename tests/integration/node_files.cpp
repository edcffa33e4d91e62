// The files `run` makes outside the stores, through the real binary: the pid file, claimed only by
// a node that holds its port and never through a link, and the data directory, kept private.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/config_file.hpp"
#include "support/file_contents.hpp"
#include "support/node_fixture.hpp"
#include "support/vesk_process.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps the set-id and sticky bits along with the nine access bits and drops the file type. If
// stat fails, the zeroed struct yields 0 and the expectation names the path.
mode_t permission_bits(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(PidFile, APlantedLinkIsNotFollowed) {
    NodeOptions options;
    // The node is left unstarted so that the link is in place before the first run.
    options.start = false;
    RunningNode node(options);
    const fs::path victim = node.home().root() / "victim.txt";
    std::ofstream(victim) << "precious";
    fs::create_symlink(victim, node.home().runtime_dir() / "ostrel-vesk.pid");

    const CommandResult run = run_vesk(node.home(), {"run"}, "", 10s);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    // Error 40 is ELOOP, reported here because the pid file's last path component is a link. The
    // victim's text must be neither truncated nor overwritten.
    EXPECT_EQ(run.err, "✗ Too many levels of symbolic links (os error 40)\n");
    EXPECT_EQ(read_file(victim), "precious");
}

TEST(PidFile, ASecondRunOnABusyPortLeavesTheRunningNodesPid) {
    RunningNode node;
    const fs::path pid_file = node.home().runtime_dir() / "ostrel-vesk.pid";
    // The file holds the decimal pid and nothing else, not even a newline.
    const std::string running = std::to_string(node.process().pid());
    ASSERT_EQ(read_file(pid_file), running);

    // The same home means the same port and pid file, so the second process fails on the port and
    // must leave the first one's pid in place.
    const CommandResult second = run_vesk(node.home(), {"run"}, "", 10s);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.err.find("Address already in use"), std::string::npos) << second.err;
    EXPECT_EQ(read_file(pid_file), running);
}

TEST(DataDirectory, IsCreatedForItsOwnerOnly) {
    RunningNode node;
    EXPECT_EQ(permission_bits(node.home().data_dir()), 0700u);
    EXPECT_EQ(node.process().collected_errors(), "");
}

TEST(DataDirectory, AnOpenOneIsTightenedWithAWarning) {
    NodeOptions options;
    options.start = false;
    RunningNode node(options);
    const fs::path data = node.home().data_dir();
    // Made before the first start. The modes are then set by chmod, because the umask would
    // otherwise decide them.
    fs::create_directories(data / "private/files");
    ::chmod(data.c_str(), 0755);
    ::chmod((data / "private").c_str(), 0755);

    node.start();
    EXPECT_EQ(permission_bits(data), 0700u);
    EXPECT_EQ(permission_bits(data / "private"), 0755u) << "only the data directory itself changes";
    EXPECT_EQ(node.process().collected_errors(),
              "! The data directory " + data.string() +
                  " was open to other accounts; it is now readable by its owner only.\n");

    // Once private it stays so without a word.
    node.stop();
    // The second start finds 0700 already there, so it has nothing to report.
    node.start();
    EXPECT_EQ(node.process().collected_errors(), "");
}

TEST(DataDirectory, AnEmptyDataDirVariableCountsAsUnset) {
    TestHome home;
    home.environment["OSTREL_VESK_DATA_DIR"] = "";
    json::Json config =
        ready_config(home, "http://127.0.0.1:9", static_cast<std::uint16_t>(free_port()));
    // With the key gone and the variable empty, neither names a directory, and the node must fall
    // back to its default.
    config.erase("dataDir");
    write_config_file(home, config);

    ChildProcess run = start_vesk(home, {"run"});
    const std::string line = run.wait_for_line("Listening on", 20s);
    ASSERT_FALSE(line.empty()) << run.collected_errors();
    // The listening line ends with the directory in use, which shows that the default was chosen.
    EXPECT_TRUE(line.ends_with(" · " + home.data_dir().string())) << line;
    EXPECT_TRUE(fs::is_directory(home.data_dir() / "private/files"));
}

}  // namespace
}  // namespace vesk::testing
