#include "storage/post_record.hpp"

#include <algorithm>

#include "platform/text.hpp"
#include "storage/storage_id.hpp"

namespace vesk {

namespace {

constexpr std::size_t kMaxAttachments = 9;
constexpr std::size_t kMaxAudioAttachments = 5;
constexpr std::size_t kMaxOtherAttachments = 4;
constexpr std::uint32_t kMaxDimension = 100'000;

bool dimension_is_valid(std::optional<std::uint32_t> value) {
    return value && *value >= 1 && *value <= kMaxDimension;
}

// Written through one template so the stored order and the answer order come from one list:
// an ordered object keeps the insertion order, a plain one sorts its keys.
template <class Out>
Out attachment_value(const Attachment& attachment) {
    Out out = Out::object();
    out["id"] = attachment.id;
    out["kind"] = attachment.kind;
    out["mimeType"] = attachment.mime_type;
    out["name"] = attachment.name;
    out["size"] = attachment.size;
    if (attachment.width) out["width"] = *attachment.width;
    if (attachment.height) out["height"] = *attachment.height;
    return out;
}

template <class Out>
Out attachments_value(const std::vector<Attachment>& attachments) {
    Out out = Out::array();
    for (const Attachment& attachment : attachments)
        out.push_back(attachment_value<Out>(attachment));
    return out;
}

template <class Out>
Out quote_value(const QuotedPost& quote) {
    Out out = Out::object();
    out["attachments"] = attachments_value<Out>(quote.attachments);
    out["author"] = quote.author;
    out["body"] = quote.body;
    out["createdAt"] = quote.created_at;
    out["id"] = quote.id;
    out["nodeId"] = quote.node_id;
    out["space"] = quote.space;
    return out;
}

template <class Out>
Out post_value(const Post& post) {
    Out out = Out::object();
    out["attachments"] = attachments_value<Out>(post.attachments);
    out["author"] = post.author;
    out["body"] = post.body;
    out["createdAt"] = post.created_at;
    out["id"] = post.id;
    if (post.quote) out["quote"] = quote_value<Out>(*post.quote);
    if (post.public_reservation_id) out["publicReservationId"] = *post.public_reservation_id;
    return out;
}

}  // namespace

Attachment Attachment::read(json::ObjectReader& reader) {
    Attachment attachment;
    attachment.id = reader.required<std::string>("id");
    attachment.kind = reader.required<std::string>("kind");
    attachment.mime_type = reader.required<std::string>("mimeType");
    attachment.name = reader.required<std::string>("name");
    attachment.size = reader.required<std::uint64_t>("size");
    attachment.width = reader.optional<std::uint32_t>("width");
    attachment.height = reader.optional<std::uint32_t>("height");
    return attachment;
}

QuotedPost QuotedPost::read(json::ObjectReader& reader) {
    QuotedPost quote;
    quote.attachments = reader.required<std::vector<Attachment>>("attachments");
    quote.author = reader.required<std::string>("author");
    quote.body = reader.get_or<std::string>("body", "");
    quote.created_at = reader.get_or<std::int64_t>("createdAt", 0);
    quote.id = reader.required<std::string>("id");
    quote.node_id = reader.required<std::string>("nodeId");
    quote.space = reader.required<std::string>("space");
    return quote;
}

Post Post::read(json::ObjectReader& reader) {
    Post post;
    post.attachments = reader.required<std::vector<Attachment>>("attachments");
    post.author = reader.get_or<std::string>("author", "");
    post.body = reader.get_or<std::string>("body", "");
    post.created_at = reader.get_or<std::int64_t>("createdAt", 0);
    post.id = reader.get_or<std::string>("id", "");
    post.quote = reader.optional<QuotedPost>("quote");
    post.public_reservation_id = reader.optional<std::string>("publicReservationId");
    return post;
}

Result<Post> post_from_json(std::string_view text) {
    return json::read<Post>(text);
}

std::string post_to_json(const Post& post) {
    return json::dump(post_value<json::OrderedJson>(post));
}

json::Json post_answer(const Post& post) {
    return post_value<json::Json>(post);
}

std::string quote_to_json(const QuotedPost& quote) {
    return json::dump(quote_value<json::OrderedJson>(quote));
}

bool post_body_is_acceptable(std::string_view body, bool has_attachment_or_quote) {
    if (utf8_length(body) > kPostBodyCharacters) return false;
    return has_attachment_or_quote || !trim(body).empty();
}

bool attachment_counts_hold(const std::vector<Attachment>& attachments) {
    const auto audio = static_cast<std::size_t>(std::ranges::count_if(
        attachments, [](const Attachment& attachment) { return attachment.kind == "audio"; }));
    return attachments.size() <= kMaxAttachments && audio <= kMaxAudioAttachments &&
           attachments.size() - audio <= kMaxOtherAttachments;
}

bool attachment_is_valid(const Attachment& attachment) {
    static constexpr std::string_view kKinds[] = {"audio", "image", "video", "gif"};
    if (!is_storage_id(attachment.id) ||
        std::ranges::find(kKinds, attachment.kind) == std::end(kKinds))
        return false;
    if (!is_printable_within(attachment.mime_type, 1, 120) ||
        !is_printable_within(attachment.name, 1, 180))
        return false;
    if (attachment.width.has_value() != attachment.height.has_value()) return false;
    return !attachment.width ||
           (dimension_is_valid(attachment.width) && dimension_is_valid(attachment.height));
}

bool post_author_is_valid(std::string_view author) {
    return is_printable_within(author, 1, 32);
}

bool quote_is_valid(const QuotedPost& quote) {
    return attachment_counts_hold(quote.attachments) &&
           std::ranges::all_of(quote.attachments, attachment_is_valid) &&
           post_author_is_valid(quote.author) && utf8_length(quote.body) <= kPostBodyCharacters &&
           is_storage_id(quote.id) && is_printable_within(quote.node_id, 1, 120) &&
           (quote.space == "public" || quote.space == "private");
}

}  // namespace vesk
