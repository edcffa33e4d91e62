/*
 * Lists real folders through an open descriptor with list_folder and compares what the callback is
 * told with what was created. One folder is large and holds files, a folder and a link; the other
 * is empty.
 */
#include "storage/folder_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/unique_fd.hpp"
#include "support/storage_fixture.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;
using testing::write_file_of_size;

// A folder large enough to be stat'ed in several blocks, each shared between threads, and a last
// block smaller than the others: every entry is told once, with its own stat.
TEST(FolderListing, TellsEveryEntryOfALargeFolderOnceWithItsOwnStat) {
    // 16685 files; the folder and the link bring the entries to 16687.
    constexpr int kFiles = 2 * 8192 + 301;
    TemporaryDirectory directory;
    std::map<std::string, std::uint64_t> written;
    for (int n = 0; n < kFiles; ++n) {
        const std::string name = "entry-" + std::to_string(n);
        // Neighbouring entries differ in size, so a stat handed to the wrong name shows up when
        // the maps are compared.
        write_file_of_size(directory.path() / name, n % 7);
        written.emplace(name, n % 7);
    }
    fs::create_directory(directory.path() / "folder");
    fs::create_symlink("entry-1", directory.path() / "link");

    const UniqueFd fd(::open(directory.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::map<std::string, std::uint64_t> files;
    std::map<std::string, mode_t> others;
    ASSERT_TRUE(list_folder(fd.get(), [&](std::string_view name, const struct stat& info) {
        if (S_ISREG(info.st_mode)) {
            // The check on emplace is what finds a repeated name, since the map alone would hide
            // it. The maps have no lock, so the callback must not run on two threads at once.
            EXPECT_TRUE(files.emplace(name, info.st_size).second) << name << " told twice";
        } else {
            EXPECT_TRUE(others.emplace(name, info.st_mode & S_IFMT).second) << name;
        }
    }));
    EXPECT_EQ(files, written);
    // The link is told as S_IFLNK although it points to a regular file: links are not followed.
    EXPECT_EQ(others, (std::map<std::string, mode_t>{{"folder", S_IFDIR}, {"link", S_IFLNK}}));
}

TEST(FolderListing, AnEmptyFolderTellsNothing) {
    TemporaryDirectory directory;
    const UniqueFd fd(::open(directory.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int told = 0;
    // Even "." and ".." must not reach the callback.
    ASSERT_TRUE(list_folder(fd.get(), [&](std::string_view, const struct stat&) { ++told; }));
    EXPECT_EQ(told, 0);
}

}  // namespace
}  // namespace vesk
