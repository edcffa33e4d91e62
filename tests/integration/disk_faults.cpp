// What the real binary does when its disk refuses a change, runs full, or holds what a process
// that ended in the middle of a change left behind. A full disk is the kernel's own ENOSPC: a
// write's temporary is planted as a link to /dev/full, so that one write meets it.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "support/frozen_entry.hpp"
#include "support/loopback.hpp"
#include "support/node_fixture.hpp"
#include "support/tus_client.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kFullDiskNotice = "! The disk is full: No space left on device (os error 28)";

// A store file as an ended process could have left it two days ago, or a moment ago.
void leave_file(const fs::path& path, const std::string& content, bool old) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    if (old) fs::last_write_time(path, fs::file_time_type::clock::now() - 48h);
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The download of a whole upload: its bytes, or the status when it is not there.
std::string download(RunningNode& node, const std::string& id) {
    const HttpAnswer answer = node.call("GET", "/v1/files/" + id, node.owner_ticket());
    return answer.status == 200 ? answer.body : "status " + std::to_string(answer.status);
}

TEST(UploadRemoval, AFailureBetweenItsStepsLeavesTheUploadWhole) {
    // Each way of removing an upload, stopped after its first step by a record that cannot be
    // removed: a process killed there leaves the same state. The record goes first, so the
    // upload stays whole (the data file is removed only once the record is gone). Clearing moves
    // the whole store out of the way in one step before removing anything, so there the upload is
    // gone whole instead, and the failure to free its bytes is still answered as a failure.
    struct Case {
        std::string name;
        std::string method;
        std::string target;  // "{id}" stands for the upload id, "{location}" for its Location
        bool stays_whole;
    };
    const std::vector<Case> cases = {
        {"tus termination", "DELETE", "{location}", true},
        {"storage item deletion", "DELETE", "/v1/storage/items/private/file/{id}", true},
        {"clearing the store", "DELETE", "/v1/spaces/private/storage", false},
    };
    RunningNode node;
    TusClient owner(node, node.owner_ticket());
    std::string bytes;
    while (bytes.size() < 300) bytes += "the bytes of a whole upload ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string location = owner.upload(kPrivateFiles, bytes);
        const std::string id = id_of(location);
        std::string target = c.target;
        if (target == "{location}") target = location;
        if (const auto at = target.find("{id}"); at != std::string::npos) target.replace(at, 4, id);

        FrozenEntry record(record_file(node, "private", id));
        if (!record.works()) GTEST_SKIP() << "this process cannot make a file unremovable";
        const HttpAnswer refused = node.call(c.method, target, node.owner_ticket());
        EXPECT_NE(refused.status / 100, 2) << refused.raw;
        record.thaw();

        if (!c.stays_whole) {
            EXPECT_EQ(owner.head(location).status, 404);
            EXPECT_EQ(download(node, id), "status 404");
            EXPECT_FALSE(fs::exists(record_file(node, "private", id)));
            EXPECT_FALSE(fs::exists(data_file(node, "private", id)));
            continue;
        }
        EXPECT_EQ(owner.head(location).header("upload-offset"), std::to_string(bytes.size()));
        EXPECT_EQ(download(node, id), bytes);
        // Once the disk lets it, the removal completes.
        EXPECT_EQ(owner.remove(location).status, 204);
        EXPECT_FALSE(fs::exists(data_file(node, "private", id)));
    }
}

TEST(UploadRemoval, ARecordWhoseDataFileIsGoneIsSwept) {
    // What a removal killed between its two steps left, before the record went first: a record
    // of a complete upload without its data file. It is no upload any more (its download answers
    // 404), so the sweep removes it like a stale one; a whole complete upload of the same age
    // stays.
    NodeOptions options;
    options.start = false;
    RunningNode node(options);
    node.home().environment["OSTREL_VESK_TEST_CLEANUP_PERIOD_MS"] = "300";
    const std::string broken = "6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f1";
    const std::string whole = "6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f2";
    const fs::path store = node.home().data_dir() / "private";
    for (const std::string& id : {broken, whole}) {
        json::Json record = {{"complete", true},
                             {"createdAt", 1'000'000'000'000},
                             {"id", id},
                             {"length", 5},
                             {"metadata", ""},
                             {"offset", 5},
                             {"updatedAt", 1'000'000'000'000},
                             {"createdBy", "owner"},
                             {"publicReservationId", nullptr}};
        leave_file(store / "records" / (id + ".json"), record.dump(), true);
    }
    leave_file(store / "files" / (whole + ".data"), "12345", true);
    node.start();

    EXPECT_EQ(node.process().wait_for_line("Cleanup removed", 10s),
              "✓ Cleanup removed 1 stale upload(s) (0 bytes).");
    EXPECT_FALSE(fs::exists(store / "records" / (broken + ".json")));
    TusClient owner(node, node.owner_ticket());
    EXPECT_EQ(owner.head(std::string(kPrivateFiles) + "/" + broken).status, 404);
    EXPECT_EQ(download(node, whole), "12345");
}

TEST(Leftovers, OldTemporariesOfInterruptedWritesAreSwept) {
    NodeOptions options;
    options.start = false;
    RunningNode node(options);
    node.home().environment["OSTREL_VESK_TEST_CLEANUP_PERIOD_MS"] = "300";
    const fs::path store = node.home().data_dir() / "public";
    const std::string id = "0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5";
    const fs::path room = store / "kesta-spaces" / "0b5a3f60-1c1d-4e4e-9a9a-5e2f3c4d5e6f" /
                          "7d9e8f70-2a2b-4c4c-8b8b-6f7a8b9c0d1e";
    const std::vector<fs::path> old_temporaries = {
        store / "records" / (id + ".json.tmp"),
        store / "zuno-posts" / (id + ".post.json.tmp"),
        store / "mivo-envelopes" / (id + ".envelope.json.tmp"),
        room / (id + ".message.json.tmp"),
    };
    // A temporary written a moment ago may belong to a write under way; files that are no
    // temporaries of the node's writes are not its to remove.
    const std::vector<fs::path> kept = {
        store / "records" / ("0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d6.json.tmp"),
        store / "zuno-posts" / "notes.tmp",
        room / "notes.tmp",
    };
    for (const fs::path& path : old_temporaries) leave_file(path, "", true);
    leave_file(kept[0], "", false);
    for (std::size_t i = 1; i < kept.size(); ++i) leave_file(kept[i], "", true);
    node.start();

    EXPECT_TRUE(vesk::test::eventually(
        [&] {
            return std::none_of(old_temporaries.begin(), old_temporaries.end(),
                                [](const fs::path& path) { return fs::exists(path); });
        },
        10s));
    for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

TEST(FullDisk, ACreationTheDiskRefusesIsNotTheClientsFault) {
    RunningNode node;
    TusClient owner(node, node.owner_ticket());
    FrozenEntry files(node.home().data_dir() / "private" / "files");
    if (!files.works()) GTEST_SKIP() << "this process cannot make a directory unwritable";

    const HttpAnswer created = owner.create(kPrivateFiles, 10);
    EXPECT_EQ(created.status, 500) << created.raw;
    EXPECT_EQ(created.reason, "Tus Error");
    EXPECT_EQ(created.body, error_body("Vesk storage could not complete the request."));
    EXPECT_NE(node.process().wait_for_error_line("! Storage I/O error: ", 5s), "");
}

TEST(FullDisk, IsSaidOncePerSpellAndLeavesNoTemporaries) {
    RunningNode node;
    TusClient owner(node, node.owner_ticket());
    const std::string location = owner.create_location(kPrivateFiles, 30);
    fs::path temporary = record_file(node, "private", id_of(location));
    temporary.replace_extension(".staged.json.tmp");
    // The next write of the upload's record meets a full disk.
    const auto fill_disk = [&] { fs::create_symlink("/dev/full", temporary); };
    const auto notices = [&] {
        return count_of(node.process().collected_errors(), "disk is full");
    };

    for (int attempt = 0; attempt < 3; ++attempt) {
        fill_disk();
        const HttpAnswer refused = owner.patch(location, 0, patterned_bytes(10));
        EXPECT_EQ(refused.status, 500) << refused.raw;
        EXPECT_EQ(refused.body, error_body("Vesk storage could not complete the request."));
        EXPECT_FALSE(fs::is_symlink(temporary)) << "the failed write's temporary stays behind";
        fs::remove(temporary);
    }
    EXPECT_NE(node.process().wait_for_error_line(kFullDiskNotice, 5s), "");

    // A write that succeeds ends the spell; the next full disk is said again.
    EXPECT_EQ(owner.patch(location, 0, patterned_bytes(10)).status, 204);
    fill_disk();
    EXPECT_EQ(owner.patch(location, 10, patterned_bytes(10)).status, 500);
    EXPECT_TRUE(vesk::test::eventually([&] { return notices() == 2; }, 5s));
    EXPECT_EQ(notices(), 2u) << node.process().collected_errors();
    EXPECT_EQ(count_of(node.process().collected_errors(), "Storage I/O error"), 0u)
        << node.process().collected_errors();
}

TEST(ConfigurationSave, AFailureIsSaidOnTheLog) {
    NodeOptions options;
    options.start = false;
    RunningNode node(options);
    node.home().environment.insert({{"OSTREL_VESK_TEST_HEARTBEAT_REPLY_FLOOR_MS", "150"},
                                    {"OSTREL_VESK_TEST_HEARTBEAT_REPLY_CAP_MS", "300"}});
    node.start();
    FrozenEntry folder(node.home().config_file().parent_path());
    if (!folder.works()) GTEST_SKIP() << "this process cannot make a directory unwritable";

    // A reply that changes the configuration has to be saved.
    node.coordinator().change_heartbeat({{"deviceName", "Den"}});
    EXPECT_NE(node.process().wait_for_error_line("! Could not save the configuration: ", 5s), "")
        << node.process().collected_errors();

    // Once the disk lets it, a later reply saves it.
    folder.thaw();
    EXPECT_TRUE(vesk::test::eventually(
        [&] {
            std::ifstream in(node.home().config_file());
            const json::Json config = json::Json::parse(in, nullptr, false);
            return !config.is_discarded() && config.value("deviceName", "") == "Den";
        },
        5s));
}

}  // namespace
}  // namespace vesk::testing
