/*
 * Checks how a download request turns into a reply: range and cache headers are parsed, a name and
 * media type are drawn from the upload's metadata, and the result is a status, an ordered header
 * list and a slice of the data file. The first tests call the parsing and naming functions
 * directly with tables of cases. The later ones put uploads in a private store, look them up with
 * completed_upload and hand them to download_reply, so that the pieces are seen working together.
 */
#include "server/handlers/download_reply.hpp"

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "storage/uploads.hpp"
#include "support/storage_fixture.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

std::string b64(std::string_view text) {
    return base64_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(ByteRangeTest, ServesOneRangeOrTheWholeFile) {
    struct Case {
        std::optional<std::string_view> header;
        std::uint64_t size;
        std::optional<ByteRange> range;
    };
    // With 10 bytes the last position is 9, so 3- gives 3 to 9 and 0-99 is cut to 0 to 9. A suffix
    // counts from the end: -3 starts at 10 - 3 = 7, and one longer than the file starts at 0. One
    // plus sign before a number is accepted, blanks are not. 18446744073709551616 is one more than
    // 64 bits hold, so it gives no range instead of being clamped.
    const Case cases[] = {
        {"bytes=0-0", 10, ByteRange{0, 0}},
        {"bytes=2-5", 10, ByteRange{2, 5}},
        {"bytes=+2-+5", 10, ByteRange{2, 5}},
        {"bytes=3-", 10, ByteRange{3, 9}},
        {"bytes=0-99", 10, ByteRange{0, 9}},
        {"bytes=20-", 10, ByteRange{9, 9}},  // clamped here; answered 416, see below
        {"bytes=20-30", 10, ByteRange{9, 9}},
        {"bytes=-3", 10, ByteRange{7, 9}},
        {"bytes=-30", 10, ByteRange{0, 9}},
        {"bytes=-18446744073709551615", 10, ByteRange{0, 9}},
        {"bytes=5-2", 10, std::nullopt},
        {"bytes=20-5", 10, std::nullopt},  // the end is compared with the clamped start
        {"bytes=0-1,4-5", 10, std::nullopt},
        {"bytes=0-1,", 10, std::nullopt},
        {"bytes=-0", 10, std::nullopt},
        {"bytes=-", 10, std::nullopt},
        {"bytes=5", 10, std::nullopt},
        {"bytes=+-3", 10, std::nullopt},
        {"bytes=-+", 10, std::nullopt},
        {"bytes= 1-2", 10, std::nullopt},
        {"bytes=1-2 ", 10, std::nullopt},
        {"bytes=-1-2", 10, std::nullopt},
        {"bytes=18446744073709551616-", 10, std::nullopt},
        {"Bytes=0-1", 10, std::nullopt},
        {"items=0-1", 10, std::nullopt},
        {"bytes=0-0", 0, std::nullopt},
        {std::nullopt, 10, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_byte_range(c.header, c.size), c.range) << c.header.value_or("<none>");
}

TEST(ByteRangeTest, OnlyAStartAtOrPastTheEndIsUnsatisfiable) {
    struct Case {
        std::optional<std::string_view> header;
        std::uint64_t size;
        bool unsatisfiable;
    };
    // The end is not compared with the start here, so 20-5 counts although parse_byte_range gives
    // no range for it. That function clamps a start of 20 to 9, and this separate look at the
    // header is what tells such a request from a plain 9-.
    const Case cases[] = {
        {"bytes=10-", 10, true},      {"bytes=20-5", 10, true},
        {"bytes=+10-11", 10, true},   {"bytes=9-", 10, false},
        {"bytes=-20", 10, false},     {"bytes=0-0", 0, false},
        {"bytes=10-,0-1", 10, false}, {"bytes=x-", 10, false},
        {"items=10-", 10, false},     {"bytes=18446744073709551616-", 10, false},
        {std::nullopt, 10, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(range_starts_past_end(c.header, c.size), c.unsatisfiable)
            << c.header.value_or("<none>");
}

// The tag is the id and the size joined by a dash inside quotes, and whole strings are compared: a
// weak tag, a star, a list or a leading blank does not match.
TEST(EntityTagTest, MatchesOnlyTheExactQuotedTag) {
    const std::string tag = entity_tag("0f8fad5b-d9cb-469f-a165-70867728950e", 1234);
    EXPECT_EQ(tag, "\"0f8fad5b-d9cb-469f-a165-70867728950e-1234\"");
    EXPECT_TRUE(if_none_match_matches(tag, tag));
    for (const std::string& other :
         {std::string("0f8fad5b-d9cb-469f-a165-70867728950e-1234"), "W/" + tag, std::string("*"),
          tag + ", \"x\"", std::string(" ") + tag})
        EXPECT_FALSE(if_none_match_matches(other, tag)) << other;
    EXPECT_FALSE(if_none_match_matches(std::nullopt, tag));
}

TEST(DownloadNamingTest, NamesComeFromMetadataStrippedOfUnsafeCharacters) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    struct Case {
        std::string metadata;
        std::string name;
    };
    // Blanks, quotes, slashes and backslashes are dropped, as is the non-ASCII letter in an
    // otherwise valid name. When nothing is left, or the value cannot be decoded, the name falls
    // back to the id with .bin. The first filename entry wins, and 200 characters are cut to 180.
    const Case cases[] = {
        {"filename " + b64("photo.JPG"), "photo.JPG"},
        {"filetype " + b64("image/png") + ", filename " + b64("a b\"c/d\\e.png"), "abcde.png"},
        {"filename " + b64(" \"/\\ "), id + ".bin"},
        {"filename " + b64("na\xc3\xafve.txt"), "nave.txt"},
        {"filename " + b64("\xff\xfe.txt"), id + ".bin"},  // not UTF-8
        {"filename YS50eHQ", id + ".bin"},                 // padding missing
        {"filename YS50eHR=", id + ".bin"},                // non-canonical trailing bits
        {"filename  " + b64("x.txt"), id + ".bin"},        // two blanks
        {"filenames " + b64("x.txt"), id + ".bin"},
        {"filename " + b64("first.txt") + ",filename " + b64("second.txt"), "first.txt"},
        {"filename " + b64(std::string(200, 'n')), std::string(180, 'n')},
        {"", id + ".bin"},
    };
    for (const Case& c : cases) EXPECT_EQ(upload_file_name(c.metadata, id), c.name) << c.metadata;
}

TEST(DownloadNamingTest, MediaTypesComeFromImageVideoAudioMetadataOrTheExtension) {
    struct Case {
        std::string metadata;
        std::string file_name;
        std::string type;
    };
    // The metadata type counts only for image, video and audio, and is lowercased; one with
    // parameters or without a subtype is passed over. The length limit is 120: image/ plus 114
    // letters is 120 and is kept, one more letter makes 121 and the extension decides. The
    // extension is what follows the last dot, in either case, and an unknown one gives
    // application/octet-stream.
    const Case cases[] = {
        {"filetype " + b64("Image/WebP"), "x.bin", "image/webp"},
        {"filetype " + b64("video/mp4; codecs=avc1"), "x.bin", "application/octet-stream"},
        {"filetype " + b64("text/html"), "clip.MOV", "video/quicktime"},
        {"filetype " + b64("application/pdf"), "a.pdf", "application/octet-stream"},
        {"filetype " + b64("audio"), "a.ogg", "audio/ogg"},
        {"filetype " + b64("image/" + std::string(114, 'x')), "a",
         "image/" + std::string(114, 'x')},
        {"filetype " + b64("image/" + std::string(115, 'x')), "a.gif", "image/gif"},
        {"", "a.jpeg", "image/jpeg"},
        {"", "a.tar.flac", "audio/flac"},
        {"", "m4a", "audio/mp4"},  // a name without a dot is its own extension
        {"", "a.", "application/octet-stream"},
        {"", "a.weba", "audio/webm"},
        {"", "a.m4v", "video/mp4"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(download_media_type(c.metadata, c.file_name), c.type)
            << c.metadata << c.file_name;
}

class PrepareDownloadTest : public testing::OneStoreTest<testing::StoreKind::Private> {
  protected:
    std::string upload(std::string_view content, std::string metadata) {
        auto created = create_upload(testing::direct_lock(store), content.size(), metadata, "ana", std::nullopt);
        EXPECT_TRUE(created.has_value());
        // Hands out the text from the front and shortens the view by what it gave, so a read after
        // the last byte returns 0. It holds only a view: the text must outlive the append.
        struct Whole : ByteSource {
            std::string_view rest;
            Result<std::size_t> read(char* buffer, std::size_t size) override {
                const std::size_t count = std::min(size, rest.size());
                std::copy_n(rest.data(), count, buffer);
                rest.remove_prefix(count);
                return count;
            }
        } source;
        source.rest = content;
        // An upload of size 0 is complete as soon as it is created, so there is no chunk to
        // append.
        if (!content.empty()) {
            UploadWriters writers;
            EXPECT_TRUE(append_upload_chunk(testing::direct_lock(store), writers, created->id, 0,
                                            content.size(), source, {}, "ana", true));
        }
        return created->id;
    }

    // What the download handler does under the node state lock.
    StorageResult<std::optional<DownloadReply>> prepare_download(const PayloadStore& from,
                                                                 std::string_view id,
                                                                 const DownloadRequest& request) {
        // Two outcomes stay apart: a storage error goes out as the error of the result, while an
        // upload that is not there or not complete is a success holding nothing.
        auto upload = completed_upload(from, id);
        if (!upload) return storage_failure(upload.error());
        if (!*upload) return std::nullopt;
        return download_reply(**upload, id, request);
    }
};

TEST_F(PrepareDownloadTest, AWholeFileAnswers200WithItsHeadersInOrder) {
    const std::string id = upload("0123456789", "filename " + b64("song.mp3"));
    auto reply = prepare_download(store, id, {});
    ASSERT_TRUE(reply.has_value() && reply->has_value());
    EXPECT_EQ((*reply)->status, 200);
    EXPECT_EQ((*reply)->reason, "OK");
    EXPECT_EQ((*reply)->headers,
              (HeaderList{{"ETag", "\"" + id + "-10\""},
                          {"Cache-Control", "private, max-age=31536000, immutable"},
                          {"Accept-Ranges", "bytes"},
                          {"Content-Type", "audio/mpeg"},
                          {"Content-Length", "10"},
                          {"Content-Disposition", "inline; filename=\"song.mp3\""}}));
    EXPECT_EQ((*reply)->data_path, store.files_directory() / (id + ".data"));
    EXPECT_EQ((*reply)->body_offset, 0u);
    EXPECT_EQ((*reply)->body_length, 10u);
}

TEST_F(PrepareDownloadTest, ARangeAnswers206AndAMatchingTagAnswers304) {
    const std::string id = upload("0123456789", "");
    // The tag W/x does not match, so the range is applied: the last 3 of 10 bytes start at offset
    // 7.
    auto partial = prepare_download(store, id, {.if_none_match = "W/x", .range = "bytes=-3"});
    ASSERT_TRUE(partial.has_value() && partial->has_value());
    EXPECT_EQ((*partial)->status, 206);
    EXPECT_EQ((*partial)->reason, "Partial Content");
    EXPECT_EQ((*partial)->body_offset, 7u);
    EXPECT_EQ((*partial)->body_length, 3u);
    EXPECT_EQ((*partial)->headers[3],
              (std::pair<std::string, std::string>{"Content-Type", "application/octet-stream"}));
    EXPECT_EQ((*partial)->headers[4], (std::pair<std::string, std::string>{"Content-Length", "3"}));
    EXPECT_EQ((*partial)->headers[5],
              (std::pair<std::string, std::string>{"Content-Disposition",
                                                   "inline; filename=\"" + id + ".bin\""}));
    EXPECT_EQ((*partial)->headers.back(),
              (std::pair<std::string, std::string>{"Content-Range", "bytes 7-9/10"}));

    const std::string tag = "\"" + id + "-10\"";
    // Both headers are given here, and the matching tag wins over the range: 304, not 206.
    auto unchanged = prepare_download(store, id, {.if_none_match = tag, .range = "bytes=0-0"});
    ASSERT_TRUE(unchanged.has_value() && unchanged->has_value());
    EXPECT_EQ((*unchanged)->status, 304);
    EXPECT_EQ((*unchanged)->reason, "Not Modified");
    EXPECT_EQ(
        (*unchanged)->headers,
        (HeaderList{{"ETag", tag}, {"Cache-Control", "private, max-age=31536000, immutable"}}));
    EXPECT_EQ((*unchanged)->body_length, 0u);
}

TEST_F(PrepareDownloadTest, AnEmptyFileIsServedWholeWhateverTheRange) {
    const std::string id = upload("", "");
    // Position 0 does not exist in an empty file, yet parse_byte_range finds no range and
    // range_starts_past_end says false, so the reply is 200 rather than 206 or 416.
    auto reply = prepare_download(store, id, {.if_none_match = std::nullopt, .range = "bytes=0-0"});
    ASSERT_TRUE(reply.has_value() && reply->has_value());
    EXPECT_EQ((*reply)->status, 200);
    EXPECT_EQ((*reply)->body_length, 0u);
    EXPECT_EQ((*reply)->headers[4], (std::pair<std::string, std::string>{"Content-Length", "0"}));
}

TEST_F(PrepareDownloadTest, OnlyCompletedUploadsWithDataAreServed) {
    auto incomplete = create_upload(testing::direct_lock(store), 5, "", "ana", std::nullopt);
    ASSERT_TRUE(incomplete.has_value());
    const std::string lost = upload("abc", "");
    fs::remove(store.files_directory() / (lost + ".data"));
    // In turn: created but holding none of its 5 bytes, data file removed, an id with no upload,
    // and a path in place of an id. All four end as a success without a reply, not as a storage
    // error.
    for (const std::string& id :
         {incomplete->id, lost, std::string("0f8fad5b-d9cb-469f-a165-70867728950e"),
          std::string("../private/files/x")}) {
        auto reply = prepare_download(store, id, {});
        ASSERT_TRUE(reply.has_value()) << id;
        EXPECT_FALSE(reply->has_value()) << id;
    }
}

}  // namespace
}  // namespace vesk
