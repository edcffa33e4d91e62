/*
 * Checks how running nodes are told from other processes by their command lines, and how a process
 * id is parsed from text. The fixture builds a directory tree shaped like /proc and passes its
 * root to `is_node_process` and `find_node_processes`, so the results do not depend on what the
 * machine is running.
 */
#include "service/node_processes.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A /proc of our own making: one directory per process with its command line.
class FakeProcessTable : public ::testing::Test {
  protected:
    void SetUp() override {
        // `mkdtemp` writes the final name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/vesk-proc-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    void add(const std::string& name, const std::string& command_line) {
        fs::create_directories(root_ / name);
        // Writes the string by its length, embedded NULs included. The temporary stream closes at
        // the end of the statement, so the file is complete before a test looks at it.
        std::ofstream(root_ / name / "cmdline", std::ios::binary) << command_line;
    }

    fs::path root_;
    // The file name carries a version, so it is not plain `ostrel-vesk`; a process under that name
    // is still expected to match.
    const fs::path executable_ = "/opt/vesk/bin/ostrel-vesk-0.2.6";
};

TEST_F(FakeProcessTable, RecognisesOnlyNodesRunningRun) {
    struct Case {
        // Filled from `s` literals, which keep the NULs between arguments; a plain literal would
        // end at the first one.
        std::string command_line;
        bool node;
    } cases[] = {
        {"ostrel-vesk\0run\0"s, true},
        {"/usr/local/bin/ostrel-vesk\0run\0--port\0"s
         "8080\0"s,
         true},
        {"/opt/vesk/bin/ostrel-vesk-0.2.6\0run\0"s, true},  // this very program, renamed
        {"ostrel-vesk\0run"s, true},                        // no final NUL
        {"ostrel-vesk\0status\0"s, false},
        {"ostrel-vesk\0"s, false},
        {"ostrel-vesk run\0"s, false},  // one argument holding a space
        {"/usr/bin/ostrel-vesk-helper\0run\0"s, false},
        {"sleep\0run\0"s, false},
        {""s, false},                          // a zombie
        {"ostrel-vesk\0run\0\xff\0"s, false},  // not text
    };
    int pid = 100;
    for (const auto& c : cases) {
        add(std::to_string(pid), c.command_line);
        EXPECT_EQ(is_node_process(root_, pid, executable_), c.node) << "case " << pid - 100;
        ++pid;
    }
    EXPECT_FALSE(is_node_process(root_, 999, executable_));  // gone
}

TEST_F(FakeProcessTable, ScanFindsEveryNodeAndSkipsOtherEntries) {
    add("12", "ostrel-vesk\0run\0"s);
    add("13", "bash\0"s);
    add("4711", "/opt/vesk/bin/ostrel-vesk-0.2.6\0run\0"s);
    // This entry and the next hold a node's command line, so only their names, which are not
    // decimal numbers, can exclude them.
    add("self", "ostrel-vesk\0run\0"s);
    add("0x10", "ostrel-vesk\0run\0"s);
    fs::create_directories(root_ / "sys");
    auto found = find_node_processes(root_, executable_);
    // Directory order is unspecified, so the ids are sorted before comparing.
    std::ranges::sort(found);
    EXPECT_EQ(found, (std::vector<pid_t>{12, 4711}));
}

TEST_F(FakeProcessTable, AnotherUsersNodeIsNeverATarget) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a directory to another user";
    add("20", "ostrel-vesk\0run\0"s);
    add("21", "ostrel-vesk\0run\0"s);
    // Only the directory changes hands; the command line and the owner of the file inside stay the
    // same, so the refusal can come only from the directory's owner.
    ASSERT_EQ(::chown((root_ / "21").c_str(), 65534, 65534), 0);
    EXPECT_TRUE(is_node_process(root_, 20, executable_));
    EXPECT_FALSE(is_node_process(root_, 21, executable_));
    EXPECT_EQ(find_node_processes(root_, executable_), (std::vector<pid_t>{20}));
}

TEST(ParseProcessId, AcceptsOnlyPositiveDecimalIds) {
    EXPECT_EQ(parse_process_id("4242"), 4242);
    EXPECT_EQ(parse_process_id(" 17\n"), 17);
    // White space around an id is accepted, but not alone. The last value does not fit a 32-bit
    // `pid_t`.
    for (const char* bad : {"0", "-1", "-4242", "abc", "12abc", "", " ", "1.5", "99999999999"})
        EXPECT_EQ(parse_process_id(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace vesk
