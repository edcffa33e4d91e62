/*
 * Checks how the JSON that describes a release is read, and which address that JSON is fetched
 * from. Reading accepts several spellings of the download and checksum keys but treats them as one
 * field each, named in errors by the first spelling. The location test covers which configured
 * addresses are replaced by the current manifest and which are left alone.
 */
#include "update/release_manifest.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/build_settings.hpp"

namespace vesk {
namespace {

TEST(ReleaseManifest, ReadsEverySpellingOfTheKeys) {
    // The first text also carries an unknown key "x", which is ignored.
    for (
        const char* text : {
            R"({"version":"1.0","linux_url":"https://a/b","sha256":"AB","notes":"n","x":1})",
            R"({"version":"1.0","linuxX86_64Url":"https://a/b","linuxX86_64Sha256":"AB","notes":"n"})",
            R"({"version":"1.0","linux_x86_64_url":"https://a/b","linux_x86_64_sha256":"AB","notes":"n"})",
        }) {
        auto manifest = json::read<ReleaseManifest>(text);
        ASSERT_TRUE(manifest) << text << ": " << manifest.error();
        EXPECT_EQ(manifest->version, "1.0");
        EXPECT_EQ(manifest->linux_url, "https://a/b");
        // The checksum keeps its letter case; reading does not normalise it.
        EXPECT_EQ(manifest->sha256, "AB");
        EXPECT_EQ(manifest->notes, "n");
    }
}

TEST(ReleaseManifest, RefusesMissingDuplicatedOrMistypedKeys) {
    struct Case {
        const char* text;
        // A fragment to be found in the error, so the reader may add details around it. Two
        // spellings of one key count as a duplicate, even with different values.
        const char* error;
    } cases[] = {
        {R"({"version":"1.0","linux_url":"https://a/b"})", "missing field `sha256`"},
        {R"({"linux_url":"https://a/b","sha256":"ab"})", "missing field `version`"},
        {R"({"version":"1.0","sha256":"ab"})", "missing field `linux_url`"},
        {R"({"version":"1.0","linux_url":"u","linux_x86_64_url":"v","sha256":"ab"})",
         "duplicate field `linux_url`"},
        {R"({"version":1,"linux_url":"u","sha256":"ab"})", "invalid type"},
        {R"({"version":"1.0","linux_url":"u","sha256":"ab","notes":5})", "invalid type"},
    };
    for (const auto& c : cases) {
        auto manifest = json::read<ReleaseManifest>(c.text);
        ASSERT_FALSE(manifest) << c.text;
        EXPECT_NE(manifest.error().find(c.error), std::string::npos) << manifest.error();
    }
    // Notes are optional, and null reads as absent, whereas the number 5 above is refused.
    auto without_notes =
        json::read<ReleaseManifest>(R"({"version":"1","linux_url":"u","sha256":"s","notes":null})");
    ASSERT_TRUE(without_notes) << without_notes.error();
    EXPECT_FALSE(without_notes->notes);
}

TEST(ManifestLocation, PinnedReleaseManifestsGiveWayToTheCurrentOne) {
    // The host comes from the build settings, so the expectations follow whichever host is
    // configured.
    const std::string site = "https://" + std::string(default_update_host());
    const std::string current = site + "/downloads/vesk-linux.json";
    EXPECT_EQ(manifest_location(std::nullopt), current);
    EXPECT_EQ(manifest_location(site + "/downloads/vesk-linux-0.2.1.json"), current);
    // The ending ".json" matches in any letter case, and the part before it need not be a number.
    EXPECT_EQ(manifest_location(site + "/downloads/vesk-linux-beta.JSON"), current);
    // These come back unchanged: another host, a name that goes on after ".json", a path in
    // different letter case, and http instead of https.
    for (const std::string& kept : std::vector<std::string>{
             "https://mirror.example/vesk-linux.json",
             site + "/downloads/vesk-linux-0.2.1.json.sig",
             site + "/Downloads/vesk-linux-0.2.1.json",
             "http://" + std::string(default_update_host()) + "/downloads/vesk-linux-0.2.1.json"})
        EXPECT_EQ(manifest_location(kept), kept);
}

}  // namespace
}  // namespace vesk
