/*
 * Builds a node's configuration as JSON and moves it to and from the home's configuration file. A
 * test can change members of ready_config's result before passing it to write_config_file.
 */
#include "support/config_file.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vesk::testing {

json::Json ready_config(const TestHome& home, const std::string& api_origin, std::uint16_t port) {
    constexpr std::uint64_t kGiB = 1ull << 30;
    return {
        {"apiOrigin", api_origin},
        {"token", "session-token-of-ana"},
        {"user", {{"createdAt", 1}, {"id", "user-ana"}, {"role", "user"}, {"username", "ana"}}},
        {"nodeId", nullptr},
        {"deviceName", "Test node"},
        {"port", port},
        {"quotaBytes", 3 * kGiB},
        {"privateQuotaBytes", 2 * kGiB},
        {"publicQuotaBytes", kGiB},
        {"dataDir", home.data_dir().string()},
    };
}

void write_config_file(const TestHome& home, const json::Json& config) {
    std::filesystem::create_directories(home.config_file().parent_path());
    // Truncating drops the old text, so a shorter configuration leaves no tail behind.
    std::ofstream out(home.config_file(), std::ios::binary | std::ios::trunc);
    out << config.dump(2);
    // A failed open also leaves the stream in error, so this check covers it.
    if (!out) throw std::runtime_error("cannot write " + home.config_file().string());
}

json::Json read_config_file(const TestHome& home) {
    std::ifstream in(home.config_file(), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + home.config_file().string());
    std::ostringstream text;
    text << in.rdbuf();
    return json::Json::parse(text.str());
}

}  // namespace vesk::testing
