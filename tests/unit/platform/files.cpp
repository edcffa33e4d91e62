/*
 * Exercises the file helpers on real files, a pipe and /dev/full. Content goes out through one
 * descriptor and comes back through another or by path, and failures are compared by the system's
 * text and error number. replace_atomically fills a temporary file and renames it onto the target;
 * its failure cases check what is left at the two paths.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/unique_fd.hpp"
#include "support/storage_fixture.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TemporaryDirectory;
using testing::write_file;

UniqueFd open_file(const fs::path& path, int flags) {
    // The mode 0600 matters only when `flags` contains O_CREAT.
    return UniqueFd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
}

TEST(Files, WriteAllAndReadAllCarryEveryByteOfLargeContent) {
    TemporaryDirectory directory;
    const fs::path path = directory.path() / "big";
    std::string content;
    // 7 shares no factor with 256, so the values run through all 256 bytes, zero included, before
    // they repeat.
    for (int i = 0; i < 100'000; ++i) content += static_cast<char>(i * 7);
    {
        UniqueFd out = open_file(path, O_WRONLY | O_CREAT);
        ASSERT_TRUE(write_all(out.get(), content).has_value());
    }
    UniqueFd in = open_file(path, O_RDONLY);
    auto read = read_all(in.get());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, content);
}

TEST(Files, WriteAllAtLeavesTheBytesAroundAlone) {
    TemporaryDirectory directory;
    const fs::path path = directory.path() / "patched";
    write_file(path, "abcdefgh");
    UniqueFd file = open_file(path, O_WRONLY);
    // Offsets count from 0, so d, e and f are replaced. The file was opened without O_TRUNC, which
    // keeps the rest.
    ASSERT_TRUE(write_all_at(real_file_system(), file.get(), "XYZ", 3).has_value());
    EXPECT_EQ(read_file(path), "abcXYZgh");
}

TEST(Files, ReadAllReadsPastAMisstatedSize) {
    // A pipe reports no size at all; the content still arrives whole.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd reader(ends[0]);
    {
        UniqueFd writer(ends[1]);
        // Nobody reads yet, so the content must fit into the pipe's buffer, 64 KiB by default on
        // Linux; a larger write would block for good. The writer is closed at the end of this
        // block, because read_all would otherwise wait for an end of file that never comes.
        ASSERT_TRUE(write_all(writer.get(), std::string(20'000, 'p')).has_value());
    }
    auto content = read_all(reader.get());
    ASSERT_TRUE(content.has_value()) << content.error();
    EXPECT_EQ(*content, std::string(20'000, 'p'));
}

TEST(Files, AFailedReadNamesTheOperatingSystemError) {
    TemporaryDirectory directory;
    // A directory can be opened for reading, but read() on it fails, which gives an error without
    // damaging anything.
    UniqueFd folder = open_file(directory.path(), O_RDONLY | O_DIRECTORY);
    auto read = read_all(folder.get());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "Is a directory (os error 21)");
}

TEST(Files, ReplaceAtomicallySwapsTheContentAndLeavesNoTemporary) {
    TemporaryDirectory directory;
    const fs::path target = directory.path() / "state.json";
    const fs::path temporary = directory.path() / "state.json.tmp";
    write_file(target, "old");
    // A fixed mask makes the result independent of the caller's: 022 takes no bit away from 0640.
    // It is restored before the first assertion, since a failed ASSERT leaves the function at
    // once.
    const mode_t previous = ::umask(022);
    auto replaced = replace_atomically(target, "new", 0640, temporary);
    ::umask(previous);
    ASSERT_TRUE(replaced.has_value()) << replaced.error();
    EXPECT_EQ(read_file(target), "new");
    EXPECT_FALSE(fs::exists(temporary));
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(Files, ReplaceAtomicallyLeavesTheTargetAloneWhenTheTemporaryCannotBeMade) {
    TemporaryDirectory directory;
    const fs::path target = directory.path() / "kept";
    write_file(target, "old");
    // The folder "missing" does not exist, so the temporary cannot be created and the target is
    // not touched.
    auto replaced =
        replace_atomically(target, "new", 0600, directory.path() / "missing" / "kept.tmp");
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(read_file(target), "old");
}

TEST(Files, ReplaceAtomicallyRemovesTheTemporaryOfAFailedWrite) {
    struct Case {
        std::string name;
        // Prepares `target` and `temporary` so that the replacement fails.
        std::function<void(const fs::path& target, const fs::path& temporary)> prepare;
        std::string error;
    };
    const Case cases[] = {
        // /dev/full refuses every write with ENOSPC, as a full disk does.
        {"full disk",
         [](const fs::path& target, const fs::path& temporary) {
             write_file(target, "old");
             // Opening the temporary follows the link, so the writes reach the device.
             fs::create_symlink("/dev/full", temporary);
         },
         "No space left on device (os error 28)"},
        {"rename refused",
         [](const fs::path& target, const fs::path&) { write_file(target / "inside", "old"); },
         "Is a directory (os error 21)"},
    };
    for (const Case& c : cases) {
        TemporaryDirectory directory;
        const fs::path target = directory.path() / "state.json";
        const fs::path temporary = directory.path() / "state.json.tmp";
        c.prepare(target, temporary);
        auto replaced = replace_atomically(target, "new", 0600, temporary);
        ASSERT_FALSE(replaced.has_value()) << c.name;
        EXPECT_EQ(replaced.error(), c.error) << c.name;
        // symlink_status looks at the link itself, not at /dev/full behind it, so this asks
        // whether the name is gone from the directory.
        EXPECT_FALSE(fs::exists(fs::symlink_status(temporary))) << c.name;
    }
}

}  // namespace
}  // namespace vesk
