/*
 * Exercises storing, reading, importing, listing, hashing and deleting posts against one public
 * store on the real file system. Most tests build a post with the small builders, put it in
 * through the fixture's create or import_post, then check both the answer and what lies on disk.
 * An attachment needs its upload completed in the same store first, because a post refers to it by
 * id and a mismatch is refused. Tests share no posts with each other, yet within one test the
 * store keeps what earlier steps wrote, so the order of the steps matters. Quota tests lower
 * store.quota_bytes just before the write they measure.
 */
#include "storage/posts.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/uploads.hpp"
#include "support/completed_uploads.hpp"
#include "support/numbered_ids.hpp"
#include "support/storage_fixture.hpp"

namespace vesk {
namespace {

using testing::completed_upload_of;
using testing::read_file;
using testing::write_file;

// Ids whose order is plain to see: id(1) < id(2) < ... in byte order.
std::string id(int n) {
    return testing::numbered_id("00000000-0000-4000-8000-", n);
}

// Id and body both follow from n, so two calls with the same arguments give equal posts. The quota
// tests rely on this when they measure one copy and store another.
Post text_post(int n, std::int64_t created_at, std::string author = "ana") {
    Post post;
    post.author = std::move(author);
    post.body = "post " + std::to_string(n);
    post.created_at = created_at;
    post.id = id(n);
    return post;
}

// The size has to equal that of the completed upload, or storing the post answers not_found. Width
// and height stay unset, which the rules accept; a test that wants them sets both.
Attachment attachment_of(const std::string& upload_id, std::uint64_t size,
                         std::string kind = "image") {
    Attachment attachment;
    attachment.id = upload_id;
    attachment.kind = std::move(kind);
    attachment.mime_type = "image/png";
    attachment.name = "a.png";
    attachment.size = size;
    return attachment;
}

// A quote that passes the rules as it stands, so a case that spoils one field knows where the
// refusal comes from. It names a post that is not in the store, and posts carrying it are still
// accepted.
QuotedPost valid_quote() {
    QuotedPost quote;
    quote.author = "bo";
    quote.body = "quoted";
    quote.created_at = 5;
    quote.id = id(900);
    quote.node_id = "node-2";
    quote.space = "public";
    return quote;
}

class PostsTest : public testing::OneStoreTest<testing::StoreKind::Public> {
  protected:
    // The post's own author acts as the caller, so the check that the two agree cannot fail here.
    // A test of that check calls create_post directly with a fixed caller.
    StorageResult<Post> create(const Post& post, std::optional<std::uint64_t> limit = {}) {
        return create_post(store, post, post.author, limit);
    }

    void store_posts(const std::vector<Post>& posts) {
        // A failed ASSERT returns from this helper alone, and the calling test goes on. The macro
        // needs a function returning void, hence no result is handed back.
        for (const Post& post : posts) ASSERT_TRUE(create(post)) << post.id;
    }

    std::vector<std::string> page_ids(const PostPage& page) {
        std::vector<std::string> ids;
        for (const Post& post : page.posts) ids.push_back(post.id);
        return ids;
    }

    // Builds the path from the id without asking the store, so it also serves to plant bad files
    // and to check that none was written.
    std::filesystem::path file_of(const std::string& post_id) {
        return store.posts_directory() / (post_id + ".post.json");
    }
};

TEST_F(PostsTest, StoredInFixedOrderAndAnsweredInKeyOrder) {
    // The upload is made under res-1 because the post below names that reservation; without the
    // match the creation would be refused.
    const std::string upload = completed_upload_of(store, "ana", 3, "res-1");
    Attachment attachment = attachment_of(upload, 3);
    attachment.width = 640;
    attachment.height = 480;
    Post post{.attachments = {attachment},
              .author = "ana",
              .body = "hi",
              .created_at = -7,
              .id = id(1),
              .quote = valid_quote(),
              .public_reservation_id = "res-1"};
    ASSERT_TRUE(create(post));

    // In the file, width and height follow size, and publicReservationId comes after quote. The
    // generic JSON value further down sorts its keys instead, so height moves to the front and
    // publicReservationId goes before quote. Both orders are pinned byte for byte.
    const std::string expected_attachment =
        R"({"id":")" + upload +
        R"(","kind":"image","mimeType":"image/png","name":"a.png","size":3,"width":640,"height":480})";
    EXPECT_EQ(
        read_file(file_of(id(1))),
        R"({"attachments":[)" + expected_attachment +
            R"(],"author":"ana","body":"hi","createdAt":-7,"id":")" + id(1) +
            R"(","quote":{"attachments":[],"author":"bo","body":"quoted","createdAt":5,"id":")" +
            id(900) + R"(","nodeId":"node-2","space":"public"},"publicReservationId":"res-1"})");
    EXPECT_EQ(
        json::dump(json::record_value<json::Json>(post)),
        R"({"attachments":[{"height":480,"id":")" + upload +
            R"(","kind":"image","mimeType":"image/png","name":"a.png","size":3,"width":640}],)"
            R"("author":"ana","body":"hi","createdAt":-7,"id":")" +
            id(1) +
            R"(","publicReservationId":"res-1","quote":{"attachments":[],"author":"bo",)"
            R"("body":"quoted","createdAt":5,"id":")" +
            id(900) + R"(","nodeId":"node-2","space":"public"}})");
    EXPECT_EQ(read_post(store, id(1)), post);

    ASSERT_TRUE(create(text_post(2, 9)));
    // An unset quote and an unset reservation are left out of the file rather than written as
    // null, while an empty attachment list is still written.
    EXPECT_EQ(read_file(file_of(id(2))),
              R"({"attachments":[],"author":"ana","body":"post 2","createdAt":9,"id":")" + id(2) +
                  R"("})");
}

TEST_F(PostsTest, ReadingAppliesDefaultsAndRefusesDuplicates) {
    // The attachments key is the one a post cannot lack. An unknown key is skipped, and each
    // absent field keeps the value of a default Post.
    auto minimal = json::read<Post>(R"({"attachments":[],"unknown":1})");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(*minimal, Post{});
    EXPECT_FALSE(json::read<Post>(R"({"author":"a"})"));
    // A repeated key fails the read instead of letting one of the two values win.
    EXPECT_FALSE(json::read<Post>(R"({"attachments":[],"body":"a","body":"b"})"));
    EXPECT_FALSE(json::read<Post>(R"({"attachments":[],"createdAt":1.5})"));
    // A faulty quote is not dropped on its own: it fails the whole post.
    EXPECT_FALSE(json::read<Post>(R"({"attachments":[],"quote":{"author":"a","id":"x"}})"));
}

// One row of the rule table: a change that turns a valid post into the case, and the outcome
// expected for it.
struct RuleCase {
    std::string name;
    // The upload maker is passed in as a function so that a case creates just the uploads it
    // needs, at the time it runs, when the store exists.
    std::function<void(Post&, const std::function<std::string()>& upload)> change;
    std::optional<std::string> refusal;  // the Invalid message, or nothing when accepted
};

// PostsTest already brings the test base class, so the parameter comes from WithParamInterface;
// TestWithParam would add a second one. The leading :: is needed because testing alone means
// vesk::testing in here.
class PostRules : public PostsTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(PostRules, AreCheckedBeforeAnythingIsWritten) {
    Post post = text_post(1, 1000);
    // Each call completes a new upload of zero bytes for ana without a reservation, which fits the
    // size 0 that add() gives and the unset reservation of the post.
    GetParam().change(post, [&] { return completed_upload_of(store, "ana", 0); });
    // The caller stays ana whatever the case does to the author, which is how AnotherAuthor gets
    // its mismatch.
    auto created = create_post(store, post, "ana", std::nullopt);
    if (!GetParam().refusal) {
        ASSERT_TRUE(created) << created.error().message();
        EXPECT_EQ(read_post(store, post.id), post);
        return;
    }
    // Stops here on an unexpected success, since error() may be read only when the creation
    // failed.
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), StorageError::invalid(*GetParam().refusal));
    EXPECT_FALSE(std::filesystem::exists(file_of(id(1))));
}

std::string repeated(std::string_view piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

// Calls upload() once per attachment, so the ids differ and a case about counts does not run into
// the rule against the same attachment twice.
void add(Post& post, const std::function<std::string()>& upload, int count, std::string kind) {
    for (int i = 0; i < count; ++i) post.attachments.push_back(attachment_of(upload(), 0, kind));
}

// The two messages tell which group of rules refused. When post and quote are both wrong the
// payload message is the answer, because the post's own rules are checked first; the last case
// pins this.
const std::string kPayload = "Post payload is invalid.";
const std::string kQuote = "Post quote is invalid.";

// Body length counts characters, not bytes: 5000 two-byte characters take 10000 bytes and pass,
// while 5001 plain ones are refused. A body may be empty when an attachment or a quote stands in
// for it, but white space alone, the ideographic space included, counts as no text. Each name
// becomes part of the test's name, so it has to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, PostRules,
    ::testing::Values(
        RuleCase{"EmptyBody", [](Post& p, auto&) { p.body = ""; }, kPayload},
        RuleCase{"OnlyWhiteSpace", [](Post& p, auto&) { p.body = " \n\t\u3000"; }, kPayload},
        RuleCase{"EmptyBodyWithAttachment",
                 [](Post& p, auto& u) { p.body = "", add(p, u, 1, "gif"); }, std::nullopt},
        RuleCase{"EmptyBodyWithQuote", [](Post& p, auto&) { p.body = "", p.quote = valid_quote(); },
                 std::nullopt},
        RuleCase{"FiveThousandTwoByteCharacters",
                 [](Post& p, auto&) { p.body = repeated("\xc3\xa9", 5000); }, std::nullopt},
        RuleCase{"FiveThousandAndOneCharacters",
                 [](Post& p, auto&) { p.body = std::string(5001, 'x'); }, kPayload},
        RuleCase{"AnotherAuthor", [](Post& p, auto&) { p.author = "bo"; }, kPayload},
        RuleCase{"BeforeTheEpoch", [](Post& p, auto&) { p.created_at = -5; }, std::nullopt},
        RuleCase{"IdNotAStorageId", [](Post& p, auto&) { p.id = "../../escape"; }, kPayload},
        RuleCase{"TenAttachments",
                 [](Post& p, auto& u) { add(p, u, 5, "audio"), add(p, u, 5, "image"); }, kPayload},
        RuleCase{"SixAudio", [](Post& p, auto& u) { add(p, u, 6, "audio"); }, kPayload},
        RuleCase{"FiveImages", [](Post& p, auto& u) { add(p, u, 5, "image"); }, kPayload},
        RuleCase{"FiveAudioFourOthers",
                 [](Post& p, auto& u) {
                     // Nine attachments pass here: five audio, two video and two gif. The cases
                     // above show the other side, where six audio or five images are refused.
                     add(p, u, 5, "audio"), add(p, u, 2, "video"), add(p, u, 2, "gif");
                 },
                 std::nullopt},
        RuleCase{"SameAttachmentTwice",
                 [](Post& p, auto& u) {
                     // The comma makes add() finish first, so there is an element to copy. The
                     // copy repeats the upload id, and that repetition is what gets refused.
                     add(p, u, 1, "image"), p.attachments.push_back(p.attachments[0]);
                 },
                 kPayload},
        RuleCase{"UnknownKind", [](Post& p, auto& u) { add(p, u, 1, "document"); }, kPayload},
        RuleCase{
            "ControlCharacterInName",
            [](Post& p, auto& u) { add(p, u, 1, "image"), p.attachments[0].name = "a\u0085b"; },
            kPayload},
        RuleCase{"LongMimeType",
                 [](Post& p, auto& u) {
                     // The upload itself is fine; the type of 121 characters is what breaks the
                     // rule.
                     add(p, u, 1, "image"), p.attachments[0].mime_type = std::string(121, 'm');
                 },
                 kPayload},
        RuleCase{"WidthWithoutHeight",
                 [](Post& p, auto& u) { add(p, u, 1, "image"), p.attachments[0].width = 10; },
                 kPayload},
        RuleCase{"ZeroDimensions",
                 [](Post& p, auto& u) {
                     // Both dimensions are given, so the rule that they come in pairs is met and
                     // the zeros themselves cause the refusal.
                     add(p, u, 1, "image"), p.attachments[0].width = 0, p.attachments[0].height = 0;
                 },
                 kPayload},
        RuleCase{"QuoteInAnotherSpace",
                 [](Post& p, auto&) { p.quote = valid_quote(), p.quote->space = "shared"; },
                 kQuote},
        RuleCase{"QuoteWithoutAuthor",
                 [](Post& p, auto&) { p.quote = valid_quote(), p.quote->author = ""; }, kQuote},
        RuleCase{"QuoteWithSixAudio",
                 [](Post& p, auto&) {
                     // The quote must be assigned before its attachments are reached through the
                     // optional; swapping the two would dereference an empty one. The refusal
                     // carries the quote message although the post around it is valid.
                     p.quote = valid_quote(),
                     p.quote->attachments.assign(6, attachment_of(id(7), 1, "audio"));
                 },
                 kQuote},
        RuleCase{
            "QuoteRulesComeAfterThePost",
            [](Post& p,
               auto&) { p.body = "", p.author = "x", p.quote = valid_quote(), p.quote->id = "x"; },
            kPayload}),
    [](const auto& info) { return info.param.name; });

TEST_F(PostsTest, AttachmentsMustBeCompletedUploadsOfTheAuthorUnderTheSameReservation) {
    const std::string own = completed_upload_of(store, "ana", 4);
    const std::string reserved = completed_upload_of(store, "ana", 4, "res-1");
    const std::string foreign = completed_upload_of(store, "bo", 4);
    // Created but never completed: it has an id, size and owner that would fit, which leaves its
    // state as the reason for the refusal below.
    auto unfinished = create_upload(testing::direct_lock(store), 4, "", "ana", std::nullopt);
    ASSERT_TRUE(unfinished);

    // Each attempt uses the same post id, so one check for the file covers all the refusals, and
    // the second success at the end replaces the post of the first.
    const auto attempt = [&](const std::string& upload, std::uint64_t size,
                             std::optional<std::string> reservation = {}) {
        Post post = text_post(1, 10);
        post.attachments = {attachment_of(upload, size)};
        post.public_reservation_id = std::move(reservation);
        return create(post);
    };
    // A foreign upload, a wrong size, an unfinished upload and an unknown id all give the same
    // answer, so a caller cannot tell from it whether somebody else's upload exists.
    EXPECT_EQ(attempt(foreign, 4).error(), StorageError::not_found());
    EXPECT_EQ(attempt(own, 5).error(), StorageError::not_found());
    EXPECT_EQ(attempt(unfinished->id, 4).error(), StorageError::not_found());
    EXPECT_EQ(attempt(id(77), 4).error(), StorageError::not_found());
    // The reservation has to match in both directions: a post may not claim one its upload lacks,
    // nor omit or change one its upload has.
    EXPECT_EQ(attempt(own, 4, "res-1").error(), StorageError::not_found());
    EXPECT_EQ(attempt(reserved, 4).error(), StorageError::not_found());
    EXPECT_EQ(attempt(reserved, 4, "res-2").error(), StorageError::not_found());
    EXPECT_FALSE(std::filesystem::exists(file_of(id(1))));
    EXPECT_TRUE(attempt(reserved, 4, "res-1"));
    EXPECT_TRUE(attempt(own, 4));
}

// Creation and import share one rule set: the caller's name must be an author another node takes.
TEST_F(PostsTest, TheAuthorMustBeOneAnotherNodeWouldTake) {
    // 33 characters is one too many, as the 32 accepted below show, and \x7f is a control
    // character. The caller carries the same name, so a mismatch between caller and author is not
    // the reason.
    for (const std::string& author : {std::string(33, 'a'), std::string("a\x7f")})
        EXPECT_EQ(create(text_post(1, 10, author)).error(), StorageError::invalid(kPayload))
            << author;
    EXPECT_TRUE(create(text_post(1, 10, std::string(32, 'a'))));
}

TEST_F(PostsTest, AReservationLimitCoversAttachmentsQuoteAndText) {
    Post post = text_post(1, 10);
    post.public_reservation_id = "res-1";
    post.attachments = {attachment_of(completed_upload_of(store, "ana", 100, "res-1"), 100)};
    post.quote = valid_quote();
    // The limit counts the attachment's 100 bytes, the quote as JSON text and the 6 bytes of the
    // body "post 1". The rest of the post's JSON, such as its keys and id, is not part of the sum.
    const std::uint64_t needed = 100 + json::record_text(*post.quote).size() + post.body.size();
    // One byte short is refused and leaves the upload usable, so the same post can be stored with
    // the exact limit next.
    EXPECT_EQ(create(post, needed - 1).error(), StorageError::full());
    EXPECT_TRUE(create(post, needed));
}

TEST_F(PostsTest, TheStoreQuotaAdmitsThePostFile) {
    // Nothing else is stored, so the post's JSON text is the entire need: a quota one byte below
    // it is refused, an equal one is enough.
    store.quota_bytes = json::record_text(text_post(1, 10)).size() - 1;
    EXPECT_EQ(create(text_post(1, 10)).error(), StorageError::full());
    store.quota_bytes += 1;
    EXPECT_TRUE(create(text_post(1, 10)));
}

TEST_F(PostsTest, OnlyTheAuthorReplacesAPostWithTheSameId) {
    ASSERT_TRUE(create(text_post(1, 10, "ana")));
    Post edited = text_post(1, 10, "ana");
    edited.body = "edited";
    ASSERT_TRUE(create(edited));
    EXPECT_EQ(read_post(store, id(1)), edited);

    // The same id under another name, with caller and author in agreement, so the refusal comes
    // from the stored post's author. The stored post must come through unchanged.
    Post takeover = text_post(1, 10, "mallory");
    EXPECT_EQ(create(takeover).error(), StorageError::forbidden());
    EXPECT_EQ(read_post(store, id(1)), edited);
}

TEST_F(PostsTest, AReplacementLetsGoOfWhatItDroppedUnlessAnotherItemCarriesIt) {
    const std::string dropped = completed_upload_of(store, "ana", 2);
    const std::string kept = completed_upload_of(store, "ana", 3);
    const std::string shared = completed_upload_of(store, "ana", 4);
    Post post = text_post(1, 10);
    post.attachments = {attachment_of(dropped, 2), attachment_of(kept, 3),
                        attachment_of(shared, 4)};
    ASSERT_TRUE(create(post));
    Post other = text_post(2, 10);
    // The second post carries the same upload as the first, which is what has to keep it alive
    // once the first lets go.
    other.attachments = {attachment_of(shared, 4)};
    ASSERT_TRUE(create(other));

    // Of the three uploads the new version keeps one. The first post was the sole carrier of
    // dropped, so that one goes; shared is released by this post too but stays for the other.
    post.attachments = {attachment_of(kept, 3)};
    ASSERT_TRUE(create(post));
    EXPECT_EQ(load_upload(store, dropped), std::nullopt);
    // value() opens the result and the optional inside it is then tested. Testing the result alone
    // would also pass for an upload that is gone.
    EXPECT_TRUE(load_upload(store, kept).value());
    EXPECT_TRUE(load_upload(store, shared).value()) << "the other post still carries it";
}

TEST_F(PostsTest, AReplacementIsAdmittedForItsGrowthOnly) {
    Post post = text_post(1, 10);
    post.body = std::string(100, 'a');
    ASSERT_TRUE(create(post));
    // Leaves exactly 10 bytes of room above what is in use now, with the first post at a body of
    // 100 bytes.
    store.quota_bytes = admission_usage(store).value() + 10;

    // From 100 to 111 is a growth of 11, one more than the room. From 100 to 110 below is 10 and
    // just fits, though the full text of the post would not.
    post.body = std::string(111, 'b');
    EXPECT_EQ(create(post).error(), StorageError::full());
    post.body = std::string(110, 'c');
    EXPECT_TRUE(create(post)) << "exactly the room left";
    // Shrinking from 110 to 50 needs no room and frees 60 bytes. The new post after it needs more
    // than that for its JSON text and has no earlier version to set against it.
    post.body = std::string(50, 'd');
    EXPECT_TRUE(create(post));
    Post another = text_post(2, 10);
    EXPECT_EQ(create(another).error(), StorageError::full()) << "a new post is charged whole";
}

TEST_F(PostsTest, DeletionLeavesUploadsThatAnotherItemCarries) {
    const std::string shared = completed_upload_of(store, "ana", 2);
    Post first = text_post(1, 10);
    first.attachments = {attachment_of(shared, 2)};
    Post second = text_post(2, 10);
    second.attachments = first.attachments;
    // Both posts are stored before the first deletion, so the upload has two carriers when one of
    // them goes.
    store_posts({first, second});

    ASSERT_TRUE(delete_post(store, id(1), "ana", false));
    EXPECT_TRUE(load_upload(store, shared).value());
    ASSERT_TRUE(delete_post(store, id(2), "ana", false));
    EXPECT_EQ(load_upload(store, shared), std::nullopt) << "the last carrier took it";
}

// The inode of a file: a write through a temporary and a rename gives the file a new one.
ino_t inode_of(const std::filesystem::path& path) {
    // The word struct is needed because stat also names the function called below. A failed call
    // gives 0.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST_F(PostsTest, AnImportKeepsWhatTheSourceHeldAndRepeatsOnlyWhenIdentical) {
    // Another node's post: someone else's upload, a time of its own and a reservation id there.
    const std::string upload = completed_upload_of(store, "cy", 4, "res-elsewhere");
    // The post is bo's while the upload is cy's. A creation would refuse that; an import takes the
    // attachment as long as the upload is complete and its size fits.
    Post post = text_post(1, 0, "bo");
    post.attachments = {attachment_of(upload, 4)};
    post.quote = valid_quote();
    post.public_reservation_id = "res-elsewhere";
    ASSERT_TRUE(import_post(store, post));
    EXPECT_EQ(read_post(store, id(1)), post);
    // The file holds the record exactly as it came, time and reservation included; nothing is
    // restamped on the way in.
    EXPECT_EQ(read_file(file_of(id(1))), json::record_text(post));

    // Taken after the first import, to notice a rewrite even when it would leave the same bytes.
    const ino_t written = inode_of(file_of(id(1)));
    EXPECT_TRUE(import_post(store, post));
    EXPECT_EQ(inode_of(file_of(id(1))), written) << "an identical repeat writes nothing";

    // Import never replaces, unlike a creation by the same author: an id already stored with
    // different content is a conflict.
    Post changed = post;
    changed.body = "edited on the way";
    EXPECT_EQ(import_post(store, changed).error(), StorageError::already_exists());
    Post reserved_elsewhere = post;
    // Body and attachments are still equal here. Losing the reservation id alone is enough to make
    // the post a different one.
    reserved_elsewhere.public_reservation_id.reset();
    EXPECT_EQ(import_post(store, reserved_elsewhere).error(), StorageError::already_exists());
    EXPECT_EQ(read_post(store, id(1)), post);
}

TEST_F(PostsTest, AnImportFollowsThePostRulesWithoutACaller) {
    const std::string upload = completed_upload_of(store, "cy", 4);
    auto unfinished = create_upload(testing::direct_lock(store), 4, "", "bo", std::nullopt);
    ASSERT_TRUE(unfinished);
    // Starts from a post that would be accepted and applies one change, so each row below differs
    // from a good import in one respect.
    const auto with = [](const std::function<void(Post&)>& change) {
        Post post = text_post(1, 10, "bo");
        change(post);
        return post;
    };
    // Faults in the post itself answer invalid with the matching message, while attachments that
    // do not fit a completed upload answer not_found.
    const std::pair<Post, StorageError> refused[] = {
        {with([](Post& p) { p.author = ""; }), StorageError::invalid(kPayload)},
        {with([](Post& p) { p.author = std::string(33, 'b'); }), StorageError::invalid(kPayload)},
        {with([](Post& p) { p.author = "b\x7fo"; }), StorageError::invalid(kPayload)},
        {with([](Post& p) { p.id = ""; }), StorageError::invalid(kPayload)},
        {with([](Post& p) { p.body = " \n"; }), StorageError::invalid(kPayload)},
        {with([](Post& p) { p.quote = valid_quote(), p.quote->node_id = ""; }),
         StorageError::invalid(kQuote)},
        {with([&](Post& p) {
             // Both entries name a completed upload with the right size, so the repetition is the
             // one thing wrong.
             p.attachments = {attachment_of(upload, 4), attachment_of(upload, 4)};
         }),
         StorageError::invalid(kPayload)},
        {with([&](Post& p) { p.attachments = {attachment_of(upload, 5)}; }),
         StorageError::not_found()},
        {with([&](Post& p) { p.attachments = {attachment_of(unfinished->id, 4)}; }),
         StorageError::not_found()},
        {with([](Post& p) { p.attachments = {attachment_of(id(77), 4)}; }),
         StorageError::not_found()},
    };
    for (const auto& [post, error] : refused)
        EXPECT_EQ(import_post(store, post).error(), error) << json::record_text(post);
    // Looks at the directory as a whole because the refused posts do not all share an id. It must
    // come before the two accepted imports below.
    EXPECT_TRUE(std::filesystem::is_empty(store.posts_directory()));

    EXPECT_TRUE(import_post(store, with([](Post& p) { p.author = std::string(32, 'b'); })));
    // A time before the epoch is kept, as a creation keeps it.
    EXPECT_TRUE(import_post(store, with([](Post& p) { p.id = id(2), p.created_at = -1; })));
}

TEST_F(PostsTest, AnImportIsAdmittedByTheStoreQuota) {
    const Post post = text_post(1, 10, "bo");
    // The import needs room for its JSON text just as a creation does, with the same edge: one
    // byte short is refused, the exact size passes.
    store.quota_bytes = json::record_text(post).size() - 1;
    EXPECT_EQ(import_post(store, post).error(), StorageError::full());
    store.quota_bytes += 1;
    EXPECT_TRUE(import_post(store, post));
}

TEST_F(PostsTest, PagesNewestFirstWithCursors) {
    std::vector<Post> posts;
    // Times rise with the number, from 1001 to 1021, so newest first means post 21 down to post 1.
    for (int n = 1; n <= 21; ++n) posts.push_back(text_post(n, 1000 + n));
    store_posts(posts);

    auto first = list_posts(store, 20, std::nullopt, std::nullopt);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->posts.size(), 20u);
    EXPECT_EQ(first->posts.front().id, id(21));
    EXPECT_EQ(first->posts.back().id, id(2));
    // The cursor is a position in the newest-first order: 20 posts were given out, so the next
    // page starts at 20 and holds post 1 alone.
    EXPECT_EQ(first->next_cursor, 20u);

    auto second = list_posts(store, 20, 20, std::nullopt);
    EXPECT_THAT(page_ids(*second), ::testing::ElementsAre(id(1)));
    EXPECT_EQ(second->next_cursor, std::nullopt);

    // The page is full, yet nothing lies behind it, so there is no cursor. A full page by itself
    // does not promise another.
    auto exact = list_posts(store, 21, std::nullopt, std::nullopt);
    EXPECT_EQ(exact->posts.size(), 21u);
    EXPECT_EQ(exact->next_cursor, std::nullopt);

    // 21 is just past the last position. The greatest 64-bit value checks that adding the page
    // limit to a cursor does not wrap round to the start of the list.
    for (std::uint64_t beyond : {21ull, 22ull, ~0ull}) {
        auto empty = list_posts(store, 5, beyond, std::nullopt);
        EXPECT_TRUE(empty->posts.empty());
        EXPECT_EQ(empty->next_cursor, std::nullopt);
    }
    // The limits 0 and 51 are refused outright, not moved to the nearest allowed value.
    EXPECT_EQ(list_posts(store, 0, std::nullopt, std::nullopt).error(),
              StorageError::invalid("Page limit is invalid."));
    EXPECT_EQ(list_posts(store, 51, std::nullopt, std::nullopt).error(),
              StorageError::invalid("Page limit is invalid."));
}

// A page reads each file whole whatever its size: smaller than, as large as or larger than what
// reading starts with, and after a larger one.
TEST_F(PostsTest, APageReadsEveryFileWholeWhateverItsSize) {
    const auto post_of_file_size = [](int n, std::size_t file_bytes) {
        // Times fall as the number rises, so the newest-first page comes back in the order of the
        // vector below and can be compared with it directly.
        Post post = text_post(n, 1000 - n);
        post.body.clear();
        // Measures the record with an empty body; what is left is the body's share. The asked size
        // must not be below that measure, since the subtraction is unsigned.
        const std::size_t body_bytes = file_bytes - json::record_text(post).size();
        // Four-byte characters keep the largest file within the 5000-character limit, which plain
        // letters would exceed. The remainder is filled with x: a share of 97 bytes would be 24
        // such characters and one x.
        for (std::size_t i = 0; i < body_bytes / 4; ++i) post.body += "\xf0\x9f\x98\x80";
        post.body.append(body_bytes % 4, 'x');
        return post;
    };
    // Sizes one below, at and one above 16384 sit next to each other, and small posts follow large
    // ones, so bytes left over from a longer file would show in the next.
    const std::vector<Post> posts = {
        text_post(1, 999),           post_of_file_size(2, 16383), post_of_file_size(3, 16384),
        post_of_file_size(4, 16385), text_post(5, 995),           post_of_file_size(6, 19999),
        post_of_file_size(7, 200),   text_post(8, 992),
    };
    store_posts(posts);
    // Post n is at index n - 1.
    for (int n : {2, 3, 4, 6, 7})
        EXPECT_EQ(std::filesystem::file_size(file_of(id(n))),
                  json::record_text(posts[n - 1]).size());
    // The loop above compares two sizes that both come from the same record text. This pins one of
    // them to the number the test asked for.
    EXPECT_EQ(std::filesystem::file_size(file_of(id(3))), 16384u);

    auto page = list_posts(store, 20, std::nullopt, std::nullopt);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->posts, posts);
}

TEST_F(PostsTest, EqualTimesListTheGreaterIdFirst) {
    // Stored as 1, 3, 2 so that the order of writing cannot pass for the right one. Post 4 has the
    // greatest id but a time of -1 and comes last: time decides first, the id only between equal
    // times.
    store_posts({text_post(1, 500), text_post(3, 500), text_post(2, 500), text_post(4, -1)});
    auto page = list_posts(store, 10, std::nullopt, std::nullopt);
    EXPECT_THAT(page_ids(*page), ::testing::ElementsAre(id(3), id(2), id(1), id(4)));
}

TEST_F(PostsTest, TheAuthorFilterIgnoresAsciiCaseOnly) {
    // The name anas begins with the filter text and must stay out, so the match is on the whole
    // name.
    store_posts({text_post(1, 1, "ana"), text_post(2, 2, "bo"), text_post(3, 3, "AnA"),
                 text_post(4, 4, "\xc3\xa9va"), text_post(5, 5, "anas")});
    EXPECT_THAT(page_ids(*list_posts(store, 10, std::nullopt, "ANA")),
                ::testing::ElementsAre(id(3), id(1)));
    // Only A to Z fold: É (U+00C9) does not match é (U+00E9).
    EXPECT_TRUE(list_posts(store, 10, std::nullopt, "\xc3\x89VA")->posts.empty());
    // The accented letter matches byte for byte while VA still folds to va within the same name.
    EXPECT_THAT(page_ids(*list_posts(store, 10, std::nullopt, "\xc3\xa9VA")),
                ::testing::ElementsAre(id(4)));
}

TEST_F(PostsTest, AFilteredPageStopsWhereItFilledAndMayLeadToAnEmptyOne) {
    store_posts({text_post(1, 1, "bo"), text_post(2, 2, "bo"), text_post(3, 3, "ana"),
                 text_post(4, 4, "ana")});
    // The two newest posts fill the page. Two of bo's are left behind it, so a cursor is given
    // without looking whether any of them matches.
    auto first = list_posts(store, 2, std::nullopt, "ana");
    EXPECT_THAT(page_ids(*first), ::testing::ElementsAre(id(4), id(3)));
    EXPECT_EQ(first->next_cursor, 2u);
    auto rest = list_posts(store, 2, 2, "ana");
    EXPECT_TRUE(rest->posts.empty());
    // The end is told by the missing cursor, here on a page that holds nothing.
    EXPECT_EQ(rest->next_cursor, std::nullopt);
}

TEST_F(PostsTest, FilesThatDoNotParseAreInvisible) {
    store_posts({text_post(1, 1), text_post(2, 2)});
    write_file(file_of(id(3)), "{broken");
    write_file(file_of(id(4)), R"({"attachments":"none"})");
    // This file and the next hold text that would parse as a post, so their names alone keep them
    // out: one lacks the .post.json ending, the other goes on after it.
    write_file(store.posts_directory() / "notes.json", R"({"attachments":[]})");
    write_file(file_of(id(5)) += ".tmp", R"({"attachments":[]})");
    // A directory with the name of a post must not make the listing fail.
    std::filesystem::create_directory(file_of(id(6)));

    EXPECT_THAT(page_ids(*list_posts(store, 10, std::nullopt, std::nullopt)),
                ::testing::ElementsAre(id(2), id(1)));
    EXPECT_EQ(post_state(store)->post_count, 2u);
    EXPECT_EQ(read_post(store, id(3)), std::nullopt);
    // Even with the owner's right, a file that does not parse counts as no post: the answer is
    // empty and the file stays where it is.
    EXPECT_EQ(delete_post(store, id(3), "ana", true), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(file_of(id(3))));
}

TEST_F(PostsTest, AMissingPostsDirectoryHoldsNoPosts) {
    // Removes the directory that the fixture's store had, so listing and state have to treat its
    // absence as empty, not as an error.
    std::filesystem::remove_all(store.posts_directory());
    EXPECT_TRUE(list_posts(store, 20, std::nullopt, std::nullopt)->posts.empty());
    EXPECT_EQ(post_state(store)->post_count, 0u);
}

TEST_F(PostsTest, TheStateHashCoversIdsAndTimesOldestFirst) {
    // An empty store still has a hash, and it is a fixed one.
    EXPECT_EQ(post_state(store)->state_hash, "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
    // The expected digest was computed outside the node (Python's hashlib) from the same pairs.
    const auto post_with = [](std::string post_id, std::int64_t created_at) {
        // The number 0 only fills the body; the id it gives is replaced at once by the one passed
        // in.
        Post post = text_post(0, created_at);
        post.id = std::move(post_id);
        return post;
    };
    // Written neither in time order nor in id order: b, a, then the oldest. Two share a time, so
    // the expected digest also depends on how a tie is settled.
    store_posts({post_with("00000000-0000-4000-8000-00000000000b", 1000),
                 post_with("00000000-0000-4000-8000-00000000000a", 1000),
                 post_with("00000000-0000-4000-8000-00000000000c", -5)});
    auto state = post_state(store);
    EXPECT_EQ(state->post_count, 3u);
    EXPECT_EQ(state->state_hash, "y_4nDY-lJbWLqIXn2Kx_2uOC2yaZ8NCs80dEKQBXxTk");
}

TEST_F(PostsTest, DeletionNeedsTheAuthorOrTheOwnerAndTakesTheAttachments) {
    const std::string first = completed_upload_of(store, "ana", 2);
    const std::string second = completed_upload_of(store, "ana", 3);
    Post post = text_post(1, 10);
    post.attachments = {attachment_of(first, 2), attachment_of(second, 3)};
    ASSERT_TRUE(create(post));

    EXPECT_EQ(delete_post(store, id(1), "bo", false).error(), StorageError::forbidden());
    // Deletion compares the author exactly, unlike the list filter, which ignores ASCII case.
    EXPECT_EQ(delete_post(store, id(1), "ANA", false).error(), StorageError::forbidden());
    EXPECT_TRUE(std::filesystem::exists(file_of(id(1))));

    // The last argument gives the owner's right, so bo may now delete the post that was refused to
    // him above. The answer is the post as it was stored.
    auto deleted = delete_post(store, id(1), "bo", true);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(*deleted, post);
    EXPECT_FALSE(std::filesystem::exists(file_of(id(1))));
    // Nothing else carries these uploads, so both the record and the data file of each must be
    // gone.
    for (const std::string& upload : {first, second}) {
        EXPECT_EQ(load_upload(store, upload), std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(store.files_directory() / (upload + ".data")));
    }
    // Deleting again, or deleting under something that is not an id, gives an empty answer and no
    // error.
    EXPECT_EQ(delete_post(store, id(1), "ana", false), std::nullopt);
    EXPECT_EQ(delete_post(store, "not-an-id", "ana", true), std::nullopt);
}

}  // namespace
}  // namespace vesk
