/*
 * Reads the total and available space of a directory from the output of df, which counts in KiB,
 * and gives both in bytes. Output that cannot be used gives zeros and not an error. Most tests put
 * a fake df in place of the real one and look at the parsing or at the arguments it received; the
 * last one asks the real program.
 */
#include "device/disk_space.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "support/fake_machine.hpp"

namespace vesk {
namespace {

using testing::FakePrograms;
using testing::TempDir;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct DfCase {
    const char* name;
    const char* output;
    // Left as {} in the table, this means that both figures are zero.
    DiskSpace expected;
};

class DiskSpaceOutput : public ::testing::TestWithParam<DfCase> {};

TEST_P(DiskSpaceOutput, ReadsTotalAndAvailableFromTheFirstDataLine) {
    TempDir data;
    FakePrograms programs;
    programs.add("df", GetParam().output);
    EXPECT_EQ(disk_space(data.path()), GetParam().expected);
}

// In the first case 102400000 * 1024 = 104857600000. In "saturates" the available
// 18014398509481984 is 2^54, so times 1024 it is 2^64, one more than fits, and it stops at the
// maximum. One garbled field, like the letter O in 1O0, zeroes both figures, and an empty second
// line is not skipped in favour of the good one after it.
INSTANTIATE_TEST_SUITE_P(
    Variants, DiskSpaceOutput,
    ::testing::Values(
        DfCase{"posix",
               "Filesystem     1024-blocks      Used Available Capacity Mounted on\n"
               "/dev/sda1        102400000  40000000  57000000      42% /home\n",
               {104857600000, 58368000000}},
        DfCase{"crlf_and_plus_signs",
               "Filesystem 1024-blocks Used Available Capacity Mounted on\r\n"
               "tmpfs\t+2048\t0\t+1024\t0%\t/tmp\r\n",
               {2097152, 1048576}},
        DfCase{"only_first_data_line_counts",
               "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
               "a 10 0 5 0% /x\nb 99 0 99 0% /y\n",
               {10240, 5120}},
        DfCase{"saturates", "h\nfs 18446744073709551615 0 18014398509481984 0% /\n", {kMax, kMax}},
        DfCase{"header_only", "Filesystem 1024-blocks Used Available Capacity Mounted on\n", {}},
        DfCase{"no_output", "", {}}, DfCase{"too_few_fields", "h\nfs 100 0\n", {}},
        DfCase{"garbled_total", "h\nfs 1O0 0 50 0% /\n", {}},
        DfCase{"garbled_available", "h\nfs 100 0 -50 0% /\n", {}},
        DfCase{"empty_second_line", "h\n\nfs 100 0 50 0% /\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiskSpace, AsksDfInPosixKibibytesAboutTheDirectoryAndCreatesIt) {
    TempDir root;
    const auto data = root.path() / "not" / "yet";
    FakePrograms programs;
    programs.add("df", "h\nfs 4 0 2 0% /\n");
    EXPECT_EQ(disk_space(data), (DiskSpace{4096, 2048}));
    EXPECT_TRUE(std::filesystem::is_directory(data));
    EXPECT_EQ(programs.arguments("df"), "-Pk\n" + data.string() + "\n");
}

TEST(DiskSpace, MissingDfGivesZeros) {
    TempDir data;
    // Not used by name, yet needed: while it lives, the real df is not found.
    FakePrograms programs;
    EXPECT_EQ(disk_space(data.path()), DiskSpace{});
}

TEST(DiskSpace, MeasuresARealFileSystem) {
    TempDir data;
    const DiskSpace space = disk_space(data.path());
    EXPECT_GT(space.total_bytes, 0u);
    EXPECT_LE(space.available_bytes, space.total_bytes);
    // A total counted in whole KiB has to be a multiple of 1024.
    EXPECT_EQ(space.total_bytes % 1024, 0u);
}

}  // namespace
}  // namespace vesk
