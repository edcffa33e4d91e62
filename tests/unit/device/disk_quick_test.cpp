/*
 * Measures how fast the data directory can be written and read, using a temporary file that must
 * be gone afterwards whether the test succeeds or fails. The rate is a fixed volume divided by the
 * elapsed time, and both that time and the completion stamp come from the clock passed in. Several
 * tests may run at once on the same directory.
 */
#include "device/disk_quick_test.hpp"

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/manual_clock.hpp"
#include "support/fake_machine.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(DiskTestRate, DividesTheVolumeByTheTimeAndCountsZeroAsOneNanosecond) {
    EXPECT_EQ(disk_test_rate(1s), 4194304u);
    // The volume is 4194304 bytes (4 MiB), so 2 ms gives 4194304 * 500 = 2097152000 bytes per
    // second. Divisions that do not come out even, such as the one by 3 ns, are rounded down.
    EXPECT_EQ(disk_test_rate(2ms), 2097152000u);
    EXPECT_EQ(disk_test_rate(3ns), 4194304000000000u / 3);
    EXPECT_EQ(disk_test_rate(0ns), 4194304000000000u);
}

TEST(DiskQuickTest, MeasuresCreatesTheDirectoryAndLeavesNoFile) {
    TempDir dir;
    const std::filesystem::path data = dir.path() / "not/yet/there";
    const auto before = std::chrono::system_clock::now();
    auto result = run_disk_quick_test(data, system_clock());
    ASSERT_TRUE(result) << result.error();
    EXPECT_GT(result->read_bps, 0u);
    EXPECT_GT(result->write_bps, 0u);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    EXPECT_GE(result->completed_at, static_cast<std::uint64_t>(seconds));
    // The stamp is in whole seconds, so the start is cut to seconds as well before comparing. The
    // extra 60 s only allow for a slow disk.
    EXPECT_LE(result->completed_at, static_cast<std::uint64_t>(seconds) + 60);
    EXPECT_FALSE(std::filesystem::exists(data / ".vesk-benchmark.tmp"));
}

TEST(DiskQuickTest, TimesComeFromTheClock) {
    TempDir dir;
    // No time passes on this clock, so both phases take 0 ns and count as 1 ns. The completion
    // stamp drops the 456 ms.
    const testing::ManualClock standing_still(1'700'000'123'456);
    auto result = run_disk_quick_test(dir.path(), standing_still);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (DiskTestResult{.completed_at = 1'700'000'123,
                                       .read_bps = 4194304000000000,
                                       .write_bps = 4194304000000000}));
}

TEST(DiskQuickTest, ConcurrentTestsAllSucceed) {
    TempDir dir;
    // Sized before the threads start, since each of them writes through a reference to its own
    // element. The joins have to come before the results are read.
    std::vector<Result<DiskTestResult>> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results)
        threads.emplace_back([&] { result = run_disk_quick_test(dir.path(), system_clock()); });
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_TRUE(result) << result.error();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".vesk-benchmark.tmp"));
}

TEST(DiskQuickTest, AFailedTestRemovesItsFile) {
    TempDir dir;
    // The test file already exists as a link to a device that is always full, as a disk would be.
    std::filesystem::create_symlink("/dev/full", dir.path() / ".vesk-benchmark.tmp");
    auto result = run_disk_quick_test(dir.path(), system_clock());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No space left on device (os error 28)");
    // symlink_status looks at the link itself. Plain exists on the path would follow it and ask
    // about /dev/full instead.
    EXPECT_FALSE(std::filesystem::exists(
        std::filesystem::symlink_status(dir.path() / ".vesk-benchmark.tmp")));
}

TEST(DiskQuickTest, AnUnusableDataDirectoryFails) {
    TempDir dir;
    // A regular file where the directory should be can neither be created as a directory nor hold
    // the test file.
    testing::write_file(dir.path() / "file", "x");
    auto result = run_disk_quick_test(dir.path() / "file", system_clock());
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().empty());
}

}  // namespace
}  // namespace vesk
