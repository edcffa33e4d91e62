/*
 * Checks how the configuration is found, loaded and judged ready for use. The file tests write
 * JSON into a fresh temporary home and look at what load_config returns: a Config, NotConfigured
 * or an error text. The quota and readiness tests build a Config in memory and touch no disk. The
 * path tests steer config_path and default_data_dir through environment variables, which belong to
 * the whole process, so the fixture sets a known state before each of its tests.
 */
#include "config/config.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/build_settings.hpp"
#include "config/paths.hpp"

namespace fs = std::filesystem;

namespace vesk {
namespace {

// Points HOME at a new directory and clears the variables that would override paths under it.
// TearDown removes the directory but leaves the environment as the test set it, so a later test
// has to rely on SetUp for its starting state.
class ConfigFiles : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/vesk-config-XXXXXX";
        root_ = mkdtemp(pattern);
        setenv("HOME", root_.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
        unsetenv("OSTREL_VESK_CONFIG");
        unsetenv("OSTREL_VESK_DATA_DIR");
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path write(const std::string& name, const std::string& text) {
        fs::path path = root_ / name;
        // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
        // closed before the path is returned.
        std::ofstream(path) << text;
        return path;
    }
    static std::string read(const fs::path& path) {
        std::stringstream text;
        text << std::ifstream(path).rdbuf();
        return text.str();
    }

    fs::path root_;
};

TEST_F(ConfigFiles, MinimalFileLoadsWithEveryDefault) {
    // The field has to be present, but a value of blanks gives way to the default origin.
    auto loaded = load_config(write("vesk.json", R"({"apiOrigin": "  "})"));
    ASSERT_TRUE(loaded) << loaded.error();
    const Config& config = std::get<Config>(*loaded);
    EXPECT_EQ(config.api_origin, default_api_origin());
    EXPECT_EQ(config.data_dir, root_ / ".local/share/ostrel/vesk");
    EXPECT_EQ(config.slot_key, "primary");
    EXPECT_EQ(config.device_key.size(), 64u);
    EXPECT_EQ(config.device_name, "Ostrel Vesk on " + local_hostname());
    EXPECT_EQ(config.port, 49321);
    EXPECT_EQ(config.quota_bytes + config.public_quota_bytes + config.private_quota_bytes, 0u);
    EXPECT_TRUE(config.allow_downloads && config.allow_uploads);
    EXPECT_FALSE(config.charging_only || config.wifi_only);
    EXPECT_FALSE(config.token || config.user || config.node_id || config.update_manifest_url);
}

TEST_F(ConfigFiles, AbsentFileIsNotConfigured) {
    auto loaded = load_config(root_ / "nothing.json");
    // A missing file is a successful load with its own result, so callers can tell it from a file
    // that is broken.
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(std::holds_alternative<NotConfigured>(*loaded));
}

TEST_F(ConfigFiles, BadFilesFailWithTheReadersMessage) {
    // Each text is searched for inside the error, so the reader may add more around it. The first
    // case puts the missing field at the closing brace, the 11th character of {"port": 1}; 70000
    // fails because a 16-bit port ends at 65535.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"port": 1})", "missing field `apiOrigin` at line 1 column 11"},
        {R"({"apiOrigin": "a", "apiOrigin": "b"})", "duplicate field `apiOrigin`"},
        {R"({"apiOrigin": "a", "port": 70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"apiOrigin": "a", "allowUploads": "yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"apiOrigin": "a", "user": {"id": "1", "role": "r", "username": "u"}})",
         "missing field `createdAt`"},
        {"not json", "expected value at line 1 column 2"},
    };
    for (const auto& [text, message] : cases) {
        const fs::path path = write("vesk.json", text);
        auto loaded = load_config(path);
        ASSERT_FALSE(loaded) << text;
        EXPECT_NE(loaded.error().find(message), std::string::npos) << loaded.error();
        EXPECT_EQ(read(path), text) << "a failed load must not rewrite the file";
    }
}

TEST_F(ConfigFiles, UnreadableFileReportsTheSystemError) {
    const fs::path path = root_ / "vesk.json";
    // A directory at the path makes reading fail even for root, whom permission bits would not
    // stop.
    fs::create_directory(path);
    auto loaded = load_config(path);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().find("(os error"), std::string::npos) << loaded.error();
}

// A key of 64 hex digits is kept as written, capitals included. One that is a digit short, a digit
// long or holds a "g" does not fail the load: it is replaced by a new key of 64 lower-case hex
// digits.
TEST_F(ConfigFiles, DeviceKeyIsKeptOnlyWhenWellFormed) {
    const std::string upper(64, 'A');
    const std::pair<std::string, bool> cases[] = {
        {upper, true},
        {std::string(63, 'a'), false},
        {std::string(65, 'a'), false},
        {std::string(63, 'a') + "g", false},
    };
    for (const auto& [key, kept] : cases) {
        auto loaded =
            load_config(write("vesk.json", R"({"apiOrigin": "x", "deviceKey": ")" + key + "\"}"));
        ASSERT_TRUE(loaded) << loaded.error();
        const std::string& result = std::get<Config>(*loaded).device_key;
        EXPECT_EQ(result == key, kept) << key;
        EXPECT_EQ(result.size(), 64u);
        if (!kept) {
            EXPECT_EQ(result.find_first_not_of("0123456789abcdef"), std::string::npos);
        }
    }
}

// The total must equal the sum of the two parts and must not be zero: 4 + 6 gives 10, 4 + 5 falls
// short, and 0 = 0 + 0 still counts as not configured. In the last case a wrapping sum would be 0,
// while the saturated one stays at UINT64_MAX and matches.
TEST(ConfigQuota, ConfiguredOnlyWhenTheHalvesAddUp) {
    const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, bool> cases[] = {
        {10, 4, 6, true},
        {10, 4, 5, false},
        {0, 0, 0, false},
        {UINT64_MAX, UINT64_MAX, 1, true},  // the halves add up with saturation
    };
    for (const auto& [total, shared, own, configured] : cases) {
        Config config;
        config.quota_bytes = total;
        config.public_quota_bytes = shared;
        config.private_quota_bytes = own;
        EXPECT_EQ(config.storage_configured(), configured) << total << " " << shared << " " << own;
    }
}

// Repairs one problem at a time, so each message shows which check comes next: session, then
// storage, then port. A token without a user is still a missing session.
TEST(ConfigReadiness, FirstFailureWins) {
    Config config;
    EXPECT_EQ(validate_config(config).error(), "Vesk session is missing. Run 'ostrel-vesk login'.");
    config.token = "t";
    EXPECT_EQ(validate_config(config).error(), "Vesk session is missing. Run 'ostrel-vesk login'.");
    config.user = User{1, "id", "user", "name"};
    EXPECT_EQ(validate_config(config).error(),
              "Vesk storage is not configured. Run 'ostrel-vesk setup --quota 10GiB'.");
    // The public part stays 0, so 0 + 10 matches the total and the port becomes the first failure.
    config.quota_bytes = config.private_quota_bytes = 10;
    config.port = 0;
    EXPECT_EQ(validate_config(config).error(), "Vesk port is invalid.");
    config.port = 1;
    EXPECT_TRUE(validate_config(config));
    config.token = "";
    EXPECT_FALSE(validate_config(config));
}

TEST_F(ConfigFiles, PathFollowsTheEnvironment) {
    setenv("OSTREL_VESK_CONFIG", (root_ / "x/conf.yaml").c_str(), 1);
    auto path = config_path();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, root_ / "x/conf.yaml");
    // Asking for the path also creates its parent directory.
    EXPECT_TRUE(fs::is_directory(root_ / "x"));

    // The explicit variable has to go first, or it would hide the default under HOME that is
    // checked next.
    unsetenv("OSTREL_VESK_CONFIG");
    EXPECT_EQ(*config_path(), root_ / ".config/ostrel/vesk.json");
    setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
    EXPECT_EQ(*config_path(), root_ / "xdg/ostrel/vesk.json");
    setenv("XDG_CONFIG_HOME", "", 1);
    EXPECT_EQ(*config_path(), fs::path("ostrel/vesk.json"));
    // The relative path made its directory in the working directory, outside root_, where TearDown
    // would not remove it.
    fs::remove_all("ostrel");

    setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(default_data_dir(), fs::path("/srv/data/ostrel/vesk"));
    // XDG_DATA_HOME is still set here, which shows that the program's own variable wins, and that
    // its value is used without a subdirectory added.
    setenv("OSTREL_VESK_DATA_DIR", "/srv/vesk", 1);
    EXPECT_EQ(default_data_dir(), fs::path("/srv/vesk"));
}

// A regular file stands where the parent directory would have to be, so creating it fails with
// ENOTDIR, error 20 on Linux.
TEST_F(ConfigFiles, PathFailsWhenItsDirectoryCannotBeMade) {
    write("blocker", "");
    setenv("OSTREL_VESK_CONFIG", (root_ / "blocker/vesk.json").c_str(), 1);
    auto path = config_path();
    ASSERT_FALSE(path);
    EXPECT_NE(path.error().find("(os error 20)"), std::string::npos) << path.error();
}

}  // namespace
}  // namespace vesk
