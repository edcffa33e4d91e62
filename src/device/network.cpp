/*
 * Finds the interface that carries the default route, then its type and link speed. The name comes
 * from the first of three sources that offers one: the kernel's route table, the `ip` program, or
 * a scan of sysfs for a live link. Type and speed are then looked up under that name. Nothing is
 * cached, so each query probes again, and a source that cannot be read simply counts as having no
 * answer.
 */
#include "device/network.hpp"

#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process.hpp"
#include "platform/read_text_file.hpp"
#include "platform/text.hpp"
#include "platform/text.hpp"

namespace vesk {

namespace {

// The route table writes destinations as eight hex digits, and all zeros marks a default route.
constexpr std::string_view kDefaultDestination = "00000000";
// The kernel's RTF_GATEWAY bit: flags of 0003 have it set, 0001 do not.
constexpr std::uint32_t kGatewayFlag = 0x0002;

// Accepts either letter case and one leading plus sign; empty text, a foreign character or a value
// beyond 32 bits gives nothing.
std::optional<std::uint32_t> parse_hex_flags(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // Another digit fits only while the top four bits are free: 0x0FFFFFFF can take one more,
        // 0x10000000 cannot. Leading zeros therefore do no harm.
        if (value > (std::numeric_limits<std::uint32_t>::max() >> 4)) return std::nullopt;
        value = (value << 4) | digit;
    }
    return value;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::int64_t digit = c - '0';
        // Digits of a negative number are subtracted as they come, so "-12" runs through -1 to
        // -12. The smallest 64-bit value can thus be read, although its positive counterpart would
        // not fit.
        if (__builtin_mul_overflow(value, std::int64_t{10}, &value) ||
            __builtin_add_overflow(value, negative ? -digit : digit, &value))
            return std::nullopt;
    }
    return value;
}

// Prefers a default route through a gateway; any default route is the fallback.
std::optional<std::string> interface_from_route_table(const std::filesystem::path& proc) {
    const auto table = read_text_file(proc / "net/route");
    if (!table) return std::nullopt;
    std::optional<std::string> any_default;
    for (const std::string_view line : split_lines(*table)) {
        const auto fields = split_whitespace(line);
        // Also skips the heading line, whose second field is a word rather than an address.
        if (fields.size() < 2 || fields[1] != kDefaultDestination) continue;
        // The flags are the fourth field; a line too short to have them can still serve as the
        // fallback.
        if (fields.size() >= 4) {
            const auto flags = parse_hex_flags(fields[3]);
            if (flags && (*flags & kGatewayFlag) != 0) return std::string(fields[0]);
        }
        // Keeps the earliest default route, so later ones without a gateway do not replace it.
        if (!any_default) any_default = std::string(fields[0]);
    }
    return any_default;
}

// Takes the word after the first "dev" in the output: "default via GATEWAY dev eth0 proto dhcp"
// gives eth0. With several default routes the first one printed decides.
std::optional<std::string> interface_from_ip_command() {
    const auto run = run_process("ip", {"-o", "route", "show", "default"});
    if (!run) return std::nullopt;
    const std::string output = to_valid_utf8(run->output);
    const auto words = split_whitespace(output);
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] != "dev") continue;
        if (i + 1 < words.size()) return std::string(words[i + 1]);
        return std::nullopt;
    }
    return std::nullopt;
}

bool file_holds(const std::filesystem::path& path, std::string_view expected) {
    const auto text = read_text_file(path);
    // A file that cannot be read counts as not holding the value.
    return text && trim(*text) == expected;
}

// The first interface, other than loopback, that is up or has a carrier.
std::optional<std::string> first_live_interface(const std::filesystem::path& interfaces) {
    const auto names = list_directory_in_order(interfaces);
    if (!names) return std::nullopt;
    for (const std::string& name : *names) {
        if (name == "lo") continue;
        const std::filesystem::path interface = interfaces / name;
        // Either sign is enough, so an interface whose operstate is "unknown" still counts when
        // its carrier is 1.
        if (file_holds(interface / "operstate", "up") || file_holds(interface / "carrier", "1"))
            return name;
    }
    return std::nullopt;
}

// The first two sources name a real default route; the scan knows nothing of routes and only finds
// a live link. `roots` redirects the file lookups, while the `ip` program reports on the running
// system whatever `roots` says.
std::optional<std::string> default_interface(const ProbeRoots& roots) {
    if (auto name = interface_from_route_table(roots.proc)) return name;
    if (auto name = interface_from_ip_command()) return name;
    return first_live_interface(roots.sys / "class/net");
}

// Tells only wireless from the rest, so a bridge or tunnel that holds the default route is
// reported as Ethernet.
NetworkType classify(const std::filesystem::path& interfaces, const std::string& name) {
    if (name == "lo") return NetworkType::Offline;
    std::error_code ignored;
    // The error code overload does not throw; on an error the status has a type that `exists`
    // takes as absent, and the interface is then classed as Ethernet.
    const bool wireless = std::filesystem::exists(
        std::filesystem::symlink_status(interfaces / name / "wireless", ignored));
    return wireless ? NetworkType::Wifi : NetworkType::Ethernet;
}

std::optional<std::uint64_t> speed_from_sysfs(const std::filesystem::path& interface) {
    const auto text = read_text_file(interface / "speed");
    if (!text) return std::nullopt;
    // Drivers that do not know the speed report -1 (or fail the read).
    const auto megabits = parse_signed(trim(*text));
    // Zero is treated as unknown too, and the cast below relies on the value being positive.
    if (!megabits || *megabits < 1) return std::nullopt;
    std::uint64_t bits = 0;
    // The file counts megabits, and the result is in bits per second: 1000 becomes 1000000000.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(*megabits), std::uint64_t{1000000},
                               &bits))
        return std::nullopt;
    return bits;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Looks for the unit anywhere in the value, with exact letter case. A value without a known unit
// is taken as plain bits per second.
std::uint64_t unit_multiplier(std::string_view value) {
    const auto has = [&](std::string_view unit) {
        return value.find(unit) != std::string_view::npos;
    };
    if (has("Gb/s") || has("Gbit")) return 1000000000;
    if (has("Mb/s") || has("Mbit")) return 1000000;
    if (has("Kb/s") || has("Kbit")) return 1000;
    return 1;
}

// The speed in one `ethtool` line such as "\tSpeed: 866Mb/s"; nothing for other lines and for
// "Speed: Unknown!".
std::optional<std::uint64_t> speed_from_ethtool_line(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (!equals_ignoring_ascii_case(trim(line.substr(0, colon)), "speed")) return std::nullopt;
    const std::string_view value = trim(line.substr(colon + 1));
    const std::size_t first_digit = value.find_first_of("0123456789");
    if (first_digit == std::string_view::npos) return std::nullopt;
    std::uint64_t number = 0;
    // Stops at the first character that is not a digit, so "866Mb/s" gives 866, which the unit
    // turns into 866000000.
    for (std::size_t i = first_digit; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        if (__builtin_mul_overflow(number, std::uint64_t{10}, &number) ||
            __builtin_add_overflow(number, static_cast<std::uint64_t>(value[i] - '0'), &number))
            return std::nullopt;
    }
    std::uint64_t bits = 0;
    if (__builtin_mul_overflow(number, unit_multiplier(value), &bits)) return std::nullopt;
    return bits;
}

std::optional<std::uint64_t> speed_from_ethtool(const std::string& name) {
    const auto run = run_process("ethtool", {name});
    if (!run) return std::nullopt;
    for (const std::string_view line : split_lines(run->output)) {
        // A line that is not valid UTF-8 is passed over, and the search goes on with the next one.
        if (!is_valid_utf8(line)) continue;
        if (auto speed = speed_from_ethtool_line(line)) return speed;
    }
    return std::nullopt;
}

}  // namespace

std::string_view network_type_name(NetworkType type) {
    switch (type) {
        case NetworkType::Wifi:
            return "wifi";
        case NetworkType::Ethernet:
            return "ethernet";
        case NetworkType::Offline:
            return "offline";
    }
    // Reached only by a value outside the enumerators; it keeps the function from ending without a
    // return value.
    return "offline";
}

// Picks and classifies the interface just as `network_status` does, but leaves out the speed and
// so does not start `ethtool`.
NetworkType network_type(const ProbeRoots& roots) {
    const auto name = default_interface(roots);
    if (!name) return NetworkType::Offline;
    return classify(roots.sys / "class/net", *name);
}

NetworkStatus network_status(const ProbeRoots& roots) {
    const auto name = default_interface(roots);
    if (!name) return {};
    const std::filesystem::path interfaces = roots.sys / "class/net";
    NetworkStatus status{classify(interfaces, *name), speed_from_sysfs(interfaces / *name)};
    // The program is started only when sysfs gave no usable speed; if it knows none either, the
    // speed stays empty while the type is still reported.
    if (!status.speed_bps) status.speed_bps = speed_from_ethtool(*name);
    return status;
}

}  // namespace vesk
