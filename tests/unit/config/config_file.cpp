/*
 * Checks update_config_file, which hands an edit the present content of the file and saves what
 * the edit leaves behind. The tests pass edits as callbacks and then compare the bytes on disk,
 * the reloaded Config and the names in the directory. The last of these catches temporary files
 * left over, as the lock file is the one extra name expected. Saving, refusing, changing nothing
 * and writing from several threads are each covered.
 */
#include "config/config_file.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/storage_fixture.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TemporaryDirectory;
using testing::write_file;

// Written on one line, unlike the indented layout the program saves, so even a rewrite with the
// same values shows up in a byte comparison.
constexpr const char* kHandWritten =
    R"({"apiOrigin":"https://api.example","token":"t1","port":1234,"dataDir":"/data"})";

// A Config that differs from the defaults in several fields. The private part equals the total, so
// the quotas add up, and the "ä" in the name shows whether text beyond ASCII is saved unescaped.
Config signed_in() {
    Config config;
    config.api_origin = "https://api.example";
    config.token = "secret";
    config.user = User{1700000000000, "u1", "owner", "ana"};
    config.device_key = std::string(64, 'a');
    config.device_name = "Näs";
    config.quota_bytes = config.private_quota_bytes = 1024;
    config.data_dir = "/data/vesk";
    return config;
}

ConfigEdit set_to(const Config& config) {
    // Captures a copy, since the callers pass a temporary that is gone by the time the edit runs.
    // Assigning to `file` works whether or not a file existed.
    return [config](std::optional<Config>& file) {
        file = config;
        return Status{};
    };
}

// A set makes the comparison independent of the order in which the directory is listed.
std::set<std::string> names_in(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(ConfigFileUpdate, WritesTheExactLayoutOwnerOnlyAndLeavesOnlyItsLockBeside) {
    const TemporaryDirectory directory;
    const fs::path path = directory.path() / "conf.yaml";
    write_file(path, kHandWritten);
    // Starts with wider permissions, so the 0600 checked below must come from the update and not
    // from the file it replaces.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);

    ASSERT_TRUE(update_config_file(path, set_to(signed_in())));
    // Compares the whole text: the order of the fields, two-space indents, null for unset optional
    // values and no newline at the end. The raw string is split only to insert the 64-character
    // key.
    EXPECT_EQ(read_file(path), R"({
  "apiOrigin": "https://api.example",
  "token": "secret",
  "user": {
    "createdAt": 1700000000000,
    "id": "u1",
    "role": "owner",
    "username": "ana"
  },
  "nodeId": null,
  "deviceKey": ")" + std::string(64, 'a') +
                                   R"(",
  "slotKey": "primary",
  "deviceName": "Näs",
  "port": 49321,
  "quotaBytes": 1024,
  "publicQuotaBytes": 0,
  "privateQuotaBytes": 1024,
  "dataDir": "/data/vesk",
  "allowDownloads": true,
  "allowUploads": true,
  "chargingOnly": false,
  "wifiOnly": false,
  "updateManifestUrl": null
})");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(names_in(directory.path()), (std::set<std::string>{"conf.yaml", "conf.yaml.lock"}));

    auto reloaded = load_config(path);
    ASSERT_TRUE(reloaded) << reloaded.error();
    // Reading the file back must give an equal Config, so nothing is lost or altered on the way
    // through JSON.
    EXPECT_EQ(std::get<Config>(*reloaded), signed_in());
}

TEST(ConfigFileUpdate, EditChangesTheFileAsItIsNowAndKeepsTheRest) {
    const TemporaryDirectory directory;
    const fs::path path = directory.path() / "vesk.json";
    bool saw_no_file = false;
    // Without a file the edit still runs, with an empty optional, and leaving it empty is a
    // success.
    ASSERT_TRUE(update_config_file(path, [&](std::optional<Config>& file) {
        saw_no_file = !file;
        return Status{};
    }));
    EXPECT_TRUE(saw_no_file);
    EXPECT_FALSE(fs::exists(path)) << "an edit that sets nothing creates nothing";

    write_file(path, kHandWritten);
    ASSERT_TRUE(update_config_file(path, [](std::optional<Config>& file) {
        // 1234 comes from the file, not from the default of 49321, so the edit works on what is on
        // disk. The token and data directory checked below were not touched by it.
        EXPECT_EQ(file->port, 1234);
        file->port = 4321;
        return Status{};
    }));
    auto saved = load_config(path);
    ASSERT_TRUE(saved) << saved.error();
    const Config& config = std::get<Config>(*saved);
    EXPECT_EQ(config.port, 4321);
    EXPECT_EQ(config.token, "t1");
    EXPECT_EQ(config.data_dir, "/data");
}

TEST(ConfigFileUpdate, WritesNothingWhenTheEditFailsChangesNothingOrCannotBeSaved) {
    const TemporaryDirectory directory;
    const fs::path path = directory.path() / "vesk.json";
    write_file(path, kHandWritten);

    // Changes the port before failing, so the test also shows that a refused edit's changes are
    // dropped and its message comes back unaltered.
    const Status refused = update_config_file(path, [](std::optional<Config>& file) -> Status {
        file->port = 1;
        return fail("Run 'ostrel-vesk login' before setup.");
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Run 'ostrel-vesk login' before setup.");

    // Assigns the port the file already has. The update succeeds, but the result equals what was
    // read, so the file keeps its one-line layout.
    EXPECT_TRUE(update_config_file(path, [](std::optional<Config>& file) {
        file->port = 1234;
        return Status{};
    }));

    const Status unsaveable = update_config_file(path, [](std::optional<Config>& file) {
        // The byte 0xff cannot occur in UTF-8, so this path has no form in JSON and the save must
        // fail before the file is touched.
        file->data_dir = "/tmp/\xff";
        return Status{};
    });
    ASSERT_FALSE(unsaveable);
    EXPECT_EQ(unsaveable.error(), "path contains invalid UTF-8 characters");

    // One comparison covers all three updates above, as each of them had to leave the original
    // bytes in place.
    EXPECT_EQ(read_file(path), kHandWritten);
    EXPECT_EQ(names_in(directory.path()), (std::set<std::string>{"vesk.json", "vesk.json.lock"}));
}

// The edit must not even be called: it would see no usable content, and saving its result would
// destroy a file the user may still want to repair.
TEST(ConfigFileUpdate, FileThatCannotBeReadIsLeftAlone) {
    const TemporaryDirectory directory;
    const fs::path path = directory.path() / "vesk.json";
    write_file(path, "{not json");
    bool edited = false;
    const Status updated = update_config_file(path, [&](std::optional<Config>&) {
        edited = true;
        return Status{};
    });
    EXPECT_FALSE(updated);
    EXPECT_FALSE(edited);
    EXPECT_EQ(read_file(path), "{not json");
}

// Each update reads what the one before it wrote, so no increment is lost, and no writer's
// temporary is taken over by another.
TEST(ConfigFileUpdate, ConcurrentUpdatesTakeTurns) {
    const TemporaryDirectory directory;
    const fs::path path = directory.path() / "vesk.json";
    // Gives the counter its starting value of 1024.
    ASSERT_TRUE(update_config_file(path, set_to(signed_in())));

    constexpr int kThreads = 4;
    constexpr int kUpdates = 25;
    std::vector<std::string> failures;
    std::mutex failures_mutex;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < kUpdates; ++i) {
                const Status updated = update_config_file(path, [](std::optional<Config>& file) {
                    ++file->quota_bytes;
                    return Status{};
                });
                if (!updated) {
                    // The writers share one list, so adding to it needs the lock; reading it after
                    // the joins does not.
                    const std::lock_guard lock(failures_mutex);
                    failures.push_back(updated.error());
                }
            }
        });
    for (std::thread& writer : writers) writer.join();

    EXPECT_EQ(failures, std::vector<std::string>{});
    auto saved = load_config(path);
    ASSERT_TRUE(saved) << saved.error();
    // 4 threads with 25 updates each add 100, so the total must be 1124. Two writers starting from
    // the same content would lose a step and end lower.
    EXPECT_EQ(std::get<Config>(*saved).quota_bytes, 1024u + kThreads * kUpdates);
    EXPECT_EQ(names_in(directory.path()), (std::set<std::string>{"vesk.json", "vesk.json.lock"}));
}

}  // namespace
}  // namespace vesk
