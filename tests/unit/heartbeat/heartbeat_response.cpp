/*
 * Reads coordinator replies from JSON, writes them back, and merges them into configs. json::read
 * yields either a HeartbeatResponse, with defaults for absent optional members, or an error text.
 * apply_to_config copies the id, policy and quotas of a reply into a config. apply_to_config_file
 * first compares the file with the config that was reported, and takes the reply, and then its
 * space split, only where the two still agree.
 */
#include "heartbeat/heartbeat_response.hpp"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk {
namespace {

// Holds just the mandatory members; the other tests add optional ones through with_member. The
// four quota numbers differ from each other, so swapped fields would show.
constexpr std::string_view kMinimalReply =
    R"({"nodeId":"n-1","policy":{"allowDownloads":false,"allowUploads":true,"chargingOnly":true,"wifiOnly":false},)"
    R"("spaces":{"private":{"quotaBytes":7,"usedBytes":1},"public":{"quotaBytes":3,"usedBytes":2}}})";

std::string with_member(std::string_view member) {
    std::string text(kMinimalReply);
    // Position 1 is just behind the opening brace, and the comma separates the new text from
    // nodeId. `member` must therefore not be empty, but it may hold several members joined by
    // commas. A second nodeId added this way is a duplicate, not a replacement.
    text.insert(1, std::string(member) + ",");
    return text;
}

TEST(HeartbeatResponse, AbsentOptionalMembersTakeTheirDefaults) {
    auto reply = json::read<HeartbeatResponse>(kMinimalReply);
    ASSERT_TRUE(reply) << reply.error();
    // The text has no interval, so the 120 comes from decoding.
    EXPECT_EQ(reply->heartbeat_after_seconds, 120u);
    EXPECT_EQ(reply->node_id, "n-1");
    EXPECT_EQ(reply->device_name, std::nullopt);
    EXPECT_EQ(reply->policy, (Policy{.allow_downloads = false,
                                     .allow_uploads = true,
                                     .charging_only = true,
                                     .wifi_only = false}));
    // Quota is filled with the quota first and the used bytes second: 7 allowed, 1 used.
    EXPECT_EQ(reply->spaces.private_space, (Quota{7, 1}));
    EXPECT_EQ(reply->spaces.public_space, (Quota{3, 2}));
    EXPECT_EQ(reply->jobs, HeartbeatJobs{});
    EXPECT_FALSE(reply->run_quick_test);
}

TEST(HeartbeatResponse, ReadsJobsQuickTestNameAndInterval) {
    // Unknown members are skipped both in the reply itself and inside an erase job, so a
    // coordinator that sends more fields is still understood.
    auto reply = json::read<HeartbeatResponse>(with_member(
        R"("heartbeatAfterSeconds":5,"deviceName":"","runQuickTest":true,"unknown":[1],)"
        R"("eraseUserJobs":[{"id":"e-1","username":"bo","extra":0}],)"
        R"("mivoDeleteMessages":[{"id":"m-1","storage":"public"}],"publicDeletePostIds":["p-1","p-2"])"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->heartbeat_after_seconds, 5u);
    // An empty name is a value of its own, distinct from nullopt: applied to a config it clears
    // the name, whereas nullopt keeps it.
    EXPECT_EQ(reply->device_name, "");
    EXPECT_TRUE(reply->run_quick_test);
    EXPECT_EQ(reply->jobs.erase_user_jobs, (std::vector<EraseJob>{{"e-1", "bo"}}));
    // The JSON key mivoDeleteMessages fills envelope_deletions; the two names differ.
    EXPECT_EQ(reply->jobs.envelope_deletions, (std::vector<Deletion>{{"m-1", "public"}}));
    EXPECT_EQ(reply->jobs.public_delete_post_ids, (std::vector<std::string>{"p-1", "p-2"}));
}

TEST(HeartbeatResponse, NullDeviceNameMeansKeepTheName) {
    // Null equals absence for this member only because its type is optional. heartbeatAfterSeconds
    // may be left out too, yet refuses null in the cases below.
    auto reply = json::read<HeartbeatResponse>(with_member(R"("deviceName":null)"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->device_name, std::nullopt);
}

TEST(HeartbeatResponse, RefusesInvalidReplies) {
    struct Case {
        std::string text;
        std::string message_start;
    };
    // Values are not bent to fit: -1 and 1.5 are no u64, 1 is no boolean, and a repeated key is
    // refused instead of letting one of the two win. A fault deep inside a list or a quota fails
    // the whole reply, and the message starts with that inner fault.
    const std::vector<Case> cases = {
        {R"({"nodeId":"n","spaces":{"private":{"quotaBytes":1,"usedBytes":0},"public":{"quotaBytes":1,"usedBytes":0}}})",
         "missing field `policy`"},
        {R"({"nodeId":"n","policy":{"allowDownloads":true,"allowUploads":true,"chargingOnly":false,"wifiOnly":false}})",
         "missing field `spaces`"},
        {with_member(R"("nodeId":"again")"), "duplicate field `nodeId`"},
        {with_member(R"("heartbeatAfterSeconds":-1)"), "invalid value: integer `-1`, expected u64"},
        {with_member(R"("heartbeatAfterSeconds":null)"), "invalid type: null, expected u64"},
        {with_member(R"("runQuickTest":1)"), "invalid type: integer `1`, expected a boolean"},
        {with_member(R"("eraseUserJobs":[{"id":"e"}])"), "missing field `username`"},
        {with_member(R"("mivoDeleteMessages":[{"id":7,"storage":"x"}])"),
         "invalid type: integer `7`, expected a string"},
        {with_member(R"("publicDeletePostIds":"p")"),
         "invalid type: string \"p\", expected a sequence"},
        {R"({"nodeId":"n","policy":{"allowDownloads":true,"allowUploads":true,"chargingOnly":false},)"
         R"("spaces":{"private":{"quotaBytes":1,"usedBytes":0},"public":{"quotaBytes":1,"usedBytes":0}}})",
         "missing field `wifiOnly`"},
        {R"({"nodeId":"n","policy":{"allowDownloads":true,"allowUploads":true,"chargingOnly":false,"wifiOnly":false},)"
         R"("spaces":{"private":{"quotaBytes":1.5,"usedBytes":0},"public":{"quotaBytes":1,"usedBytes":0}}})",
         "invalid type: floating point `1.5`, expected u64"},
        {"[]", "invalid type: sequence, expected struct HeartbeatResponse"},
    };
    for (const Case& c : cases) {
        auto reply = json::read<HeartbeatResponse>(c.text);
        // The error may be read only after a failure, so an accepted text ends the test here.
        ASSERT_FALSE(reply) << c.text;
        EXPECT_TRUE(reply.error().starts_with(c.message_start)) << reply.error();
    }
}

TEST(HeartbeatResponse, WrittenFormReadsBackEqual) {
    // The optional members get values other than their defaults. One that to_json left out would
    // read back as its default, and the comparison at the end would fail.
    HeartbeatResponse reply;
    reply.heartbeat_after_seconds = 42;
    reply.node_id = "n-9";
    reply.device_name = "Den";
    reply.policy.wifi_only = true;
    reply.spaces = {{5, 1}, {6, 2}};
    reply.jobs = {{{"e", "u"}}, {{"m", "private"}}, {"p"}};
    reply.run_quick_test = true;
    auto read_back = json::read<HeartbeatResponse>(json::dump(reply.to_json()));
    ASSERT_TRUE(read_back) << read_back.error();
    EXPECT_EQ(*read_back, reply);
}

TEST(ApplyToConfig, TakesIdNamePolicyAndSplitWithASaturatingTotal) {
    Config config;
    config.device_name = "Old name";
    HeartbeatResponse reply;
    reply.node_id = "n-2";
    reply.policy = {
        .allow_downloads = false, .allow_uploads = false, .charging_only = true, .wifi_only = true};
    reply.spaces = {{7ull << 30, 0}, {3ull << 30, 0}};

    apply_to_config(reply, config);
    EXPECT_EQ(config.node_id, "n-2");
    // The reply carries no name yet, so the old one stays.
    EXPECT_EQ(config.device_name, "Old name");
    EXPECT_FALSE(config.allow_downloads);
    EXPECT_FALSE(config.allow_uploads);
    EXPECT_TRUE(config.charging_only);
    EXPECT_TRUE(config.wifi_only);
    EXPECT_EQ(config.private_quota_bytes, 7ull << 30);
    EXPECT_EQ(config.public_quota_bytes, 3ull << 30);
    // The reply has no total of its own; it is the sum of both spaces, 7 GiB + 3 GiB.
    EXPECT_EQ(config.quota_bytes, 10ull << 30);

    reply.device_name = "";
    // Here the sum max + 1 would wrap around to 0, so the total has to stop at max.
    reply.spaces = {{std::numeric_limits<std::uint64_t>::max(), 0}, {1, 0}};
    apply_to_config(reply, config);
    EXPECT_EQ(config.device_name, "");
    EXPECT_EQ(config.quota_bytes, std::numeric_limits<std::uint64_t>::max());
}

// What a reply may change in a file that commands changed since the report was made.
TEST(HeartbeatResponse, FileTakesTheReplyOnlyForItsSessionAndTheSplitOnlyForTheReportedTotal) {
    Config reported;
    reported.token = "node-session";
    // The reported config has a key of a's and the file one of b's, so the check below can tell
    // whose key ended up in the file.
    reported.device_key = std::string(64, 'a');
    reported.node_id = "n-1";
    reported.quota_bytes = reported.private_quota_bytes = 4ull << 30;

    HeartbeatResponse reply;
    reply.node_id = "n-2";
    reply.device_name = "Den";
    reply.policy.wifi_only = true;
    reply.spaces = {{3ull << 30, 0}, {1ull << 30, 0}};

    struct Case {
        const char* what;
        std::optional<std::string> file_token;
        std::uint64_t file_quota;
        bool takes_reply;
        bool takes_split;
    };
    // The token decides first: a file with no token or a different one takes nothing from the
    // reply, not even the name or policy. The total is compared only after the tokens match, so
    // takes_split never holds without takes_reply.
    const Case cases[] = {
        {"unchanged since the report", "node-session", 4ull << 30, true, true},
        {"setup chose another total", "node-session", 9ull << 30, true, false},
        {"logged out", std::nullopt, 4ull << 30, false, false},
        {"another login", "new-session", 4ull << 30, false, false},
    };
    for (const Case& c : cases) {
        Config file;
        file.token = c.file_token;
        file.device_key = std::string(64, 'b');
        file.node_id = "n-1";
        file.device_name = "Setup name";
        file.port = 8080;
        file.quota_bytes = file.private_quota_bytes = c.file_quota;
        // Copied beforehand because the call changes `file` in place.
        const Config before = file;

        apply_to_config_file(reply, reported, file);
        EXPECT_EQ(file.node_id, c.takes_reply ? "n-2" : "n-1") << c.what;
        EXPECT_EQ(file.device_name, c.takes_reply ? "Den" : "Setup name") << c.what;
        EXPECT_EQ(file.wifi_only, c.takes_reply) << c.what;
        // The key comes from the reported config, not from the reply. A refused reply leaves the
        // file's own key.
        EXPECT_EQ(file.device_key, c.takes_reply ? reported.device_key : before.device_key)
            << c.what;
        // The reply's split adds up to 3 + 1 = 4 GiB, the total that was reported. A file that now
        // says 9 GiB keeps its total, and its public share stays 0, since the split was made for
        // another total.
        EXPECT_EQ(file.quota_bytes, c.takes_split ? 4ull << 30 : c.file_quota) << c.what;
        EXPECT_EQ(file.public_quota_bytes, c.takes_split ? 1ull << 30 : 0u) << c.what;
        // Token and port stay as the file had them, whether or not the reply is taken.
        EXPECT_EQ(file.token, before.token) << c.what;
        EXPECT_EQ(file.port, 8080) << c.what;
    }
}

}  // namespace
}  // namespace vesk
