// The owner's diagnostics routes of the real binary: answers, keys and headers, the measurement
// slots the heartbeat reports, and the disk quick test under concurrency.

#include <future>
#include <set>

#include <gtest/gtest.h>

#include "support/node_fixture.hpp"
#include "support/shared_node.hpp"

namespace vesk::testing {
namespace {

// Adds two helpers to the shared node fixture: one posts to a diagnostics route by name, the other
// reduces an answer to the names of its JSON keys.
class Diagnostics : public SharedNodeTest {
  protected:
    HttpAnswer post(const std::string& name, const std::string& ticket) {
        return node().call("POST", "/v1/diagnostics/" + name, ticket);
    }
    // Comparing sets makes the order of keys irrelevant, while both an absent key and an extra one
    // fail the test.
    static std::set<std::string> keys(const HttpAnswer& answer) {
        const json::Json body = json::Json::parse(answer.body);
        std::set<std::string> names;
        for (const auto& [key, value] : body.items()) names.insert(key);
        return names;
    }
};

TEST_F(Diagnostics, EachMeasurementAnswersWithItsKeysAndNoStore) {
    const std::string ticket = node().owner_ticket();
    struct Case {
        std::string name;
        std::set<std::string> keys;
    };
    const std::vector<Case> cases = {
        {"disk", {"completedAt", "diskReadBps", "diskWriteBps"}},
        {"memory",
         {"completedAt", "memoryAvailableBytes", "memoryTotalBytes", "storageAvailableBytes"}},
        {"battery", {"batteryPercent", "charging", "completedAt"}},
        {"network",
         {"completedAt", "networkDownBps", "networkMetered", "networkType", "networkUpBps"}},
        {"latency", {"completedAt", "coordinatorLatencyMs"}},
    };
    // The body is checked by its keys alone, because measured values differ between machines; the
    // few value checks follow after the loop.
    for (const Case& c : cases) {
        HttpAnswer answer = post(c.name, ticket);
        ASSERT_EQ(answer.status, 200) << c.name << answer.raw;
        EXPECT_EQ(keys(answer), c.keys) << c.name;
        EXPECT_EQ(answer.header("cache-control"), "no-store") << c.name;
    }
    const json::Json network = json::Json::parse(post("network", ticket).body);
    // The key is present but its value is null, which the key comparison above cannot show. The
    // two network speeds are expected to be the same number.
    EXPECT_TRUE(network["networkMetered"].is_null());
    EXPECT_EQ(network["networkUpBps"], network["networkDownBps"]);
    EXPECT_GT(
        json::Json::parse(post("memory", ticket).body)["memoryTotalBytes"].get<std::uint64_t>(),
        0u);
}

TEST_F(Diagnostics, LatencyTimesTheUncachedHealthEndpoint) {
    // Drops health requests recorded earlier, so the single one expected below belongs to this
    // measurement.
    node().coordinator().clear_requests();
    HttpAnswer answer = post("latency", node().owner_ticket());
    ASSERT_EQ(answer.status, 200) << answer.raw;
    const auto health = node().coordinator().requests("/api/health");
    ASSERT_EQ(health.size(), 1u);
    // The probe avoids caches in two ways, with a query parameter in the address and with a
    // request header. Only the start of the path is compared, since the parameter's value is not
    // fixed.
    EXPECT_TRUE(health[0].path.starts_with("/api/health?fresh=")) << health[0].path;
    EXPECT_EQ(health[0].headers.at("cache-control"), "no-cache, no-store");

    // The 503 is scripted for one request, so it affects only the next probe. Status 0 is how the
    // helper shows that no HTTP answer came back.
    node().coordinator().script_status("/api/health", 503, true);
    EXPECT_EQ(post("latency", node().owner_ticket()).status, 0) << "a failed probe gets no answer";
}

TEST_F(Diagnostics, ConcurrentQuickTestsBothSucceedAndLeaveNoFile) {
    const std::string ticket = node().owner_ticket();
    // The async policy gives each call its own thread. With the default policy both could be
    // deferred until get() and run one after the other, which would test no concurrency.
    auto first = std::async(std::launch::async, [&] { return post("quick-test", ticket); });
    auto second = std::async(std::launch::async, [&] { return post("quick-test", ticket); });
    // Building this list waits for both futures, so the two tests have ended before any answer is
    // checked.
    for (HttpAnswer answer : {first.get(), second.get()}) {
        ASSERT_EQ(answer.status, 200) << answer.raw;
        EXPECT_EQ(keys(answer),
                  (std::set<std::string>{"completedAt", "diskReadBps", "diskWriteBps"}));
        EXPECT_FALSE(answer.header("cache-control")) << "the quick test answer may be cached";
        EXPECT_GT(json::Json::parse(answer.body)["diskWriteBps"].get<std::uint64_t>(), 0u);
    }
    // Looked at only after both answers are in, since the file may exist while a test is running.
    EXPECT_FALSE(std::filesystem::exists(node().home().data_dir() / ".vesk-benchmark.tmp"));
}

TEST_F(Diagnostics, OwnerOnlyAndTheForbiddenAnswerComesBeforeTheUnknownName) {
    // This ticket comes from a grant for another account, so the refusal is about ownership and
    // not about an absent ticket. The name "unknown" gets the same 403 as real ones, so the answer
    // does not reveal which diagnostics exist.
    const std::string stranger = node().ticket_for(DevCoordinator::grant("stranger"));
    for (const std::string name : {"unknown", "memory", "quick-test"}) {
        HttpAnswer answer = post(name, stranger);
        EXPECT_EQ(answer.status, 403) << name;
        EXPECT_EQ(answer.body, R"({"error":"This space is read-only for your account."})");
    }
    HttpAnswer unknown = post("unknown", node().owner_ticket());
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"({"error":"Diagnostic not found."})");
    // The name is a real one, but only the method is wrong. The body is the general "Not found."
    // rather than the diagnostics message, so the request never counts as an unknown diagnostic.
    HttpAnswer wrong_method = node().call("GET", "/v1/diagnostics/memory", node().owner_ticket());
    EXPECT_EQ(wrong_method.status, 404);
    EXPECT_EQ(wrong_method.body, R"({"error":"Not found."})");
}

}  // namespace
}  // namespace vesk::testing
