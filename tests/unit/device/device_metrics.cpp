/*
 * Gathers the memory, network, battery and storage probes into one JSON document, together with a
 * latency and a disk test result that the caller measured earlier. Temporary directories serve as
 * /proc and /sys and a fake program as df, so the expected figures follow from text the tests
 * write. Comparing the whole dump as a string also fixes the key names, their order and the choice
 * between null and zero.
 */
#include "device/device_metrics.hpp"

#include <gtest/gtest.h>

#include "support/fake_machine.hpp"

namespace vesk {
namespace {

using testing::FakePrograms;
using testing::TempDir;
using testing::write_file;

class Metrics : public ::testing::Test {
  protected:
    ProbeRoots roots() const { return {.proc = proc_.path(), .sys = sys_.path()}; }

    TempDir proc_;
    TempDir sys_;
    TempDir data_;
    FakePrograms programs_;
};

TEST_F(Metrics, FillsEveryMemberFromTheProbesAndTheKeptMeasurements) {
    write_file(proc_.path() / "meminfo", "MemTotal: 2 kB\nMemAvailable: 1 kB\n");
    write_file(proc_.path() / "net/route",
               "Iface Destination Gateway Flags\nwlp2s0 00000000 0101A8C0 0003\n");
    std::filesystem::create_directories(sys_.path() / "class/net/wlp2s0/wireless");
    // 300 is read as megabits per second. The link has one speed, so it appears as 300000000 both
    // down and up.
    write_file(sys_.path() / "class/net/wlp2s0/speed", "300\n");
    write_file(sys_.path() / "class/power_supply/BAT1/capacity", "77\n");
    write_file(sys_.path() / "class/power_supply/BAT1/status", "Discharging\n");
    // Only the available column reaches the metrics: 40 KiB * 1024 = 40960 bytes.
    programs_.add("df", "h\nfs 100 50 40 55% /\n");

    const DeviceMetrics metrics = collect_metrics(
        data_.path(), 42, DiskTestResult{.completed_at = 1700000000, .read_bps = 9, .write_bps = 8},
        roots());

    EXPECT_EQ(json::dump(metrics.to_json()),
              R"({"androidSdk":null,"appVersion":"0.2.6","batteryPercent":77,"charging":false,)"
              R"("coordinatorLatencyMs":42,"diskReadBps":9,"diskWriteBps":8,)"
              R"("memoryAvailableBytes":1024,"memoryTotalBytes":2048,"networkDownBps":300000000,)"
              R"("networkMetered":null,"networkType":"wifi","networkUpBps":300000000,)"
              R"("storageAvailableBytes":40960})");
    EXPECT_EQ(programs_.arguments("df"), "-Pk\n" + data_.path().string() + "\n");
}

TEST_F(Metrics, UnknownValuesAreNullOrZero) {
    const DeviceMetrics metrics =
        collect_metrics(data_.path(), std::nullopt, std::nullopt, roots());
    // With empty roots and no df, memory and storage come out as 0, while battery, latency, disk
    // rates and link speed are null.
    EXPECT_EQ(json::dump(metrics.to_json()),
              R"({"androidSdk":null,"appVersion":"0.2.6","batteryPercent":null,"charging":null,)"
              R"("coordinatorLatencyMs":null,"diskReadBps":null,"diskWriteBps":null,)"
              R"("memoryAvailableBytes":0,"memoryTotalBytes":0,"networkDownBps":null,)"
              R"("networkMetered":null,"networkType":"offline","networkUpBps":null,)"
              R"("storageAvailableBytes":0})");
}

}  // namespace
}  // namespace vesk
