/*
 * Reads charge and charging state from small sysfs text files. One battery directory is chosen
 * first and both readers work on it, so the two values describe the same battery. Each reader
 * gives up on its own, so one value can be known while the other is not.
 */
#include "device/battery.hpp"

#include <string>

#include "platform/numbers.hpp"
#include "platform/read_text_file.hpp"
#include "platform/text.hpp"

namespace vesk {

namespace {

// The first entry whose name starts with "BAT", in the order the kernel lists them.
std::optional<std::filesystem::path> first_battery(const std::filesystem::path& supplies) {
    const auto names = list_directory_in_order(supplies);
    if (!names) return std::nullopt;
    for (const std::string& name : *names) {
        if (to_valid_utf8(name).starts_with("BAT")) return supplies / name;
    }
    return std::nullopt;
}

std::optional<std::uint8_t> read_percent(const std::filesystem::path& battery) {
    const auto text = read_text_file(battery / "capacity");
    if (!text) return std::nullopt;
    const auto value = parse_unsigned<std::uint64_t>(trim(*text));
    // Range-checked while still 64 bits wide, because narrowing first would turn 300 into 44.
    if (!value || *value > 100) return std::nullopt;
    return static_cast<std::uint8_t>(*value);
}

std::optional<bool> read_charging(const std::filesystem::path& battery) {
    const auto text = read_text_file(battery / "status");
    if (!text) return std::nullopt;
    const std::string_view status = trim(*text);
    // A full battery counts as charging; a word other than these four leaves the state unknown.
    if (status == "Full" || status == "Charging") return true;
    if (status == "Discharging" || status == "Not charging") return false;
    return std::nullopt;
}

}  // namespace

BatteryStatus battery_status(const ProbeRoots& roots) {
    const auto battery = first_battery(roots.sys / "class/power_supply");
    if (!battery) return {};
    return {read_percent(*battery), read_charging(*battery)};
}

}  // namespace vesk
