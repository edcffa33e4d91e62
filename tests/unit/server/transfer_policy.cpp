/*
 * Checks transfers_allowed against machines made of temporary files laid out like Linux's /proc
 * and /sys. FakeMachine writes a route table, interface directories and power supply files, and
 * its roots are handed to the policy in place of the real ones. One suite compares the decision
 * for combinations of link, power and the two config switches. The other leaves out the route
 * table and uses a fake `ip` program as a tripwire, to see whether the network was probed.
 */
#include "server/transfer_policy.hpp"

#include <gtest/gtest.h>

#include "support/fake_machine.hpp"

namespace vesk {
namespace {

using testing::FakePrograms;
using testing::TempDir;
using testing::write_file;

enum class Link { Wired, Wifi, Offline };
// OnlyMains has a power supply entry but no battery, NoBattery has no power supply files at all;
// the last five are status texts of one battery.
enum class Power { NoBattery, OnlyMains, Discharging, NotCharging, Charging, Full, UnknownStatus };

struct PolicyCase {
    // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    Link link;
    Power power;
    bool wifi_only;
    bool charging_only;
    bool allowed;
};

// A machine described by its kernel files: a default route over one interface and maybe a battery.
class FakeMachine {
  public:
    FakeMachine(Link link, Power power) {
        constexpr std::string_view header =
            "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n";
        const std::string name = link == Link::Wifi ? "wlan0" : "eth0";
        // Offline still has a route table, holding just its header, and a loopback interface. The
        // probe thus reads an answer instead of finding no table and turning to `ip`.
        if (link == Link::Offline) {
            write_file(proc_.path() / "net/route", header);
            std::filesystem::create_directories(sys_.path() / "class/net/lo");
        } else {
            // A destination and a mask of all zeros mark the default route; the interface name
            // that starts the row is also the name of its directory under class/net.
            write_file(
                proc_.path() / "net/route",
                std::string(header) + name + "\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\n");
            std::filesystem::create_directories(sys_.path() / "class/net" / name);
            // Linux gives wireless interfaces this directory; the wired machine has none.
            if (link == Link::Wifi)
                std::filesystem::create_directories(sys_.path() / "class/net" / name / "wireless");
        }
        const auto supplies = sys_.path() / "class/power_supply";
        switch (power) {
            case Power::NoBattery:
                break;
            case Power::OnlyMains:
                write_file(supplies / "AC/online", "1\n");
                break;
            case Power::Discharging:
                battery("Discharging\n");
                break;
            case Power::NotCharging:
                battery("Not charging\n");
                break;
            case Power::Charging:
                battery("Charging\n");
                break;
            case Power::Full:
                battery("Full\n");
                break;
            case Power::UnknownStatus:
                battery("Unknown\n");
                break;
        }
    }

    // The roots name directories held by this object, so it must stay alive while they are in use.
    ProbeRoots roots() const { return {.proc = proc_.path(), .sys = sys_.path()}; }

  private:
    void battery(std::string_view status) {
        write_file(sys_.path() / "class/power_supply/BAT0/capacity", "55\n");
        write_file(sys_.path() / "class/power_supply/BAT0/status", status);
    }

    TempDir proc_;
    TempDir sys_;
};

class TransferPolicy : public ::testing::TestWithParam<PolicyCase> {
  protected:
    FakePrograms programs_;  // an empty PATH: no `ip` to fall back on
};

TEST_P(TransferPolicy, SwitchesMeetTheMachine) {
    const PolicyCase& c = GetParam();
    const FakeMachine machine(c.link, c.power);
    Config config;
    config.wifi_only = c.wifi_only;
    config.charging_only = c.charging_only;
    EXPECT_EQ(transfers_allowed(config, machine.roots()), c.allowed);
}

// Wired and offline both fail wifi_only. Under charging_only, Discharging and Not charging are
// refused, while a full battery, an unknown status and no battery pass. With both switches on,
// both conditions must hold: Wi-Fi while discharging fails, and so does wired while charging.
INSTANTIATE_TEST_SUITE_P(
    Machines, TransferPolicy,
    ::testing::Values(
        PolicyCase{"no_switches_offline_discharging", Link::Offline, Power::Discharging, false,
                   false, true},
        PolicyCase{"wifi_only_on_wired", Link::Wired, Power::NoBattery, true, false, false},
        PolicyCase{"wifi_only_offline", Link::Offline, Power::NoBattery, true, false, false},
        PolicyCase{"wifi_only_on_wifi", Link::Wifi, Power::Discharging, true, false, true},
        PolicyCase{"charging_only_discharging", Link::Wifi, Power::Discharging, false, true, false},
        PolicyCase{"charging_only_not_charging", Link::Wired, Power::NotCharging, false, true,
                   false},
        PolicyCase{"charging_only_charging", Link::Wired, Power::Charging, false, true, true},
        PolicyCase{"charging_only_full", Link::Wired, Power::Full, false, true, true},
        PolicyCase{"charging_only_unknown_status", Link::Wired, Power::UnknownStatus, false, true,
                   true},
        PolicyCase{"charging_only_without_battery", Link::Wired, Power::NoBattery, false, true,
                   true},
        PolicyCase{"charging_only_mains_only", Link::Wired, Power::OnlyMains, false, true, true},
        PolicyCase{"both_on_wifi_charging", Link::Wifi, Power::Charging, true, true, true},
        PolicyCase{"both_on_wifi_discharging", Link::Wifi, Power::Discharging, true, true, false},
        PolicyCase{"both_on_wired_charging", Link::Wired, Power::Charging, true, true, false}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

// The link type is asked of `ip` when the kernel has no route table to read, which shows whether
// the network probe ran at all: only a policy that needs the link type may pay for it.
struct ProbeCase {
    const char* name;
    bool wifi_only;
    bool charging_only;
    bool network_probed;
};

class TransferPolicyProbes : public ::testing::TestWithParam<ProbeCase> {
  protected:
    FakePrograms programs_;
    TempDir proc_;  // no net/route
    TempDir sys_;
};

TEST_P(TransferPolicyProbes, RunOnlyWhenTheirAnswerCounts) {
    const ProbeCase& c = GetParam();
    // The fake prints a default route over wlan0, matching the directory made next, so a probe
    // that does run finds Wi-Fi.
    programs_.add("ip", "default via 192.168.1.1 dev wlan0 proto dhcp metric 600");
    std::filesystem::create_directories(sys_.path() / "class/net/wlan0/wireless");
    Config config;
    config.wifi_only = c.wifi_only;
    config.charging_only = c.charging_only;
    // Allowed in all four rows: the link is Wi-Fi, and having no power supply files passes
    // charging_only. The rows therefore differ only in whether `ip` ran.
    EXPECT_TRUE(transfers_allowed(config, {.proc = proc_.path(), .sys = sys_.path()}));
    // No recorded arguments means that the program was not started.
    EXPECT_EQ(programs_.arguments("ip").has_value(), c.network_probed);
}

INSTANTIATE_TEST_SUITE_P(Switches, TransferPolicyProbes,
                         ::testing::Values(ProbeCase{"none", false, false, false},
                                           ProbeCase{"charging_only", false, true, false},
                                           ProbeCase{"wifi_only", true, false, true},
                                           ProbeCase{"both", true, true, true}),
                         [](const ::testing::TestParamInfo<ProbeCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vesk
