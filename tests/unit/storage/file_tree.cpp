/*
 * Checks the size sum and the atomic file write against real files in temporary directories. A
 * write goes first to a temporary beside the target, at the path atomic_temporary_path gives, and
 * the target then holds the old or the new content as a whole. The tests reach into that scheme by
 * placing a stale file or a folder at the temporary's path before writing. The last one kills a
 * forked writer again and again and looks at what both paths hold.
 */
#include "storage/file_tree.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "support/storage_fixture.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TemporaryDirectory;

// The sizes i % 7 run 0 to 6, so 3000 files hold 428 * 21 + 6 = 8994 bytes, and the nested file
// brings the sum to 8999. An entry dropped between two batches would change the sum unless it was
// empty.
TEST(StoredSizeTest, SumsDirectoriesTooLargeForOneListingBatch) {
    TemporaryDirectory directory;
    const fs::path big = directory.path() / "files";
    fs::create_directories(big / "nested");
    std::uint64_t expected = 0;
    // Long names make each listing batch hold only a few hundred entries.
    for (std::size_t i = 0; i < 3000; ++i) {
        const std::string name = std::string(60, 'n') + std::to_string(i) + ".data";
        testing::write_file(big / name, std::string(i % 7, 'x'));
        expected += i % 7;
    }
    testing::write_file(big / "nested" / "inner.json", "12345");
    expected += 5;
    EXPECT_EQ(stored_size(directory.path()).value(), expected);
}

// What counts is the last extension: "a.post.json" keeps its ".post". A path without an extension
// gets ".data.tmp", not a bare ".tmp".
TEST(AtomicWriteTest, TemporaryNameAddsTmpToTheLastExtension) {
    EXPECT_EQ(atomic_temporary_path("/s/records/x.json"), fs::path("/s/records/x.json.tmp"));
    EXPECT_EQ(atomic_temporary_path("/s/p/a.post.json"), fs::path("/s/p/a.post.json.tmp"));
    EXPECT_EQ(atomic_temporary_path("/s/plain"), fs::path("/s/plain.data.tmp"));
}

TEST(AtomicWriteTest, CreatesParentsReplacesWholeAndReusesAStaleTemporary) {
    TemporaryDirectory directory;
    const fs::path target = directory.path() / "a" / "b" / "r.json";
    ASSERT_TRUE(write_atomically(real_file_system(), target, "first, longer content").has_value());
    EXPECT_EQ(read_file(target), "first, longer content");

    // The stale text has 34 bytes and "second" has 6, so a temporary opened without being emptied
    // would leave a visible tail.
    testing::write_file(atomic_temporary_path(target), "stale leftovers of a crashed write");
    ASSERT_TRUE(write_atomically(real_file_system(), target, "second").has_value());
    EXPECT_EQ(read_file(target), "second");
    EXPECT_FALSE(fs::exists(atomic_temporary_path(target)));
}

TEST(AtomicWriteTest, FailureIsIoAndLeavesTheTargetAlone) {
    TemporaryDirectory directory;
    const fs::path target = directory.path() / "r.json";
    ASSERT_TRUE(write_atomically(real_file_system(), target, "kept").has_value());
    fs::create_directory(atomic_temporary_path(target));  // the temporary cannot be opened
    auto written = write_atomically(real_file_system(), target, "lost");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), StorageErrorKind::Io);
    // A folder in the temporary's place makes the open fail with EISDIR, which is 21 on Linux. The
    // text is compared exactly, so its format is part of the contract.
    EXPECT_EQ(written.error().message(), "Is a directory (os error 21)");
    EXPECT_EQ(read_file(target), "kept");
}

// A writer killed at arbitrary moments must leave either a previous or a complete new content.
TEST(AtomicWriteTest, AWriterKilledMidWriteNeverLeavesAPartialTarget) {
    TemporaryDirectory directory;
    const fs::path target = directory.path() / "record.json";
    std::vector<std::string> contents;
    // Lengths of 200000, 237777, 275554 and 313331, each of one letter: a cut or mixed file equals
    // none of them.
    for (int i = 0; i < 4; ++i)
        contents.emplace_back(200'000 + i * 37'777, static_cast<char>('a' + i));
    ASSERT_TRUE(write_atomically(real_file_system(), target, contents[0]).has_value());

    constexpr int kRounds = 80;
    // The fixed seed repeats the same delays in each run, though scheduling still moves the point
    // where a kill lands.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delay_micros(0, 4000);
    int interrupted = 0;
    for (int round = 0; round < kRounds; ++round) {
        int writing[2];
        ASSERT_EQ(::pipe(writing), 0);
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            ::close(writing[0]);
            // The child leaves this loop by _exit or by the kill, so it never runs the parent's
            // destructors, which would remove the shared directory.
            for (std::size_t i = 0;; ++i) {
                if (!write_atomically(real_file_system(), target, contents[i % contents.size()]))
                    ::_exit(3);
                // The kill is timed from the writer's first write, however late a busy machine
                // lets it start.
                if (i == 0) ::close(writing[1]);
            }
        }
        ::close(writing[1]);
        char ignored;
        // No byte is ever sent: the read returns 0 once both copies of the write end are closed,
        // the parent's just above and the child's after its first write. Without the parent's
        // close it would block forever.
        ASSERT_EQ(::read(writing[0], &ignored, 1), 0);
        ::close(writing[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_micros(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // A failed write ends the child with _exit(3), which is no signal and stops the test here.
        // The waitpid before it makes sure that no writer is still running when the files are
        // read.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";
        const std::string found = read_file(target);
        EXPECT_NE(std::find(contents.begin(), contents.end(), found), contents.end())
            << "round " << round << ": " << found.size() << " bytes";
        const fs::path temporary = atomic_temporary_path(target);
        // A temporary equal to one of the contents was complete and merely waiting for its rename,
        // so it does not count as an interrupted write.
        if (fs::exists(temporary) &&
            std::find(contents.begin(), contents.end(), read_file(temporary)) == contents.end())
            ++interrupted;
    }
    // Proof that the kills really landed inside writes, not only between them.
    EXPECT_GT(interrupted, 0);
}

}  // namespace
}  // namespace vesk
