// What a full or failing disk does to every write path of the stores. Each path runs once on a
// sound disk, which tells the file calls it makes and what it leaves; then each of those calls in
// turn meets each fault, on a store of its own holding the same acknowledged content. A write
// that meets a fault must fail with the disk's own error, leave the store as it was or as a whole
// write leaves it (never a temporary, a partial record or a lost item), and keep the store index
// in step with the files.

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "platform/json_members.hpp"
#include "storage/envelopes.hpp"
#include "storage/file_tree.hpp"
#include "storage/items.hpp"
#include "storage/moves.hpp"
#include "storage/posts.hpp"
#include "storage/room_messages.hpp"
#include "storage/uploads.hpp"
#include "support/faulty_file_system.hpp"
#include "support/file_contents.hpp"
#include "support/manual_clock.hpp"
#include "support/scripted_source.hpp"
#include "support/storage_fixture.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::Fault;
using testing::FaultyFileSystem;
using testing::FileCall;
using testing::ScriptedSource;
using testing::StoreKind;

// The acknowledged content every scene starts with.
constexpr std::string_view kOpenUpload = "11111111-0000-4000-8000-000000000001";  // half received
constexpr std::string_view kDoneUpload = "11111111-0000-4000-8000-000000000002";
constexpr std::string_view kPost = "11111111-0000-4000-8000-000000000003";
constexpr std::string_view kEnvelope = "11111111-0000-4000-8000-000000000004";
constexpr std::string_view kSpace = "11111111-0000-4000-8000-000000000005";
constexpr std::string_view kRoom = "11111111-0000-4000-8000-000000000006";
constexpr std::string_view kMessage = "11111111-0000-4000-8000-000000000007";
// What the writes add.
constexpr std::string_view kMovedUpload = "22222222-0000-4000-8000-000000000001";
constexpr std::string_view kNewPost = "22222222-0000-4000-8000-000000000002";
constexpr std::string_view kNewEnvelope = "22222222-0000-4000-8000-000000000003";
constexpr std::string_view kNewSpace = "22222222-0000-4000-8000-000000000004";
constexpr std::string_view kNewRoom = "22222222-0000-4000-8000-000000000005";
constexpr std::string_view kNewMessage = "22222222-0000-4000-8000-000000000006";

constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

MovedFile moved_file() {
    return MovedFile{"filename cC5wbmc=", 1234, "ana"};
}

Post post(std::string_view id, std::string body) {
    Post made;
    made.author = "ana";
    made.body = std::move(body);
    made.created_at = 1000;
    made.id = std::string(id);
    return made;
}

Envelope envelope(std::string_view id) {
    Envelope made;
    made.body = "hello";
    made.created_at = 1000;
    made.id = std::string(id);
    made.recipient = "bo";
    made.sender = "ana";
    return made;
}

RoomMessage message(std::string_view id) {
    return {"ana", "hi", 1000, std::string(id)};
}

template <class T>
StorageStatus outcome_of(const StorageResult<T>& result) {
    if (!result) return storage_failure(result.error());
    return {};
}

StorageStatus receive(const PayloadStore& store, std::string_view id, const std::string& bytes) {
    ScriptedSource body(bytes);
    return put_moved_file(testing::direct_lock(store), id, bytes.size(), moved_file(), body);
}

// Every regular file under `root` with its bytes, in path order. Upload ids the store drew
// itself read "<new id>", so that two scenes that did the same compare equal.
using Tree = std::vector<std::pair<std::string, std::string>>;

Tree tree_of(const fs::path& root) {
    static const std::regex drawn_id(
        "(?!11111111|22222222)[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        tree.emplace_back(
            std::regex_replace(fs::relative(entry.path(), root).string(), drawn_id, "<new id>"),
            std::regex_replace(testing::read_file(entry.path()), drawn_id, "<new id>"));
    }
    std::ranges::sort(tree);
    return tree;
}

// `tree` with the file at `path` taken as it is in `from`.
Tree with_file_of(Tree tree, const Tree& from, const std::string& path) {
    const auto kept = std::ranges::find(from, path, &Tree::value_type::first);
    if (kept == from.end()) return tree;
    std::erase_if(tree, [&](const auto& file) { return file.first == path; });
    tree.push_back(*kept);
    std::ranges::sort(tree);
    return tree;
}

struct Figures {
    std::uint64_t admission = 0;
    std::uint64_t used = 0;
    std::uint64_t records = 0;
    bool operator==(const Figures&) const = default;
};

Figures figures_of(const PayloadStore& store) {
    return {admission_usage(store).value(), used_bytes(store).value(),
            upload_record_count(store).value()};
}

// One time for every scene, so that the records they stamp compare equal.
std::int64_t scene_time() {
    static const std::int64_t now = system_clock().now_millis();
    return now;
}

// A data directory of its own holding the acknowledged content, written on a sound disk.
class Scene {
  public:
    Scene() {
        auto opened = open_stores(directory_.path() / "data", {1'000'000, 1'000'000});
        if (!opened) throw std::runtime_error(opened.error().message());
        stores_ = std::move(*opened);
        stores_.public_store.clock = &clock_;
        stores_.private_store.clock = &clock_;
        acknowledge();
    }

    const PayloadStore& store(StoreKind kind) const {
        return kind == StoreKind::Public ? stores_.public_store : stores_.private_store;
    }

    Tree tree() const { return tree_of(directory_.path() / "data"); }

    StorageStatus run(StoreKind kind,
                      const std::function<StorageStatus(const PayloadStore&)>& write,
                      const FileSystem& disk) const {
        PayloadStore on_disk = store(kind);
        on_disk.file_system = &disk;
        return write(on_disk);
    }

    // The figures the index keeps, and those of a fresh walk of the files, for both stores.
    std::vector<Figures> indexed_figures() const {
        return {figures_of(stores_.public_store), figures_of(stores_.private_store)};
    }
    std::vector<Figures> walked_figures() const {
        std::vector<Figures> figures;
        for (PayloadStore walked : {stores_.public_store, stores_.private_store}) {
            walked.index = nullptr;
            walked.post_cache = nullptr;
            walked.attachment_references = nullptr;
            figures.push_back(figures_of(walked));
        }
        return figures;
    }

  private:
    void acknowledge() {
        const PayloadStore& public_store = stores_.public_store;
        const UploadRecord open{.complete = false,
                                .created_at = 1000,
                                .id = std::string(kOpenUpload),
                                .length = 8,
                                .metadata = "",
                                .offset = 4,
                                .updated_at = 1000,
                                .created_by = "ana",
                                .public_reservation_id = std::nullopt};
        const StorageId open_id = *StorageId::parse(kOpenUpload);
        testing::write_file(public_store.data_path(open_id), "abcd");
        expect_written(write_atomically(real_file_system(), public_store.record_path(open_id),
                                        json::record_text(open)));
        expect_written(receive(public_store, kDoneUpload, "kept bytes"));
        expect_written(outcome_of(create_post(public_store, post(kPost, "kept"), "ana", {})));
        expect_written(post_room_message(public_store, kSpace, kRoom, message(kMessage), kNoLimit));
        expect_written(outcome_of(
            create_envelope(stores_.private_store, envelope(kEnvelope), "ana", std::nullopt)));
    }

    static void expect_written(const StorageStatus& written) {
        if (!written) throw std::runtime_error(written.error().message());
    }

    testing::TemporaryDirectory directory_;
    testing::ManualClock clock_{scene_time()};
    PayloadStores stores_;
};

struct WritePath {
    std::string name;
    StoreKind store;
    std::function<StorageStatus(const PayloadStore&)> write;
    // A file of the acknowledged content that a write cut short may leave although its item is
    // gone: the data file of an upload whose record went first, which nothing lists or counts and
    // the sweep removes.
    std::optional<std::string> may_remain{};
};

void PrintTo(const WritePath& path, std::ostream* out) {
    *out << path.name;
}

const WritePath kWritePaths[] = {
    {"UploadCreation", StoreKind::Public,
     [](const PayloadStore& store) {
         return outcome_of(create_upload(testing::direct_lock(store), 10, "filename YS50eHQ=", "ana", std::nullopt));
     }},
    {"UploadAppend", StoreKind::Public,
     [](const PayloadStore& store) {
         ScriptedSource body("efgh");
         UploadWriters writers;
         return outcome_of(append_upload_chunk(testing::direct_lock(store), writers, kOpenUpload, 4,
                                               4, body, {}, "ana", false));
     }},
    {"UploadRemoval", StoreKind::Public,
     [](const PayloadStore& store) {
         return outcome_of(terminate_upload(store, kDoneUpload, "ana", false));
     },
     "public/files/" + std::string(kDoneUpload) + ".data"},
    {"MovedFile", StoreKind::Public,
     [](const PayloadStore& store) { return receive(store, kMovedUpload, "moved bytes"); }},
    {"PostCreation", StoreKind::Public,
     [](const PayloadStore& store) {
         return outcome_of(create_post(store, post(kNewPost, "new"), "ana", {}));
     }},
    {"PostEdit", StoreKind::Public,
     [](const PayloadStore& store) {
         return outcome_of(create_post(store, post(kPost, "edited"), "ana", {}));
     }},
    {"MovedPost", StoreKind::Public,
     [](const PayloadStore& store) {
         const auto value = json::Document::parse(R"({"post":)" +
                                                  json::record_text(post(kNewPost, "moved")) + "}");
         return import_storage_item(store, item_kind_word(ItemKind::Post), kNewPost, value.value());
     }},
    {"PostRemoval", StoreKind::Public,
     [](const PayloadStore& store) { return outcome_of(delete_post(store, kPost, "ana", false)); }},
    {"EnvelopeCreation", StoreKind::Private,
     [](const PayloadStore& store) {
         return outcome_of(create_envelope(store, envelope(kNewEnvelope), "ana", std::nullopt));
     }},
    {"EnvelopeRemoval", StoreKind::Private,
     [](const PayloadStore& store) {
         return outcome_of(delete_envelope_for(store, kEnvelope, "ana"));
     }},
    {"RoomMessageInANewRoom", StoreKind::Public,
     [](const PayloadStore& store) {
         return post_room_message(store, kNewSpace, kNewRoom, message(kNewMessage), kNoLimit);
     }},
    {"RoomMessageRemoval", StoreKind::Public,
     [](const PayloadStore& store) {
         return outcome_of(delete_room_message(store, kSpace, kRoom, kMessage, "ana", false));
     }},
    {"MovedRoomMessageRemoval", StoreKind::Public,
     [](const PayloadStore& store) {
         return remove_moved_item(store, item_kind_word(ItemKind::Message),
                                  message_key(kSpace, kRoom, kMessage));
     }},
};

// What the chosen call, and for a short write the one after it, meet.
struct FaultPlan {
    std::string name;
    std::vector<Fault> faults;
    std::optional<int> error;  // the error the write fails with; none when it succeeds
};

const FaultPlan kFaultPlans[] = {
    {"no space", {Fault::NoSpace}, ENOSPC},
    {"I/O error", {Fault::IoError}, EIO},
    // A disk that fills in the middle of a write.
    {"short write, then no space", {Fault::ShortWrite, Fault::NoSpace}, ENOSPC},
    // The rest of a short write is written by the next call.
    {"short write", {Fault::ShortWrite}, std::nullopt},
};

bool plan_fits(const FaultPlan& plan, FileCall call) {
    return call == FileCall::Write ||
           std::ranges::find(plan.faults, Fault::ShortWrite) == plan.faults.end();
}

class DiskFaultTest : public ::testing::TestWithParam<WritePath> {};

TEST_P(DiskFaultTest, EveryFileCallMeetingAFaultFailsCleanly) {
    const WritePath& path = GetParam();
    Scene sound;
    const Tree before = sound.tree();
    FaultyFileSystem counting;
    const StorageStatus written = sound.run(path.store, path.write, counting);
    ASSERT_TRUE(written) << written.error().message();
    const Tree after = sound.tree();
    ASSERT_NE(after, before);

    int cases = 0;
    for (FileCall call : testing::kFileCalls) {
        for (int nth = 1; nth <= counting.calls(call); ++nth) {
            for (const FaultPlan& plan : kFaultPlans) {
                if (!plan_fits(plan, call)) continue;
                SCOPED_TRACE(plan.name + " at " + std::string(testing::file_call_name(call)) +
                             " call " + std::to_string(nth));
                ++cases;
                Scene scene;
                ASSERT_EQ(scene.tree(), before);
                FaultyFileSystem disk;
                for (std::size_t i = 0; i < plan.faults.size(); ++i)
                    disk.fail(call, nth + static_cast<int>(i), plan.faults[i]);

                const StorageStatus outcome = scene.run(path.store, path.write, disk);
                const Tree left = scene.tree();
                if (!plan.error) {
                    EXPECT_TRUE(outcome) << outcome.error().message();
                    EXPECT_EQ(left, after);
                } else if (outcome) {
                    ADD_FAILURE() << "the write succeeded";
                } else {
                    EXPECT_EQ(outcome.error().kind(), StorageErrorKind::Io);
                    EXPECT_EQ(outcome.error().os_error(), OsError{*plan.error});
                    EXPECT_EQ(outcome.error().message(), os_error_message(*plan.error));
                    const bool whole =
                        left == before || left == after ||
                        (path.may_remain && left == with_file_of(after, before, *path.may_remain));
                    EXPECT_TRUE(whole) << ::testing::PrintToString(left);
                }
                EXPECT_EQ(scene.indexed_figures(), scene.walked_figures());
            }
        }
    }
    EXPECT_GT(cases, 0);
}

INSTANTIATE_TEST_SUITE_P(WritePaths, DiskFaultTest, ::testing::ValuesIn(kWritePaths),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vesk
