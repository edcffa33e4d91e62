// Cost per call of the probes the transfer-policy gate runs on every guarded request.
//
// Scenarios:
//   machine        the real /proc and /sys and the real PATH of this machine
//   laptop-tree    a fake /sys with BAT0 and a wireless default interface whose sysfs speed is
//                  known, so no program runs
//   ethtool-true   the same tree with an unknown sysfs speed and `ethtool` = /bin/true on PATH:
//                  the price of one spawn of a small program
//   ethtool-sh     the same with `ethtool` = a /bin/sh script printing a speed line

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "device/battery.hpp"
#include "device/network.hpp"

namespace fs = std::filesystem;
using namespace vesk;

namespace {

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Median over `rounds` of the mean time per call of `iterations` calls, in microseconds.
double microseconds_per_call(const std::function<void()>& call, int iterations, int rounds = 5) {
    std::vector<double> means;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < iterations; ++i) call();
        const std::chrono::duration<double, std::micro> spent =
            std::chrono::steady_clock::now() - start;
        means.push_back(spent.count() / iterations);
    }
    std::sort(means.begin(), means.end());
    return means[means.size() / 2];
}

void report(const char* scenario, const char* probe, double microseconds) {
    std::printf("%-14s %-16s %10.1f us/call\n", scenario, probe, microseconds);
}

void measure(const char* scenario, const ProbeRoots& roots, int cheap_iterations,
             int spawn_iterations) {
    report(scenario, "battery_status",
           microseconds_per_call([&] { (void)battery_status(roots); }, cheap_iterations));
    report(scenario, "network_type",
           microseconds_per_call([&] { (void)network_type(roots); }, cheap_iterations));
    report(scenario, "network_status",
           microseconds_per_call([&] { (void)network_status(roots); }, spawn_iterations));
}

}  // namespace

int main() {
    measure("machine", ProbeRoots{}, 20000, 500);

    std::string pattern = (fs::temp_directory_path() / "vesk-probe-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path root = pattern;
    const ProbeRoots laptop{.proc = root / "proc", .sys = root / "sys"};
    write_file(laptop.sys / "class/power_supply/AC/online", "1\n");
    write_file(laptop.sys / "class/power_supply/BAT0/capacity", "85\n");
    write_file(laptop.sys / "class/power_supply/BAT0/status", "Discharging\n");
    write_file(
        laptop.proc / "net/route",
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n");
    fs::create_directories(laptop.sys / "class/net/wlan0/wireless");
    write_file(laptop.sys / "class/net/wlan0/speed", "866\n");
    measure("laptop-tree", laptop, 20000, 20000);

    write_file(laptop.sys / "class/net/wlan0/speed", "-1\n");
    const fs::path programs = root / "bin";
    fs::create_directories(programs);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (programs.string() + ":" + old_path).c_str(), 1);

    fs::create_symlink("/bin/true", programs / "ethtool");
    report("ethtool-true", "network_status",
           microseconds_per_call([&] { (void)network_status(laptop); }, 500));

    fs::remove(programs / "ethtool");
    write_file(programs / "ethtool", "#!/bin/sh\necho '\tSpeed: 866Mb/s'\n");
    fs::permissions(programs / "ethtool", fs::perms::owner_all);
    report("ethtool-sh", "network_status",
           microseconds_per_call([&] { (void)network_status(laptop); }, 500));

    setenv("PATH", old_path.c_str(), 1);
    fs::remove_all(root);
    return 0;
}
