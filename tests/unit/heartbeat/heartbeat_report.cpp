/*
 * Builds heartbeat reports and checks what they hold and the JSON they turn into. build_report
 * does the derived work, adding up the used bytes and cutting the device name, and to_json then
 * gives absent values and lists their written form.
 */
#include "heartbeat/heartbeat_report.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace vesk {
namespace {

// Fixes the fields that the exact JSON text below depends on. A test that needs another value
// changes its own copy.
Config sample_config() {
    Config config;
    config.node_id = "n-1";
    config.device_key = "dk";
    config.slot_key = "primary";
    config.device_name = "Den";
    config.port = 49321;
    config.quota_bytes = 10;
    return config;
}

TEST(HeartbeatReport, CarriesEveryKeyInAscendingOrder) {
    Reconciliation lists;
    lists.completed_erase_job_ids = {"e-1"};
    lists.deleted_envelope_ids = {"m-1", "m-2"};
    lists.released_public_reservation_ids = {"r-1"};
    DeviceMetrics metrics;
    metrics.app_version = "0.2.6";
    metrics.network_type = "ethernet";

    const HeartbeatReport report =
        build_report(sample_config(), {.private_bytes = 3, .public_bytes = 4},
                     {"10.0.0.2", "fe80::1"}, metrics, 1700000000, lists);
    // The whole text is compared, so key order and nesting count. The list of deleted public posts
    // was never filled and still appears as []; deleted_envelope_ids goes out under
    // deletedMivoMessageIds. Used bytes are 3 + 4 = 7. The metrics part comes from its own
    // to_json, so its layout is not fixed here.
    EXPECT_EQ(
        json::dump(report.to_json()),
        R"({"completedEraseJobIds":["e-1"],"deletedMivoMessageIds":["m-1","m-2"],)"
        R"("deletedPublicPostIds":[],"deviceKey":"dk","deviceName":"Den",)"
        R"("localAddresses":["10.0.0.2","fe80::1"],"metrics":)" +
            json::dump(metrics.to_json()) +
            R"(,"nodeId":"n-1","port":49321,"protocol":"tus/1.0.0","quotaBytes":10,)"
            R"("releasedPublicReservationIds":["r-1"],"slotKey":"primary",)"
            R"("spaces":{"privateUsedBytes":3,"publicUsedBytes":4},"testCompletedAt":1700000000,)"
            R"("usedBytes":7})");
}

TEST(HeartbeatReport, UnassignedNodeAndNoDiskTestAreNull) {
    Config config = sample_config();
    config.node_id.reset();
    const json::Json report = build_report(config, {}, {}, {}, std::nullopt, {}).to_json();
    // An empty optional reads as null, while an empty address list stays an array.
    EXPECT_TRUE(report["nodeId"].is_null());
    EXPECT_TRUE(report["testCompletedAt"].is_null());
    EXPECT_EQ(report["localAddresses"], json::Json::array());
}

TEST(HeartbeatReport, UsedBytesSaturate) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const json::Json report =
        build_report(sample_config(), {.private_bytes = max, .public_bytes = 5}, {}, {},
                     std::nullopt, {})
            .to_json();
    // The sum max + 5 would wrap around to 4; it stops at max instead, and the private share is
    // reported unchanged.
    EXPECT_EQ(report["usedBytes"].get<std::uint64_t>(), max);
    EXPECT_EQ(report["spaces"]["privateUsedBytes"].get<std::uint64_t>(), max);
}

TEST(HeartbeatReport, DeviceNameIsCutAfterEightyScalarValues) {
    struct Case {
        std::string name;
        std::string expected;
    };
    const std::string eighty_ascii(80, 'a');
    std::string eighty_wide;
    // Each é takes two bytes, so a cut after 80 bytes would leave just 40 of them. In the mixed
    // case below, 79 letters and one emoji make 80 scalar values in 83 bytes.
    for (int i = 0; i < 80; ++i) eighty_wide += "é";
    const std::vector<Case> cases = {
        {eighty_ascii, eighty_ascii},
        {eighty_ascii + "b", eighty_ascii},
        {eighty_wide + "😀", eighty_wide},
        {std::string(79, 'a') + "😀😀", std::string(79, 'a') + "😀"},
        {"", ""},
    };
    for (const Case& c : cases) {
        Config config = sample_config();
        config.device_name = c.name;
        EXPECT_EQ(build_report(config, {}, {}, {}, std::nullopt, {}).device_name, c.expected)
            << c.name;
    }
}

}  // namespace
}  // namespace vesk
