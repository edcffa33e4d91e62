/*
 * Keeps the fake's state as files in one folder under the test home: the script, a growing list of
 * calls and a fail- file for each failing verb. The script checks for that file on every run, so a
 * verb can be made to fail between two commands.
 */
#include "support/fake_systemctl.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace vesk::testing {

namespace {

fs::path fake_directory(const TestHome& home) {
    return home.root() / "fake-systemctl";
}

}  // namespace

void install_fake_systemctl(TestHome& home) {
    const fs::path bin = fake_directory(home);
    fs::create_directories(bin);
    // Logs the call before the failure check, so failed calls are listed too. For "--user stop",
    // $2 is stop and fail-stop decides.
    std::ofstream(bin / "systemctl", std::ios::binary | std::ios::trunc)
        << "#!/bin/sh\n"
           "bin='"
        << bin.string()
        << "'\n"
           "echo \"$*\" >> \"$bin/calls\"\n"
           "if [ -f \"$bin/fail-$2\" ]; then cat \"$bin/fail-$2\" >&2; exit 1; fi\n"
           "exit 0\n";
    fs::permissions(bin / "systemctl", fs::perms::owner_all);
    const auto path = home.environment.find("PATH");
    const char* inherited = std::getenv("PATH");
    // Extends the PATH the home already has, so a fake installed earlier stays reachable.
    const std::string rest =
        path != home.environment.end() ? path->second : (inherited ? inherited : "/usr/bin:/bin");
    home.environment["PATH"] = bin.string() + ":" + rest;
    home.environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home.root() / "bus").string();
}

// Call install_fake_systemctl first: the file can't be created without its folder, and no error is
// raised.
void fail_systemctl_verb(const TestHome& home, const std::string& verb, const std::string& errors) {
    std::ofstream(fake_directory(home) / ("fail-" + verb), std::ios::binary | std::ios::trunc)
        << errors;
}

std::vector<std::string> systemctl_calls(const TestHome& home) {
    std::ifstream in(fake_directory(home) / "calls");
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
}

}  // namespace vesk::testing
