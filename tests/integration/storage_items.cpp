// The storage-item listing and deletion through the real binary: what the owner and another
// account see, who may delete what, the error answers and the transfer-direction gates.

#include <gtest/gtest.h>

#include "support/node_fixture.hpp"
#include "support/tus_client.hpp"

namespace vesk::testing {
namespace {

constexpr const char* kReadOnly = "This space is read-only for your account.";
constexpr const char* kItemNotFound = "Storage item not found.";

std::string error_body(const std::string& message) {
    return json::Json{{"error", message}}.dump();
}

void expect_error(const HttpAnswer& answer, int status, const std::string& message,
                  const std::string& context = "") {
    EXPECT_EQ(answer.status, status) << context << "\n" << answer.raw;
    EXPECT_EQ(answer.body, error_body(message)) << context;
}

VerifyResponse uploader_grant(const std::string& username) {
    VerifyResponse grant = DevCoordinator::grant(username);
    grant.public_reservation = PublicReservation{"reservation-" + username, 1 << 20};
    return grant;
}

class StorageItems : public ::testing::Test {
  protected:
    void SetUp() override {
        ana_ = node_.ticket_for(uploader_grant("ana"));
        bob_ = node_.ticket_for(uploader_grant("bob"));
        owner_ = node_.owner_ticket();
    }

    std::string upload_as(const std::string& ticket, const std::string& bytes,
                          const std::string& metadata) {
        return id_of(TusClient(node_, ticket).upload(kPublicFiles, bytes, metadata));
    }

    json::Json listing(const std::string& ticket) {
        HttpAnswer answer = node_.call("GET", "/v1/storage/items/public", ticket);
        EXPECT_EQ(answer.status, 200) << answer.raw;
        return json::Json::parse(answer.body)["items"];
    }

    HttpAnswer remove(const std::string& ticket, const std::string& kind, const std::string& key) {
        return node_.call("DELETE", "/v1/storage/items/public/" + kind + "/" + key, ticket);
    }

    RunningNode node_;
    std::string ana_, bob_, owner_;
};

TEST_F(StorageItems, OwnerAndUploadersSeeFilesNewestFirstWithTheirRights) {
    const std::string photo = upload_as(
        ana_, "png bytes",
        metadata_pair("filename", "cat.png") + "," + metadata_pair("filetype", "image/png"));
    const std::string page = upload_as(
        bob_, "<html>",
        metadata_pair("filename", "page.html") + "," + metadata_pair("filetype", "text/html"));

    const json::Json for_ana = listing(ana_);
    ASSERT_EQ(for_ana.size(), 2u) << for_ana.dump();
    // Same millisecond or not, bob's upload came last; ties order by id, so compare by id.
    const json::Json& first = for_ana[0]["id"] == photo ? for_ana[0] : for_ana[1];
    const json::Json& second = for_ana[0]["id"] == photo ? for_ana[1] : for_ana[0];
    EXPECT_EQ(first["kind"], "file");
    EXPECT_EQ(first["storageKey"], photo);
    EXPECT_EQ(first["name"], "cat.png");
    EXPECT_EQ(first["mimeType"], "image/png");
    EXPECT_EQ(first["owner"], "ana");
    EXPECT_EQ(first["sizeBytes"], 9);
    EXPECT_EQ(first["completed"], true);
    EXPECT_EQ(first["deletable"], true);
    EXPECT_FALSE(first.contains("preview"));
    EXPECT_EQ(second["name"], "page.html");
    EXPECT_FALSE(second.contains("mimeType")) << "a declared text/html is never passed on";
    EXPECT_EQ(second["deletable"], false);
    EXPECT_GE(for_ana[0]["createdAt"].get<std::int64_t>(),
              for_ana[1]["createdAt"].get<std::int64_t>());

    // The members go out in byte order of their names.
    HttpAnswer raw = node_.call("GET", "/v1/storage/items/public", owner_);
    EXPECT_NE(raw.body.find(R"({"completed":true,"createdAt":)"), std::string::npos) << raw.body;
    for (const json::Json& item : listing(owner_)) EXPECT_EQ(item["deletable"], true);
    EXPECT_EQ(listing(owner_).size(), 2u);
    EXPECT_TRUE(
        json::Json::parse(node_.call("GET", "/v1/storage/items/private", owner_).body)["items"]
            .empty());
}

TEST_F(StorageItems, DeletionAnswersByKindOfFailure) {
    const std::string ana_file = upload_as(ana_, "abc", metadata_pair("filename", "a.txt"));
    expect_error(remove(bob_, "file", ana_file), 403, kReadOnly);
    HttpAnswer removed = remove(ana_, "file", ana_file);
    EXPECT_EQ(removed.status, 200) << removed.raw;
    EXPECT_EQ(removed.body, R"({"ok":true})");
    EXPECT_TRUE(listing(owner_).empty());
    expect_error(remove(ana_, "file", ana_file), 404, kItemNotFound);

    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    for (const auto& [kind, key] :
         std::vector<std::pair<std::string, std::string>>{{"folder", id},
                                                          {"file", "not-an-id"},
                                                          {"kesta-message", id + "." + id},
                                                          {"zuno-post", id},
                                                          {"mivo-envelope", id}})
        expect_error(remove(owner_, kind, key), 404, kItemNotFound, kind + " " + key);

    // The owner may delete what anyone uploaded.
    const std::string bob_file = upload_as(bob_, "xyz", metadata_pair("filename", "b.txt"));
    EXPECT_EQ(remove(owner_, "file", bob_file).status, 200);
}

TEST(StorageItemGates, EachDirectionHasItsOwnSwitch) {
    NodeOptions options;
    options.config_overrides = {{"allowDownloads", false}};
    RunningNode no_downloads(std::move(options));
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    expect_error(no_downloads.call("GET", "/v1/storage/items/private", no_downloads.owner_ticket()),
                 403, "This transfer direction is disabled.");
    expect_error(no_downloads.call("DELETE", "/v1/storage/items/private/file/" + id,
                                   no_downloads.owner_ticket()),
                 404, kItemNotFound);

    NodeOptions read_only;
    read_only.config_overrides = {{"allowUploads", false}};
    RunningNode no_uploads(std::move(read_only));
    expect_error(no_uploads.call("DELETE", "/v1/storage/items/private/file/" + id,
                                 no_uploads.owner_ticket()),
                 403, "This transfer direction is disabled.");
    EXPECT_EQ(no_uploads.call("GET", "/v1/storage/items/private", no_uploads.owner_ticket()).status,
              200);
}

}  // namespace
}  // namespace vesk::testing
