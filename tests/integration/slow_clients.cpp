// Slow, stalled and vanished clients through the real binary: an uploader that trickles its chunk
// or stops in the middle of it, a resumed upload whose old PATCH still waits for bytes, and a
// reader that stops reading a download. None of them may hold up anybody else.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/eventually.hpp"
#include "support/file_contents.hpp"
#include "support/loopback.hpp"
#include "support/node_fixture.hpp"
#include "support/shared_node.hpp"
#include "support/tus_client.hpp"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kReceiveTimeout = 1500ms;
constexpr auto kSendTimeout = 1000ms;
// What the node logs when a reader has taken nothing for the send limit.
constexpr const char* kSendGivenUp = "Connection timed out";

class SlowClients : public SharedNodeTest {
  protected:
    static void SetUpTestSuite() {
        start_shared_node(
            {}, {{"OSTREL_VESK_TEST_RECEIVE_TIMEOUT_MS", std::to_string(kReceiveTimeout.count())},
                 {"OSTREL_VESK_TEST_SEND_TIMEOUT_MS", std::to_string(kSendTimeout.count())}});
    }

    std::uint64_t data_size(const std::string& location) {
        return std::filesystem::file_size(data_file(node(), "private", id_of(location)));
    }
    // Whether an append holds the upload's lock: it has then made itself the upload's newest.
    bool held_by_an_append(const std::string& location) {
        UniqueFd data(::open(data_file(node(), "private", id_of(location)).c_str(),
                             O_RDONLY | O_CLOEXEC));
        return data && ::flock(data.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    }
    bool logged(const std::string& text) {
        return node().process().collected_errors().find(text) != std::string::npos;
    }
};

// How long `call` took, with its answer. A call held up by a stalled connection takes at least
// the receive limit, however fast the machine.
template <class Call>
std::pair<HttpAnswer, Clock::duration> timed(Call&& call) {
    const auto start = Clock::now();
    HttpAnswer answer = call();
    return {std::move(answer), Clock::now() - start};
}

TEST_F(SlowClients, ACutChunkIsNeitherCountedNorKept) {
    TusClient client = owner();
    const std::string location = client.create_location(kPrivateFiles, 100);
    HttpAnswer cut = exchange_then_stop_sending(
        node().port(), client.patch_request(location, 0, 100) + patterned_bytes(60));
    EXPECT_EQ(cut.status, 400) << cut.raw;
    EXPECT_EQ(cut.body, R"({"error":"Upload chunk is incomplete."})");

    // The next chunk starts where the record says, not where the stray bytes end.
    HttpAnswer next = client.patch(location, 0, "0123456789");
    EXPECT_EQ(next.status, 204) << next.raw;
    EXPECT_EQ(next.header("upload-offset"), "10");
    EXPECT_EQ(read_file(data_file(node(), "private", id_of(location))), "0123456789");
}

TEST_F(SlowClients, AStalledChunkTimesOutAsIncomplete) {
    TusClient client = owner();
    const std::string location = client.create_location(kPrivateFiles, 100);
    RawConnection stalled(node().port());
    ASSERT_TRUE(stalled.send_all(client.patch_request(location, 0, 100) + "abc"));
    HttpAnswer answer = stalled.read_answer(kReceiveTimeout + 5s);
    EXPECT_EQ(answer.status, 400) << answer.raw;
    EXPECT_EQ(answer.body, R"({"error":"Upload chunk is incomplete."})");
    EXPECT_FALSE(logged("Storage I/O error")) << node().process().collected_errors();
    EXPECT_EQ(client.head(location).header("upload-offset"), "0");
}

// While one PATCH trickles a byte a second, everyone else is served at once.
TEST_F(SlowClients, ATricklingUploaderHoldsUpNobody) {
    TusClient client = owner();
    const std::string trickled = client.create_location(kPrivateFiles, 5);
    const std::string other = client.create_location(kPrivateFiles, 3);
    const std::string download = client.upload(kPrivateFiles, "ready");

    RawConnection trickling(node().port());
    ASSERT_TRUE(trickling.send_all(client.patch_request(trickled, 0, 5) + "a"));
    auto trickle = std::async(std::launch::async, [&] {
        for (char byte : std::string("bcde")) {
            std::this_thread::sleep_for(1s);
            trickling.send_all(std::string(1, byte));
        }
        return trickling.read_answer();
    });
    ASSERT_TRUE(test::eventually([&] { return data_size(trickled) == 1; }))
        << "the trickle holds its upload";

    const std::string ticket = node().owner_ticket();
    std::vector<std::pair<std::string, std::function<HttpAnswer()>>> calls = {
        {"creation", [&] { return client.create(kPrivateFiles, 10); }},
        {"another upload's PATCH", [&] { return client.patch(other, 0, "xyz"); }},
        {"download", [&] { return node().call("GET", "/v1/files/" + id_of(download), ticket); }},
        {"status", [&] { return node().call("GET", "/v1/status", ticket); }},
        {"HEAD of the trickled upload", [&] { return client.head(trickled); }},
    };
    for (auto& [name, call] : calls) {
        HttpAnswer answer = call();
        EXPECT_GE(answer.status, 200) << name;
        EXPECT_LT(answer.status, 300) << name << answer.raw;
        if (name.starts_with("HEAD")) {
            EXPECT_EQ(answer.header("upload-offset"), "0");
        }
        EXPECT_EQ(trickle.wait_for(0s), std::future_status::timeout)
            << name << " waited for the trickling upload";
    }

    HttpAnswer trickled_answer = trickle.get();
    EXPECT_EQ(trickled_answer.status, 204) << trickled_answer.raw;
    EXPECT_EQ(trickled_answer.header("upload-offset"), "5");
}

// A DELETE that arrives while a chunk trickles in is answered at once and wins: the chunk is
// answered like any chunk of a vanished upload, and nothing comes back.
TEST_F(SlowClients, ATerminationWinsOverAnAppendUnderWay) {
    TusClient client = owner();
    const std::string location = client.create_location(kPrivateFiles, 6);
    RawConnection appending(node().port());
    ASSERT_TRUE(appending.send_all(client.patch_request(location, 0, 6) + "abc"));
    ASSERT_TRUE(test::eventually([&] { return data_size(location) == 3; }));

    auto [removed, took] = timed([&] { return client.remove(location); });
    EXPECT_EQ(removed.status, 204) << removed.raw;
    EXPECT_LT(took, kReceiveTimeout);

    ASSERT_TRUE(appending.send_all("def"));
    HttpAnswer late = appending.read_answer();
    EXPECT_EQ(late.status, 404) << late.raw;
    EXPECT_EQ(late.body, R"({"error":"Upload not found."})");
    EXPECT_FALSE(std::filesystem::exists(record_file(node(), "private", id_of(location))));
    EXPECT_FALSE(std::filesystem::exists(data_file(node(), "private", id_of(location))));
}

// A client whose connection dropped mid-chunk resumes while its old PATCH still waits for bytes:
// the old one is stopped and commits what it had, the new one goes on at once.
TEST_F(SlowClients, ANewPatchStopsTheOldOneWaitingForBytes) {
    TusClient client = owner();
    const std::string bytes = patterned_bytes(1000, 9);
    const std::string location = client.create_location(kPrivateFiles, bytes.size());

    // The old PATCH has sent nothing of its body: the new one proceeds from the same offset.
    RawConnection silent(node().port());
    ASSERT_TRUE(silent.send_all(client.patch_request(location, 0, 1000)));
    ASSERT_TRUE(test::eventually([&] { return held_by_an_append(location); }));
    auto [proceeded, took] = timed([&] { return client.patch(location, 0, bytes.substr(0, 100)); });
    EXPECT_EQ(proceeded.status, 204) << proceeded.raw;
    EXPECT_EQ(proceeded.header("upload-offset"), "100");
    EXPECT_LT(took, kReceiveTimeout);
    HttpAnswer silenced = silent.read_answer();
    EXPECT_EQ(silenced.status, 400) << silenced.raw;
    EXPECT_EQ(silenced.body, R"({"error":"Upload chunk was interrupted by a newer request."})");
    EXPECT_EQ(silenced.header("tus-resumable"), "1.0.0");
    EXPECT_EQ(silenced.header("upload-offset"), "0");  // it had nothing to commit

    // The old PATCH has 200 bytes in the file: they are committed, and the new PATCH, sent from
    // the offset the client knew, learns where to go on.
    RawConnection stalled(node().port());
    ASSERT_TRUE(
        stalled.send_all(client.patch_request(location, 100, 900) + bytes.substr(100, 200)));
    ASSERT_TRUE(test::eventually([&] { return data_size(location) == 300; }));
    EXPECT_EQ(client.head(location).header("upload-offset"), "100") << "HEAD waits for nobody";
    auto [behind, behind_took] =
        timed([&] { return client.patch(location, 100, bytes.substr(100)); });
    EXPECT_EQ(behind.status, 409) << behind.raw;
    EXPECT_EQ(behind.header("upload-offset"), "300");
    EXPECT_LT(behind_took, kReceiveTimeout);
    EXPECT_EQ(stalled.read_answer().header("upload-offset"), "300");

    HttpAnswer rest = client.patch(location, 300, bytes.substr(300));
    EXPECT_EQ(rest.status, 204) << rest.raw;
    EXPECT_EQ(rest.header("upload-offset"), "1000");
    EXPECT_EQ(read_file(data_file(node(), "private", id_of(location))), bytes);
}

// Whether a thread of the process waits in an open of a FIFO for its other end.
bool waits_for_a_fifo(pid_t pid) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ignored))
        if (read_file(task.path() / "wchan") == "wait_for_partner") return true;
    return false;
}

// A record write the disk holds up (a flush behind a busy journal, here a FIFO whose open waits
// for a reader) holds up nobody: the append writes its record's new content before it takes the
// node state lock. The test has a node of its own, since the FIFO fails the append's flush and
// the node logs that as a storage error.
TEST(HeldUpRecordWrite, HoldsUpNobody) {
    RunningNode node;
    TusClient client(node, node.owner_ticket());
    if (!std::filesystem::exists("/proc/self/wchan"))
        GTEST_SKIP() << "this kernel does not tell where a thread waits";
    const std::string location = client.create_location(kPrivateFiles, 4);
    const std::string other = client.create_location(kPrivateFiles, 3);
    const std::string download = client.upload(kPrivateFiles, "ready");
    // In the way of each temporary a record may be written through.
    const std::filesystem::path record = record_file(node, "private", id_of(location));
    std::vector<std::filesystem::path> fifos;
    for (const char* extension : {".json.tmp", ".staged.json.tmp"}) {
        fifos.push_back(std::filesystem::path(record).replace_extension(extension));
        ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0) << fifos.back();
    }

    auto held_up =
        std::async(std::launch::async, [&] { return client.patch(location, 0, "abcd"); });
    ASSERT_TRUE(test::eventually([&] { return waits_for_a_fifo(node.process().pid()); }))
        << "the append writes its record";

    const std::string ticket = node.owner_ticket();
    std::vector<std::pair<std::string, std::function<HttpAnswer()>>> calls = {
        {"creation", [&] { return client.create(kPrivateFiles, 10); }},
        {"another upload's PATCH", [&] { return client.patch(other, 0, "xyz"); }},
        {"download", [&] { return node.call("GET", "/v1/files/" + id_of(download), ticket); }},
        {"status", [&] { return node.call("GET", "/v1/status", ticket); }},
    };
    for (auto& [name, call] : calls) {
        HttpAnswer answer = call();
        EXPECT_GE(answer.status, 200) << name;
        EXPECT_LT(answer.status, 300) << name << answer.raw;
        EXPECT_EQ(held_up.wait_for(0s), std::future_status::timeout)
            << name << " waited for the held-up append";
    }

    // Reading the FIFOs lets the append go on, to a flush that a FIFO cannot take; a read meets
    // the end once no writer has a FIFO open.
    for (const auto& fifo : fifos) {
        UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
        ASSERT_TRUE(reader) << fifo;
        const int flags = ::fcntl(reader.get(), F_GETFL);
        ::fcntl(reader.get(), F_SETFL, flags & ~O_NONBLOCK);
        char buffer[4096];
        while (::read(reader.get(), buffer, sizeof buffer) > 0) {
        }
    }
    HttpAnswer failed = held_up.get();
    EXPECT_EQ(failed.status, 500) << failed.raw;
    EXPECT_EQ(client.head(location).header("upload-offset"), "0");
}

// A reader that never reads a large download neither blocks writers nor keeps its worker.
TEST_F(SlowClients, AReaderThatStopsReadingHoldsUpNobody) {
    TusClient client = owner();
    const std::string large = patterned_bytes(64 << 20, 5);
    const std::string id = id_of(client.upload(kPrivateFiles, large));

    UniqueFd reader = test::connect_loopback(node().port());
    test::send_text(reader, build_request("GET", "/v1/files/" + id,
                                          {{"Authorization", "Bearer " + node().owner_ticket()}}));
    int buffered = 0;
    ASSERT_TRUE(test::eventually([&] {
        return ::ioctl(reader.get(), FIONREAD, &buffered) == 0 && buffered > 0;
    })) << "the node sends the download";

    HttpAnswer created = client.create(kPrivateFiles, 10);
    EXPECT_EQ(created.status, 201) << created.raw;
    EXPECT_FALSE(logged(kSendGivenUp)) << "the creation waited for the reader";

    // Past the send limit the node gives up: what was buffered arrives, then the end.
    ASSERT_TRUE(test::eventually([&] { return logged(kSendGivenUp); }))
        << node().process().collected_errors();
    const std::string received = test::read_until_closed(reader, 10s);
    EXPECT_GT(received.size(), 0u);
    EXPECT_LT(received.size(), large.size());
}

}  // namespace
}  // namespace vesk::testing
