/*
 * Checks battery_status() against a made-up sysfs tree in a temporary directory. The tests write
 * the capacity and status files of power supplies and compare the result as a whole, where charge
 * and charging state can each be unknown without the other.
 */
#include "device/battery.hpp"

#include <gtest/gtest.h>

#include "support/fake_machine.hpp"

namespace vesk {
namespace {

using testing::TempDir;
using testing::write_file;

struct BatteryCase {
    const char* name;
    const char* capacity;  // nullptr: no such file
    const char* status;    // nullptr: no such file
    BatteryStatus expected;
};

class BatteryFiles : public ::testing::TestWithParam<BatteryCase> {};

TEST_P(BatteryFiles, PercentAndChargingAreIndependentlyKnown) {
    TempDir sys;
    const auto battery = sys.path() / "class/power_supply/BAT0";
    // Created even when neither file follows, so "no_files" tests an empty battery directory and
    // not a missing one.
    std::filesystem::create_directories(battery);
    if (GetParam().capacity) write_file(battery / "capacity", GetParam().capacity);
    if (GetParam().status) write_file(battery / "status", GetParam().status);
    EXPECT_EQ(battery_status({.sys = sys.path()}), GetParam().expected);
}

// "Full" counts as charging, and an unknown or lower-case status gives no charging state. A charge
// outside 0 to 100 is dropped, not clamped, while the status beside it is still used: "101" with
// "Discharging" gives no percentage and false. Blanks, a plus sign and a missing newline are
// accepted.
INSTANTIATE_TEST_SUITE_P(
    States, BatteryFiles,
    ::testing::Values(BatteryCase{"discharging", "85\n", "Discharging\n", {85, false}},
                      BatteryCase{"not_charging", "85\n", "Not charging\n", {85, false}},
                      BatteryCase{"charging", "40\n", "Charging\n", {40, true}},
                      BatteryCase{"full", "100\n", "Full\n", {100, true}},
                      BatteryCase{"other_status", "85\n", "Unknown\n", {85, std::nullopt}},
                      BatteryCase{"status_case_matters", "85", "charging", {85, std::nullopt}},
                      BatteryCase{"above_100", "101\n", "Discharging\n", {std::nullopt, false}},
                      BatteryCase{"zero_with_spaces_and_plus", " +0 \n", "Full", {0, true}},
                      BatteryCase{"negative", "-5\n", "Charging\n", {std::nullopt, true}},
                      BatteryCase{"garbage", "lots\n", "\xff\xfe", {}},
                      BatteryCase{"huge", "99999999999999999999999\n", nullptr, {}},
                      BatteryCase{"no_files", nullptr, nullptr, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Battery, MachineWithoutBatteryKnowsNothing) {
    TempDir sys;
    // All three have readable files that would give 50 and charging, so only their names rule them
    // out; "bat1" shows that case matters.
    for (const char* supply : {"AC", "ucsi-source-psy-USBC000:001", "bat1"}) {
        write_file(sys.path() / "class/power_supply" / supply / "capacity", "50\n");
        write_file(sys.path() / "class/power_supply" / supply / "status", "Charging\n");
    }
    EXPECT_EQ(battery_status({.sys = sys.path()}), BatteryStatus{});
}

TEST(Battery, MissingPowerSupplyClassKnowsNothing) {
    TempDir sys;
    EXPECT_EQ(battery_status({.sys = sys.path()}), BatteryStatus{});
}

TEST(Battery, FindsTheBatteryAmongOtherSupplies) {
    TempDir sys;
    write_file(sys.path() / "class/power_supply/AC/online", "1\n");
    // "BATT" must be found too, so a battery's name need not end in a number.
    write_file(sys.path() / "class/power_supply/BATT/capacity", "63\n");
    write_file(sys.path() / "class/power_supply/BATT/status", "Charging\n");
    // The outer parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(battery_status({.sys = sys.path()}), (BatteryStatus{63, true}));
}

}  // namespace
}  // namespace vesk
