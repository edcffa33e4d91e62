/*
 * Takes MemTotal and MemAvailable out of a meminfo file and turns kB into bytes. The parameterised
 * test writes its own file under a temporary proc root, and the last test reads the real one.
 * Whatever is missing or unreadable counts as zero.
 */
#include "device/memory.hpp"

#include <gtest/gtest.h>

#include "support/fake_machine.hpp"

namespace vesk {
namespace {

using testing::TempDir;
using testing::write_file;

struct MeminfoCase {
    const char* name;
    const char* meminfo;
    MemoryFigures expected;
};

class Meminfo : public ::testing::TestWithParam<MeminfoCase> {};

TEST_P(Meminfo, GivesTotalAndAvailableInBytes) {
    TempDir proc;
    write_file(proc.path() / "meminfo", GetParam().meminfo);
    EXPECT_EQ(memory_figures({.proc = proc.path()}), GetParam().expected);
}

// 16318412 kB * 1024 = 16710053888 bytes. A missing or garbled value zeroes just its own figure,
// so the other still comes out as 3 * 1024 = 3072. A key has to match in case and carry its colon.
INSTANTIATE_TEST_SUITE_P(
    Contents, Meminfo,
    ::testing::Values(
        MeminfoCase{"typical",
                    "MemTotal:       16318412 kB\nMemFree:         1234567 kB\n"
                    "MemAvailable:    9876543 kB\nBuffers:          100000 kB\n",
                    {16710053888, 10113580032}},
        MeminfoCase{"later_line_wins",
                    "MemTotal: 1 kB\nMemTotal: 2 kB\nMemAvailable: 3 kB\n",
                    {2048, 3072}},
        MeminfoCase{"missing_value", "MemTotal:\nMemAvailable: 3 kB\n", {0, 3072}},
        MeminfoCase{"garbled_value", "MemTotal: 12x kB\nMemAvailable: 3 kB\n", {0, 3072}},
        MeminfoCase{"key_must_match_exactly", "MemTotal 5 kB\nmemavailable: 3 kB\n", {0, 0}},
        MeminfoCase{"saturates", "MemTotal: 18446744073709551615 kB\n", {UINT64_MAX, 0}},
        MeminfoCase{"empty", "", {0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Memory, UnreadableMeminfoGivesZeros) {
    TempDir proc;
    EXPECT_EQ(memory_figures({.proc = proc.path()}), MemoryFigures{});
}

TEST(Memory, ReadsThisMachine) {
    const MemoryFigures figures = memory_figures();
    EXPECT_GT(figures.total_bytes, 0u);
    // Real figures differ from machine to machine, so just their relation can be checked.
    EXPECT_LE(figures.available_bytes, figures.total_bytes);
}

}  // namespace
}  // namespace vesk
