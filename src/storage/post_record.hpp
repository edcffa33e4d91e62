#pragma once

// A post of the feed as it is stored ("zuno-posts/<id>.post.json") and answered, with the rules
// a post and its parts must satisfy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace vesk {

inline constexpr std::size_t kPostBodyCharacters = 5000;

// A completed upload shown with a post.
struct Attachment {
    std::string id;
    std::string kind;  // "audio", "image", "video" or "gif"
    std::string mime_type;
    std::string name;
    std::uint64_t size = 0;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;

    static constexpr std::string_view type_name = "Attachment";
    static Attachment read(json::ObjectReader& reader);
    bool operator==(const Attachment&) const = default;
};

// A copy of a post that may live on another node; it is shown, never followed.
struct QuotedPost {
    std::vector<Attachment> attachments;
    std::string author;
    std::string body;
    std::int64_t created_at = 0;
    std::string id;
    std::string node_id;
    std::string space;

    static constexpr std::string_view type_name = "QuotedPost";
    static QuotedPost read(json::ObjectReader& reader);
    bool operator==(const QuotedPost&) const = default;
};

struct Post {
    std::vector<Attachment> attachments;
    std::string author;
    std::string body;
    std::int64_t created_at = 0;
    std::string id;
    std::optional<QuotedPost> quote;
    std::optional<std::string> public_reservation_id;

    static constexpr std::string_view type_name = "Post";
    static Post read(json::ObjectReader& reader);
    bool operator==(const Post&) const = default;
};

Result<Post> post_from_json(std::string_view text);
// The stored form: compact, members in their fixed order, absent optional members left out.
std::string post_to_json(const Post& post);
// The answer form: the same members in ascending key order.
json::Json post_answer(const Post& post);
// The stored form of a quote, whose length counts against a reservation.
std::string quote_to_json(const QuotedPost& quote);

// The rules of every post, whether its author wrote it on this node or it moved here from another:
// one rule set, so that whatever a node accepted can move. A storage id, an author of 1 to 32
// printable bytes, at most 5000 characters of body and something to show (text that is not only
// white space, an attachment or a quote), at most 9 attachments, of which at most 5 audio and at
// most 4 of other kinds. The quote and each attachment have rules of their own.
bool post_is_well_formed(const Post& post);
// The form of one attachment; whether its upload exists is checked against the store.
bool attachment_is_valid(const Attachment& attachment);
bool quote_is_valid(const QuotedPost& quote);

}  // namespace vesk
