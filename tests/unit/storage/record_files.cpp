#include "storage/record_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "storage/room_messages.hpp"
#include "support/storage_fixture.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;

const RoomMessage kMessage{"ana", "hello", 1700000000000, "0f8fad5b-d9cb-469f-a165-70867728950e"};

// What lies at the name decides between the item, absent and a failure: only a file that is there
// but cannot be read is a failure, since it must not pass for an item that was deleted.
TEST(ReadRecordTest, OnlyAFileThatCannotBeReadIsAFailure) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> place;
        StorageLookup<RoomMessage> expected;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}, std::nullopt},
        {"a stored record",
         [](const fs::path& at) { testing::write_file(at, json::record_text(kMessage)); },
         kMessage},
        {"text that does not parse",
         [](const fs::path& at) { testing::write_file(at, R"({"author":)"); }, std::nullopt},
        {"a folder", [](const fs::path& at) { fs::create_directory(at); }, std::nullopt},
        {"a fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         std::nullopt},
        {"a link to itself", [](const fs::path& at) { fs::create_symlink(at.filename(), at); },
         storage_failure(StorageError::io(OsError{ELOOP}))},
    };
    for (const Case& c : cases) {
        TemporaryDirectory directory;
        const fs::path at = directory.path() / "item.message.json";
        c.place(at);
        EXPECT_EQ(read_record<RoomMessage>(at), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace vesk
