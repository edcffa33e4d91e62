// Feed posts through the real binary: creation with the node's own members, the rules and their
// texts, paging, the author filter, deletion with attachments, the state of both areas and the
// gates in front of every route.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/json.hpp"
#include "storage/post_record.hpp"
#include "support/eventually.hpp"
#include "support/node_fixture.hpp"
#include "support/numbered_ids.hpp"
#include "support/shared_node.hpp"
#include "support/tus_client.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPublicPosts = "/v1/spaces/public/zuno/posts";
constexpr const char* kPrivatePosts = "/v1/spaces/private/zuno/posts";
constexpr const char* kReadOnly = "This space is read-only for your account.";
constexpr const char* kDirectionDisabled = "This transfer direction is disabled.";
constexpr const char* kPayloadInvalid = "Post payload is invalid.";

// The fixed prefix leaves the last group of the id for the number, so tests can name a post before
// it exists.
std::string post_id(int n) {
    return testing::numbered_id("2b7e1516-28ae-4d2a-8f15-", n);
}

// Without a number the id member is left out and the node picks one. The attachments array is sent
// even when empty.
json::Json text_post(const std::string& body, std::optional<int> n = std::nullopt) {
    json::Json post = {{"attachments", json::Json::array()}, {"body", body}};
    if (n) post["id"] = post_id(*n);
    return post;
}

// The size must equal the byte count of the upload, or the post is refused. The uploads in these
// tests are short texts, so the node takes kind and type as claimed.
json::Json image(const std::string& upload_id, std::uint64_t size) {
    return {{"id", upload_id},
            {"kind", "image"},
            {"mimeType", "image/png"},
            {"name", "photo.png"},
            {"size", size}};
}

// A caller as the coordinator would verify them.
struct Caller {
    std::string ticket;
    HeaderPairs headers;  // the reservation header, when the caller presents one
};

// The node outlives a single test, so tests build callers with their own tickets and start from
// cleared post directories. Uploads made earlier are not cleared.
class Posts : public SharedNodeTest {
  protected:
    // The reservation goes both into the grant behind the ticket and into the request header. The
    // default limit is 1 << 20, that is 1048576 bytes.
    Caller reserved(const std::string& username, const std::string& reservation,
                    std::uint64_t limit = 1 << 20, bool is_owner = false) {
        VerifyResponse grant = DevCoordinator::grant(username, is_owner);
        grant.public_reservation = PublicReservation{reservation, limit};
        return {node().ticket_for(grant), {{"x-ostrel-public-reservation", reservation}}};
    }
    // Carries no reservation. That is enough to list and to delete one's own post, but not to
    // write to the public area.
    Caller plain(const std::string& username, bool is_owner = false) {
        return {node().ticket_for(DevCoordinator::grant(username, is_owner)), {}};
    }
    Caller owner() { return {node().owner_ticket(), {}}; }

    HttpAnswer create(const Caller& caller, const json::Json& post,
                      const std::string& path = kPublicPosts) {
        return node().call("POST", path, caller.ticket, caller.headers, post.dump());
    }
    // The query is appended as it stands, so it must bring its own question mark and
    // percent-encoding.
    HttpAnswer list(const Caller& caller, const std::string& query = "",
                    const std::string& path = kPublicPosts) {
        return node().call("GET", path + query, caller.ticket);
    }
    HttpAnswer remove(const Caller& caller, const std::string& id,
                      const std::string& path = kPublicPosts) {
        return node().call("DELETE", path + "/" + id, caller.ticket);
    }
    // Sends the caller's headers too, which ties the upload to the reservation that a later post
    // must present.
    std::string upload(const Caller& caller, const std::string& bytes,
                       const std::string& collection = kPublicFiles) {
        return id_of(TusClient(node(), caller.ticket, caller.headers).upload(collection, bytes));
    }
    // Each test starts from empty post directories.
    void SetUp() override {
        // Works on the files directly, without the node. Removing an entry that is a link takes
        // the link and not its target, which matters for the self-link one test leaves behind.
        for (const char* store : {"private", "public"})
            for (const auto& entry : fs::directory_iterator(posts_directory(store)))
                fs::remove(entry.path());
    }
    fs::path posts_directory(const std::string& store) {
        return node().home().data_dir() / store / "zuno-posts";
    }
};

TEST_F(Posts, CreationTakesAuthorTimeIdAndReservationFromTheNode) {
    const Caller ana = reserved("ana", "res-ana");
    json::Json sent = text_post("hello");
    // The three members set here must not reach the stored post: author and reservation come from
    // the caller, and the unknown member is dropped.
    sent["author"] = "mallory";
    sent["publicReservationId"] = "someone-elses";
    sent["unknownMember"] = 1;
    const auto before = std::chrono::system_clock::now();
    HttpAnswer created = create(ana, sent);
    ASSERT_EQ(created.status, 201) << created.raw;
    EXPECT_EQ(created.header("content-type"), "application/json; charset=utf-8");

    const json::Json post = json::Json::parse(created.body)["post"];
    EXPECT_EQ(post["author"], "ana");
    EXPECT_EQ(post["publicReservationId"], "res-ana");
    const std::string id = post["id"];
    // Index 14 holds the version digit of a UUID, so a 4 there marks a random one.
    EXPECT_TRUE(id.size() == 36 && id[14] == '4') << id;
    const std::int64_t created_at = post["createdAt"];
    // The node stamps whole seconds, so the lower bound is rounded down as well. A request sent at
    // 5.9 s may be stamped 5000, which a bound of 5900 would wrongly reject.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch());
    EXPECT_EQ(created_at % 1000, 0);
    EXPECT_GE(created_at, seconds.count() * 1000);
    EXPECT_LE(created_at, seconds.count() * 1000 + 10'000);
    // Answers carry sorted keys; the file keeps the record's own order.
    EXPECT_EQ(created.body, (json::Json{{"post", post}}.dump()));
    EXPECT_EQ(read_file(posts_directory("public") / (id + ".post.json")),
              R"({"attachments":[],"author":"ana","body":"hello","createdAt":)" +
                  std::to_string(created_at) + R"(,"id":")" + id +
                  R"(","publicReservationId":"res-ana"})");

    // A time the client chose is kept, negative or not; so is an id it chose.
    json::Json dated = text_post("old", 1);
    // Not a multiple of 1000, so this also shows that a client's time is not rounded to seconds.
    dated["createdAt"] = -42;
    HttpAnswer kept = create(ana, dated);
    ASSERT_EQ(kept.status, 201) << kept.raw;
    EXPECT_EQ(json::Json::parse(kept.body)["post"]["createdAt"], -42);
    EXPECT_EQ(json::Json::parse(kept.body)["post"]["id"], post_id(1));
}

TEST_F(Posts, RulesAnswerWithTheirTexts) {
    const Caller ana = reserved("ana", "res-ana");
    const std::string photo = upload(ana, "12345");
    // Uploads a new file for each attachment, so the ids differ and a refusal comes from the
    // number and kind, not from a repeated id.
    const auto with_attachments = [&](int count, const std::string& kind) {
        json::Json post = text_post("");
        for (int i = 0; i < count; ++i) {
            json::Json attachment = image(photo, 5);
            attachment["kind"] = kind;
            attachment["id"] = upload(ana, "12345");
            post["attachments"].push_back(attachment);
        }
        return post;
    };
    json::Json bad_quote = text_post("");
    // A quote may omit body and createdAt, so the space "shared" is what is wrong here. The same
    // form with "public" is accepted in a later test.
    bad_quote["quote"] = {{"attachments", json::Json::array()},
                          {"author", "bo"},
                          {"id", post_id(9)},
                          {"nodeId", "n"},
                          {"space", "shared"}};
    json::Json twice = text_post("x");
    twice["attachments"] = {image(photo, 5), image(photo, 5)};

    // The cases sit just past the limits: 5001 characters against 5000, six audio files against
    // five, five images against four. A body of nothing but whitespace counts as empty.
    const std::vector<std::pair<json::Json, std::string>> refused = {
        {text_post(""), kPayloadInvalid},
        {text_post(" \n\r\t "), kPayloadInvalid},
        {text_post(std::string(5001, 'x')), kPayloadInvalid},
        {with_attachments(6, "audio"), kPayloadInvalid},
        {with_attachments(5, "image"), kPayloadInvalid},
        {twice, kPayloadInvalid},
        {bad_quote, "Post quote is invalid."},
    };
    // The label is cut to 120 bytes so that the long body does not flood a failure message.
    for (const auto& [post, message] : refused)
        expect_error(create(ana, post), 400, message, post.dump().substr(0, 120));

    // Each round adds one character of two bytes. The 10000 bytes are accepted, so the limit of
    // 5000 counts characters.
    std::string long_body;
    for (int i = 0; i < 5000; ++i) long_body += "\xc3\xa9";
    EXPECT_EQ(create(ana, text_post(long_body)).status, 201);
    // Five audio files and four images make nine attachments. They pass together because the
    // limits apply per kind, and attachments make up for the empty body.
    EXPECT_EQ(create(ana,
                     [&] {
                         json::Json post = with_attachments(5, "audio");
                         for (int i = 0; i < 4; ++i) {
                             json::Json attachment = image(upload(ana, "12345"), 5);
                             post["attachments"].push_back(attachment);
                         }
                         return post;
                     }())
                  .status,
              201);
}

// Another node takes a post only from an author of 1 to 32 printable bytes; a caller whose name
// is no such author could write a post that never moves, so it is refused here already.
TEST_F(Posts, AnAuthorNameThatCouldNotMoveIsRefused) {
    for (const std::string& name : {std::string(33, 'n'), std::string("b\x7fo")})
        expect_error(create(reserved(name, "res-name"), text_post("hello")), 400, kPayloadInvalid,
                     name);
    // 32 bytes is the longest name that passes, one less than the first refused name.
    EXPECT_EQ(create(reserved(std::string(32, 'n'), "res-name"), text_post("hello")).status, 201);
}

TEST_F(Posts, AttachmentsMustBeTheAuthorsCompletedUploadsUnderTheSameReservation) {
    const Caller ana = reserved("ana", "res-ana");
    const Caller bo = reserved("bo", "res-bo");
    const std::string anas = upload(ana, "abcd");
    const std::string bos = upload(bo, "abcd");
    // The upload announces four bytes and receives none, so it exists but is not complete.
    const std::string unfinished =
        id_of(TusClient(node(), ana.ticket, ana.headers).create_location(kPublicFiles, 4));
    const auto with = [](const std::string& id, std::uint64_t size) {
        json::Json post = text_post("look");
        post["attachments"].push_back(image(id, size));
        return post;
    };
    // Another account's upload, a wrong size and an unfinished upload get the same answer, so a
    // caller cannot tell which of them applied.
    for (const auto& post : {with(bos, 4), with(anas, 5), with(unfinished, 4)})
        expect_error(create(ana, post), 404, "File or message not found.", post.dump());
    // Another reservation of the same account is not the one the upload was made under.
    expect_error(create(reserved("ana", "res-other"), with(anas, 4)), 404,
                 "File or message not found.");
    // Private uploads carry no reservation, while the post takes the one presented.
    const std::string private_upload = upload(owner(), "abcd", kPrivateFiles);
    // The post would take res-owner while the private upload has no reservation, so the two do not
    // match. The owner without a reservation succeeds below.
    const Caller owner_with_reservation = reserved(node().owner(), "res-owner", 1 << 20, true);
    expect_error(create(owner_with_reservation, with(private_upload, 4), kPrivatePosts), 404,
                 "File or message not found.");
    EXPECT_EQ(create(owner(), with(private_upload, 4), kPrivatePosts).status, 201);

    // The refusals above must not have used up or altered the upload, which is still accepted
    // here.
    HttpAnswer accepted = create(ana, with(anas, 4));
    ASSERT_EQ(accepted.status, 201) << accepted.raw;
    EXPECT_EQ(json::Json::parse(accepted.body)["post"]["attachments"][0],
              json::Json::parse(image(anas, 4).dump()));
}

TEST_F(Posts, AReservationLimitsWhatOnePostCarries) {
    // The upload is made with a limit of 100 and the post is sent with a limit of 10 under the
    // same reservation, so the post itself is what gets measured.
    const Caller small = reserved("cy", "res-cy", 10);
    const std::string eight = upload(reserved("cy", "res-cy", 100), "12345678");
    json::Json post = text_post("abc");
    post["attachments"].push_back(image(eight, 8));
    // Body and attachments count together: 3 + 8 = 11 is over the limit of 10, while "ab" gives 2
    // + 8 = 10, which still fits.
    expect_error(create(small, post), 413, "Allocated storage is full.");
    post["body"] = "ab";
    EXPECT_EQ(create(small, post).status, 201);
}

TEST_F(Posts, AnotherAuthorsPostCannotBeReplaced) {
    const Caller ana = reserved("ana", "res-ana");
    ASSERT_EQ(create(ana, text_post("original", 5)).status, 201);
    // Creating under an existing id replaces the post, so the stored author decides: someone else
    // gets 403, the author gets 201 again.
    expect_error(create(reserved("mallory", "res-m"), text_post("mine now", 5)), 403, kReadOnly);
    HttpAnswer edited = create(ana, text_post("edited", 5));
    ASSERT_EQ(edited.status, 201) << edited.raw;
    HttpAnswer page = list(ana);
    EXPECT_EQ(json::Json::parse(page.body)["posts"][0]["body"], "edited");
}

TEST_F(Posts, MalformedRequestsGetNoAnswer) {
    const Caller ana = reserved("ana", "res-ana");
    expect_no_answer(node(), node().call("POST", kPublicPosts, ana.ticket, ana.headers, ""),
                     "Request body is invalid.");
    // The JSON around 65536 characters is larger still, and it is turned away as a request before
    // the rule of 5000 characters can answer.
    expect_no_answer(node(),
                     node().call("POST", kPublicPosts, ana.ticket, ana.headers,
                                 text_post(std::string(65536, 'x')).dump()),
                     "Request body is invalid.");
    // Valid JSON with a number where text belongs, so the post's own message is expected and not
    // the one for the request body.
    expect_no_answer(node(),
                     node().call("POST", kPublicPosts, ana.ticket, ana.headers, "{\"body\":1}"),
                     kPayloadInvalid);
    // The accepted range is 1 to 50. These values lie just outside it, and a later test uses 50
    // itself.
    expect_no_answer(node(), list(ana, "?limit=0"), "Query value is invalid.");
    expect_no_answer(node(), list(ana, "?limit=51"), "Query value is invalid.");
    expect_no_answer(node(), list(ana, "?limit=-1"), "Query value is invalid.");
    expect_no_answer(node(), list(ana, "?cursor=abc"), "Cursor is invalid.");
    expect_no_answer(node(), list(ana, "?author="), "Author filter is invalid.");
    // The filter follows the rule for author names: not empty, at most 32 bytes, no control
    // characters. %0A is an encoded newline.
    expect_no_answer(node(), list(ana, "?author=" + std::string(33, 'a')),
                     "Author filter is invalid.");
    expect_no_answer(node(), list(ana, "?author=a%0Ab"), "Author filter is invalid.");
}

TEST_F(Posts, PagesOfTwentyWithCursors) {
    const Caller ana = reserved("ana", "res-ana");
    for (int n = 1; n <= 21; ++n) {
        json::Json post = text_post("post " + std::to_string(n), n);
        // Times rise with the number, and pages run from newest to oldest, so post 21 comes first
        // and post 1 last.
        post["createdAt"] = 1000 * n;
        ASSERT_EQ(create(ana, post).status, 201);
    }
    const json::Json first = json::Json::parse(list(ana).body);
    ASSERT_EQ(first["posts"].size(), 20u);
    EXPECT_EQ(first["posts"][0]["id"], post_id(21));
    // The cursor is a string holding the number of posts to skip. It is null once nothing follows.
    EXPECT_EQ(first["nextCursor"], "20");
    const json::Json second = json::Json::parse(list(ana, "?cursor=20").body);
    ASSERT_EQ(second["posts"].size(), 1u);
    EXPECT_EQ(second["posts"][0]["id"], post_id(1));
    EXPECT_TRUE(second["nextCursor"].is_null());

    // %2B is an encoded plus sign, so the node must read "+50" as 50.
    const json::Json all = json::Json::parse(list(ana, "?limit=%2B50").body);
    EXPECT_EQ(all["posts"].size(), 21u);
    EXPECT_TRUE(all["nextCursor"].is_null());
    // Skipping three leaves out posts 21, 20 and 19. The page holds 18, 17 and 16, and the next
    // cursor is 3 + 3 = 6.
    const json::Json small = json::Json::parse(list(ana, "?limit=3&cursor=3").body);
    EXPECT_EQ(small["posts"][0]["id"], post_id(18));
    EXPECT_EQ(small["nextCursor"], "6");
    // A cursor at or beyond the end gives an empty page, not an error. The second value is 2^64 -
    // 1, the largest that fits in 64 unsigned bits; one more is refused below.
    for (const std::string cursor : {"21", "18446744073709551615"})
        EXPECT_EQ(list(ana, "?cursor=" + cursor).body, R"({"nextCursor":null,"posts":[]})");
    expect_no_answer(node(), list(ana, "?cursor=18446744073709551616"), "Cursor is invalid.");
    // The short path addresses the private area, which holds none of these.
    EXPECT_EQ(list(owner(), "", "/v1/zuno/posts").body, R"({"nextCursor":null,"posts":[]})");
}

// A page holds each post as its answer form, byte for byte: keys in order, the library's escapes
// and numbers, optional members only when present. The expected text is made from the stored
// files by the record's own answer form.
TEST_F(Posts, APageHoldsEachStoredPostInItsAnswerForm) {
    const Caller ana = reserved("ana", "res-ana");
    // A quotation mark and a backslash in the name make the author member need escaping too.
    const Caller quoted_author = reserved("q\"uo\\te", "res-q");
    json::Json sized = image(upload(ana, "pixels"), 6);
    sized["width"] = 640;
    sized["height"] = 480;
    json::Json with_attachments = text_post("");
    with_attachments["attachments"] = {sized, image(upload(ana, "more"), 4)};
    json::Json quoting = text_post("see \xe2\x86\x92");
    // This quote has every optional member used in this test, and quoting_bare has none of them.
    // Together they show that absent members are left out of the answer and not written as null.
    quoting["quote"] = {
        {"attachments", {sized}}, {"author", "bo"},    {"body", "\xf0\x9f\x98\x80 \"quoted\"\n"},
        {"createdAt", -7},        {"id", post_id(90)}, {"nodeId", "node \xc3\xa9"},
        {"space", "private"}};
    json::Json quoting_bare = text_post("bare quote");
    quoting_bare["quote"] = {{"attachments", json::Json::array()},
                             {"author", "cy"},
                             {"id", post_id(91)},
                             {"nodeId", "n"},
                             {"space", "public"}};
    // The bodies cover characters with an escape of their own, bare control characters, and
    // sequences of two to four bytes, among them U+2028 and the last code point, U+10FFFF.
    const std::vector<std::pair<Caller, json::Json>> sent = {
        {ana, text_post("plain")},
        {ana, text_post("quotes \" backslashes \\ slash / and a tab\tend")},
        {ana, text_post("controls \x01\x02\x1f\x7f\b\f\n\r end")},
        {ana, text_post("\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa8 \xf4\x8f\xbf\xbf")},
        {quoted_author, text_post("by a quoted author")},
        {ana, with_attachments},
        {ana, quoting},
        {ana, quoting_bare},
    };
    std::vector<std::string> ids;
    for (std::size_t n = 0; n < sent.size(); ++n) {
        json::Json post = sent[n].second;
        post["id"] = post_id(static_cast<int>(n) + 1);
        // Rising times make the order of sending run from oldest to newest, and ids is filled in
        // that order.
        post["createdAt"] = 1000 * static_cast<int>(n + 1);
        HttpAnswer created = create(sent[n].first, post);
        ASSERT_EQ(created.status, 201) << created.raw;
        ids.push_back(post["id"]);
    }
    // Written behind the node's back: other member order, escapes the node does not write, no
    // reservation.
    ids.push_back(post_id(99));
    std::ofstream(posts_directory("public") / (post_id(99) + ".post.json"))
        << R"({"id":")" << post_id(99)
        << R"(","createdAt":99000,"body":"\u00e9\/\u0000x","author":"zed","attachments":[]})";

    // Reads the file into the record and writes the record out again, so foreign member order and
    // escapes in the file do not carry over. A file that is no valid post makes value() fail the
    // test.
    const auto answer_form = [&](const std::string& id) {
        const std::string stored = read_file(posts_directory("public") / (id + ".post.json"));
        return json::record_value<json::Json>(json::read<Post>(stored).value());
    };
    // Positions count from the newest post while ids starts with the oldest, so the loop runs
    // backwards. With nine ids, from 4 to 8 lets n go from 5 down to 2 and takes ids[4] to ids[1].
    // The bound to must not exceed ids.size(), or the unsigned subtraction wraps.
    const auto expected_page = [&](std::size_t from, std::size_t to, json::Json next_cursor) {
        json::Json posts = json::Json::array();
        for (std::size_t n = ids.size() - from; n > ids.size() - to; --n)
            posts.push_back(answer_form(ids[n - 1]));
        return json::dump(json::Json{{"nextCursor", next_cursor}, {"posts", posts}});
    };
    EXPECT_EQ(list(ana).body, expected_page(0, ids.size(), nullptr));
    EXPECT_EQ(list(ana, "?limit=4").body, expected_page(0, 4, "4"));
    EXPECT_EQ(list(ana, "?limit=4&cursor=4").body, expected_page(4, 8, "8"));
}

TEST_F(Posts, TheAuthorFilterIgnoresAsciiCase) {
    ASSERT_EQ(create(reserved("ana", "r1"), text_post("by ana", 1)).status, 201);
    ASSERT_EQ(create(reserved("bo", "r2"), text_post("by bo", 2)).status, 201);
    ASSERT_EQ(create(reserved("anab", "r3"), text_post("by anab", 3)).status, 201);
    // "anab" begins with the same letters, so a single hit shows that the whole name is compared.
    // The reader has no reservation and needs none to list.
    const json::Json page = json::Json::parse(list(plain("zed"), "?author=ANA").body);
    ASSERT_EQ(page["posts"].size(), 1u);
    EXPECT_EQ(page["posts"][0]["author"], "ana");
}

TEST_F(Posts, UnparsableFilesAreSkipped) {
    const Caller ana = reserved("ana", "res-ana");
    ASSERT_EQ(create(ana, text_post("fine", 1)).status, 201);
    std::ofstream(posts_directory("public") / (post_id(2) + ".post.json")) << "{broken";
    HttpAnswer page = list(ana);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(json::Json::parse(page.body)["posts"].size(), 1u);
    // Deletion treats a broken file as a missing post, as the list does.
    expect_error(remove(ana, post_id(2)), 404, "Post not found.");
}

// A post file that is there but cannot be read is a failing disk, not a missing post: it is
// neither deleted as if gone nor replaced by a post of another author under its id.
TEST_F(Posts, AnUnreadablePostIsAStorageFailureNotAnAbsence) {
    const Caller ana = reserved("ana", "res-ana");
    const fs::path file = posts_directory("public") / (post_id(4) + ".post.json");
    // The target is a bare file name, so it resolves within the same directory to the link itself.
    fs::create_symlink(file.filename(), file);  // a link to itself cannot be opened
    const std::string failure = "Vesk storage could not complete the request.";
    expect_error(remove(ana, post_id(4)), 500, failure);
    expect_error(create(ana, text_post("over it", 4)), 500, failure);
    // Neither the deletion nor the replacement may have touched the entry.
    EXPECT_TRUE(fs::is_symlink(file));
    // Polled, because the error line can arrive after the answers it belongs to.
    EXPECT_TRUE(test::eventually([&] {
        return node().process().collected_errors().find("Storage I/O error: Too many levels") !=
               std::string::npos;
    }));
}

TEST_F(Posts, DeletionByAuthorOrOwnerTakesTheAttachments) {
    const Caller ana = reserved("ana", "res-ana");
    const std::string photo = upload(ana, "pixels");
    json::Json post = text_post("with photo", 7);
    post["attachments"].push_back(image(photo, 6));
    ASSERT_EQ(create(ana, post).status, 201);
    ASSERT_EQ(create(ana, text_post("second", 8)).status, 201);

    // This caller is neither the post's author nor the node's owner.
    expect_error(remove(plain("bo"), post_id(7)), 403, kReadOnly);
    HttpAnswer deleted = remove(plain("ana"), post_id(7));
    EXPECT_EQ(deleted.status, 200) << deleted.raw;
    EXPECT_EQ(deleted.body, R"({"ok":true})");
    // The upload itself must be gone, not just the post that referred to it.
    EXPECT_EQ(TusClient(node(), ana.ticket).head(std::string(kPublicFiles) + "/" + photo).status,
              404);
    expect_error(remove(ana, post_id(7)), 404, "Post not found.");
    EXPECT_EQ(remove(owner(), post_id(8)).status, 200);
    // Not an id: the request is not a posts route at all.
    expect_error(remove(ana, "not-an-id"), 404, "Not found.");
}

TEST_F(Posts, StateCoversBothAreas) {
    const Caller ana = reserved("ana", "res-ana");
    const std::string empty_hash = "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU";
    // An account that is not the owner and has no reservation may read the state of both areas.
    // Two empty areas share one hash, so the area's name does not enter into it.
    HttpAnswer empty = node().call("GET", "/v1/zuno/state", plain("bo").ticket);
    ASSERT_EQ(empty.status, 200) << empty.raw;
    EXPECT_EQ(empty.body, R"({"spaces":{"private":{"postCount":0,"stateHash":")" + empty_hash +
                              R"("},"public":{"postCount":0,"stateHash":")" + empty_hash +
                              R"("}}})");
    json::Json post = text_post("counted", 1);
    post["createdAt"] = 1700000000000;
    ASSERT_EQ(create(ana, post).status, 201);
    const json::Json state =
        json::Json::parse(node().call("GET", "/v1/zuno/state", ana.ticket).body)["spaces"];
    EXPECT_EQ(state["public"]["postCount"], 1);
    EXPECT_NE(state["public"]["stateHash"], empty_hash);
    // The areas are hashed apart: a public post leaves the private hash as it was.
    EXPECT_EQ(state["private"]["stateHash"], empty_hash);
}

TEST(PostGates, EachMethodHasItsText) {
    NodeOptions options;
    options.config_overrides = {{"allowDownloads", false}, {"allowUploads", false}};
    // These tests start nodes of their own, because the switches are set in the configuration
    // before the start.
    RunningNode node(options);
    const std::string owner = node.owner_ticket();
    expect_error(node.call("GET", "/v1/zuno/posts", owner), 403, kDirectionDisabled);
    expect_error(node.call("GET", "/v1/zuno/state", owner), 403, kDirectionDisabled);
    // With both directions off, writing answers that the space is read-only, while reading and
    // deleting name the disabled direction.
    expect_error(node.call("POST", "/v1/zuno/posts", owner, {}, text_post("x").dump()), 403,
                 kReadOnly);
    // No such post exists, yet the answer is 403 and not 404, so the gate comes before the lookup.
    expect_error(node.call("DELETE", std::string(kPrivatePosts) + "/" + post_id(1), owner), 403,
                 kDirectionDisabled);
}

TEST(PostGates, WritingNeedsTheAreasRight) {
    RunningNode node;
    const std::string owner = node.owner_ticket();
    // Being the owner is not enough in the public area: without a reservation the post is refused.
    // The private area takes the same post from the owner below.
    expect_error(node.call("POST", kPublicPosts, owner, {}, text_post("x").dump()), 403, kReadOnly);
    const std::string stranger = node.ticket_for(DevCoordinator::grant("bo"));
    expect_error(node.call("POST", kPrivatePosts, stranger, {}, text_post("x").dump()), 403,
                 kReadOnly);
    EXPECT_EQ(node.call("POST", "/v1/zuno/posts", owner, {}, text_post("x").dump()).status, 201);
    // A method the route does not know is answered like an unknown path.
    expect_error(node.call("PUT", "/v1/zuno/posts", owner), 404, "Not found.");
}

}  // namespace
}  // namespace vesk::testing
