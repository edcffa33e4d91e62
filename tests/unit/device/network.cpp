/*
 * Finds the interface that carries the default route, then its type and link speed. The interface
 * comes from the kernel's route table, failing that from the ip program, and failing that from the
 * first live interface in sysfs. The speed comes from sysfs, or from ethtool when sysfs has no
 * usable number. Each test lays out these sources in temporary directories and fake programs, and
 * most of them check the result through probe().
 */
#include "device/network.hpp"

#include <gtest/gtest.h>

#include "support/fake_machine.hpp"

namespace vesk {
namespace {

using testing::FakePrograms;
using testing::TempDir;
using testing::write_file;

constexpr const char* kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

class NetworkProbe : public ::testing::Test {
  protected:
    ProbeRoots roots() const { return {.proc = proc_.path(), .sys = sys_.path()}; }

    // Rows come without the column line, which is put in front here as the kernel does.
    void route_table(const std::string& lines) {
        write_file(proc_.path() / "net/route", kRouteHeader + lines);
    }
    // A directory named wireless inside the interface's own directory is what makes it count as
    // wifi.
    void interface(const std::string& name, bool wireless = false) {
        std::filesystem::create_directories(sys_.path() / "class/net" / name);
        if (wireless)
            std::filesystem::create_directories(sys_.path() / "class/net" / name / "wireless");
    }
    void interface_file(const std::string& name, const std::string& file, const std::string& text) {
        write_file(sys_.path() / "class/net" / name / file, text);
    }

    // The full result, checking on the way that the type-only probe agrees with it.
    NetworkStatus probe() const {
        const NetworkStatus status = network_status(roots());
        EXPECT_EQ(network_type(roots()), status.type);
        return status;
    }

    TempDir proc_;
    TempDir sys_;
    // Present in every test, even one that adds no program, so that the machine's real ip and
    // ethtool do not answer.
    FakePrograms programs_;
};

TEST_F(NetworkProbe, WifiWithUnknownSysfsSpeedAsksEthtool) {
    route_table("wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n");
    interface("wlan0", true);
    // A speed of -1 means that the driver does not know it, so ethtool is asked. Its 866Mb/s is
    // decimal: 866 * 1000000.
    interface_file("wlan0", "speed", "-1\n");
    programs_.add("ethtool", "Settings for wlan0:\n\tSupported ports: [ ]\n\tSpeed: 866Mb/s\n");
    EXPECT_EQ(probe(), (NetworkStatus{NetworkType::Wifi, 866000000}));
    EXPECT_EQ(programs_.arguments("ethtool"), "wlan0\n");
}

TEST_F(NetworkProbe, TypeAloneNeverRunsEthtool) {
    route_table("wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n");
    interface("wlan0", true);
    programs_.add("ethtool", "\tSpeed: 866Mb/s\n");
    EXPECT_EQ(network_type(roots()), NetworkType::Wifi);
    // No recorded arguments means that the program was not started, although an answer was ready
    // for it.
    EXPECT_EQ(programs_.arguments("ethtool"), std::nullopt);
}

TEST_F(NetworkProbe, PrefersTheDefaultRouteThroughAGateway) {
    // Destination 00000000 marks a default route, and in the flags 1 stands for up and 2 for
    // gateway. eth9 is a default route without a gateway (0001), and eth0 has a gateway (0003) but
    // leads to a subnet. eth1 alone is both, so it wins although it comes last.
    route_table(
        "eth9\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
        "eth0\t0000A8C0\t0101A8C0\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "eth1\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    interface("eth1");
    // The status does not name the interface. Since eth1 alone has a speed file, the 1000000000
    // shows which one was chosen.
    interface_file("eth1", "speed", "1000\n");
    EXPECT_EQ(probe(), (NetworkStatus{NetworkType::Ethernet, 1000000000}));
}

TEST_F(NetworkProbe, AnyDefaultRouteWhenNoneHasAGateway) {
    // With no gateway anywhere, tun0 is taken as the first default route. The short row with
    // unreadable flags does not spoil the lookup, and an interface without a wireless directory
    // counts as ethernet, even a tunnel.
    route_table(
        "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
        "eth1\t00000000\t00000000\tzz\n");
    interface("tun0");
    interface_file("tun0", "speed", "10\n");
    EXPECT_EQ(probe(), (NetworkStatus{NetworkType::Ethernet, 10000000}));
}

TEST_F(NetworkProbe, AsksIpWhenTheRouteTableHasNoDefault) {
    route_table("eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
    // The interface name is the word after dev, here enp3s0.
    programs_.add("ip", "default via 192.168.1.1 dev enp3s0 proto dhcp metric 100 \n");
    interface("enp3s0");
    interface_file("enp3s0", "speed", "2500\n");
    EXPECT_EQ(probe(), (NetworkStatus{NetworkType::Ethernet, 2500000000}));
    EXPECT_EQ(programs_.arguments("ip"), "-o\nroute\nshow\ndefault\n");
}

TEST_F(NetworkProbe, FallsBackToTheFirstLiveInterface) {
    // Neither the missing route table nor ip gives a route, so sysfs decides. lo is passed over in
    // spite of its carrier, and eth0 is down. usb0 is live through its carrier of 1, even though
    // it is dormant and the number has spaces around it. Being the one live candidate, it is found
    // in whatever order the directory is listed.
    programs_.add("ip", "", 1);
    interface("lo");
    interface_file("lo", "operstate", "unknown\n");
    interface_file("lo", "carrier", "1\n");
    interface("eth0");
    interface_file("eth0", "operstate", "down\n");
    interface_file("eth0", "carrier", "0\n");
    interface("usb0", true);
    interface_file("usb0", "operstate", "dormant\n");
    interface_file("usb0", "carrier", " 1 \n");
    interface_file("usb0", "speed", "54\n");
    EXPECT_EQ(probe(), (NetworkStatus{NetworkType::Wifi, 54000000}));
}

TEST_F(NetworkProbe, OfflineWithoutRouteOrLiveInterface) {
    route_table("");
    programs_.add("ip", "", 0);
    programs_.add("ethtool", "\tSpeed: 1000Mb/s\n");
    interface("lo");
    interface_file("lo", "operstate", "up\n");
    interface("eth0");
    interface_file("eth0", "operstate", "down\n");
    // lo is up but does not count, and without an interface there is nothing to ask ethtool about.
    EXPECT_EQ(probe(), (NetworkStatus{NetworkType::Offline, std::nullopt}));
    EXPECT_EQ(programs_.arguments("ethtool"), std::nullopt);
}

TEST_F(NetworkProbe, NothingReadableAndNoProgramsIsOffline) {
    EXPECT_EQ(probe(), (NetworkStatus{NetworkType::Offline, std::nullopt}));
}

TEST_F(NetworkProbe, LoopbackDefaultIsOfflineButStillMeasured) {
    route_table("lo\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n");
    interface("lo");
    programs_.add("ethtool", "Speed: 10Gb/s\n");
    // The type and the speed are found separately: loopback makes the type offline, yet its speed
    // is still asked for, 10 * 1000000000.
    EXPECT_EQ(probe(), (NetworkStatus{NetworkType::Offline, 10000000000}));
}

TEST_F(NetworkProbe, ZeroSysfsSpeedWithoutEthtoolIsUnknown) {
    route_table("eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    interface("eth0");
    interface_file("eth0", "speed", "0\n");
    // A speed of 0 counts as unknown, just as -1 does. The type does not depend on it.
    EXPECT_EQ(probe(), (NetworkStatus{NetworkType::Ethernet, std::nullopt}));
}

struct EthtoolCase {
    const char* name;
    const char* sysfs_speed;  // nullptr: no speed file
    const char* output;
    std::optional<std::uint64_t> expected;
};

// NetworkProbe already is a test fixture, so the parameter comes from WithParamInterface.
// TestWithParam would bring in a second Test base.
class EthtoolSpeed : public NetworkProbe, public ::testing::WithParamInterface<EthtoolCase> {};

TEST_P(EthtoolSpeed, ReadsTheFirstUsableSpeedLine) {
    route_table("eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    interface("eth0");
    // Both ways into ethtool are covered: no speed file at all, and a file whose content is of no
    // use.
    if (GetParam().sysfs_speed) interface_file("eth0", "speed", GetParam().sysfs_speed);
    programs_.add("ethtool", GetParam().output);
    EXPECT_EQ(network_status(roots()).speed_bps, GetParam().expected);
}

// A line that cannot be used is passed over and the next one tried. 99999999999Gb/s would be about
// 10^20, beyond the 64-bit limit of about 1.8 * 10^19, and the long number after it does not fit
// either, so 7Kbit gives 7000. The huge sysfs speed, times 1000000, lands just above that limit,
// while 18446744073709 would still fit. "Link speed" is not the key, because the whole text before
// the colon has to be speed.
INSTANTIATE_TEST_SUITE_P(
    Lines, EthtoolSpeed,
    ::testing::Values(
        EthtoolCase{"gigabits", nullptr, "\tSpeed: 10Gb/s\n", 10000000000},
        EthtoolCase{"gbit", "-1", "Speed: 2 Gbit per second\n", 2000000000},
        EthtoolCase{"megabit_lower_case_key", "0", "  speed : 100Mbit\n", 100000000},
        EthtoolCase{"kilobits", nullptr, "SPEED: 54 Kb/s\n", 54000},
        EthtoolCase{"no_unit", nullptr, "Speed: 300\n", 300},
        EthtoolCase{"unknown_then_known", nullptr, "Speed: Unknown!\nSpeed: 40Mb/s\n", 40000000},
        EthtoolCase{"overflow_then_known", nullptr,
                    "Speed: 99999999999Gb/s\nSpeed: 99999999999999999999999\nSpeed: 7Kbit\n", 7000},
        EthtoolCase{"invalid_utf8_line_skipped", nullptr, "Speed: 1Gb/s\xff\nSpeed: 5Mb/s\n",
                    5000000},
        EthtoolCase{"other_keys_ignored", nullptr, "Duplex: Full\nLink speed 100Mb/s\n",
                    std::nullopt},
        EthtoolCase{"huge_sysfs_speed_overflows", "18446744073710", "", std::nullopt},
        EthtoolCase{"garbled_sysfs_speed", "fast", "Speed: 1Gb/s\n", 1000000000}),
    [](const auto& info) { return std::string(info.param.name); });

// These texts go into the metrics JSON as networkType, so changing one changes what a reader of
// that document receives.
TEST(NetworkTypeName, WireTexts) {
    EXPECT_EQ(network_type_name(NetworkType::Wifi), "wifi");
    EXPECT_EQ(network_type_name(NetworkType::Ethernet), "ethernet");
    EXPECT_EQ(network_type_name(NetworkType::Offline), "offline");
}

}  // namespace
}  // namespace vesk
