#pragma once

// A post of the feed as it is stored ("zuno-posts/<id>.post.json") and answered, with the rules
// a post and its parts must satisfy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_members.hpp"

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
    bool operator==(const Attachment&) const = default;
};

// One list per record gives the stored order; the answer form sorts the same members by key.
constexpr auto json_members(std::type_identity<Attachment>) {
    return std::tuple{
        json::required_member("id", &Attachment::id),
        json::required_member("kind", &Attachment::kind),
        json::required_member("mimeType", &Attachment::mime_type),
        json::required_member("name", &Attachment::name),
        json::required_member("size", &Attachment::size),
        json::optional_member("width", &Attachment::width),
        json::optional_member("height", &Attachment::height),
    };
}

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
    bool operator==(const QuotedPost&) const = default;
};

constexpr auto json_members(std::type_identity<QuotedPost>) {
    return std::tuple{
        json::required_member("attachments", &QuotedPost::attachments),
        json::required_member("author", &QuotedPost::author),
        json::defaulted_member("body", &QuotedPost::body),
        json::defaulted_member("createdAt", &QuotedPost::created_at),
        json::required_member("id", &QuotedPost::id),
        json::required_member("nodeId", &QuotedPost::node_id),
        json::required_member("space", &QuotedPost::space),
    };
}

struct Post {
    std::vector<Attachment> attachments;
    std::string author;
    std::string body;
    std::int64_t created_at = 0;
    std::string id;
    std::optional<QuotedPost> quote;
    std::optional<std::string> public_reservation_id;

    static constexpr std::string_view type_name = "Post";
    bool operator==(const Post&) const = default;
};

// Absent optional members are left out of the stored form.
constexpr auto json_members(std::type_identity<Post>) {
    return std::tuple{
        json::required_member("attachments", &Post::attachments),
        json::defaulted_member("author", &Post::author),
        json::defaulted_member("body", &Post::body),
        json::defaulted_member("createdAt", &Post::created_at),
        json::defaulted_member("id", &Post::id),
        json::optional_member("quote", &Post::quote),
        json::optional_member("publicReservationId", &Post::public_reservation_id),
    };
}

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
