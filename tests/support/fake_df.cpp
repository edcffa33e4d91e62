/*
 * Puts a shell script named df and its canned output in a folder under the test home, and that
 * folder first on the home's PATH. Each run overwrites df.args, which the test reads back
 * afterwards.
 */
#include "support/fake_df.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace vesk::testing {

namespace {

fs::path fake_bin(const TestHome& home) {
    return home.root() / "fake-bin";
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

void install_fake_df(TestHome& home, const std::string& output) {
    const fs::path bin = fake_bin(home);
    fs::create_directories(bin);
    write_text(bin / "df.out", output);
    write_text(bin / "df", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (bin / "df.args").string() +
                               "'\ncat '" + (bin / "df.out").string() + "'\n");
    fs::permissions(bin / "df", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // Starts from the test process's PATH and replaces one already set in the home, so when both
    // fakes are used, install_fake_systemctl has to come second.
    home.environment["PATH"] = bin.string() + ":" + (path ? path : "/usr/bin:/bin");
}

// Used is total minus available: 1000 and 400 give 600. Available must not exceed total, or the
// unsigned subtraction wraps.
std::string df_output(std::uint64_t total_kib, std::uint64_t available_kib) {
    return "Filesystem     1024-blocks      Used Available Capacity Mounted on\n"
           "/dev/fake " +
           std::to_string(total_kib) + " " + std::to_string(total_kib - available_kib) + " " +
           std::to_string(available_kib) + " 50% /\n";
}

std::string fake_df_arguments(const TestHome& home) {
    std::ifstream in(fake_bin(home) / "df.args", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace vesk::testing
