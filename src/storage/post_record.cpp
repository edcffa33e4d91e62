/*
 * Decides from a record's own fields whether a post, an attachment or a quote may be stored,
 * touching neither disk nor store. The three public checks are separate: passing the post check
 * says nothing about its quote or about each attachment, so a caller must run those too, as the
 * create and import paths do. Posts and quotes share the author and attachment count helpers, so a
 * changed limit affects both.
 */
#include "storage/post_record.hpp"

#include <algorithm>

#include "platform/text.hpp"
#include "storage/storage_id.hpp"
#include "storage/upload_metadata.hpp"

namespace vesk {

namespace {

constexpr std::size_t kMaxAttachments = 9;
constexpr std::size_t kMaxAudioAttachments = 5;
constexpr std::size_t kMaxOtherAttachments = 4;
constexpr std::uint32_t kMaxDimension = 100'000;
constexpr std::size_t kMaxAuthorBytes = 32;
constexpr std::size_t kMaxNodeIdBytes = 120;

// An absent value fails here, so a caller that allows absence must test for it first.
bool dimension_is_valid(std::optional<std::uint32_t> value) {
    return value && *value >= 1 && *value <= kMaxDimension;
}

bool body_is_acceptable(std::string_view body, bool has_attachment_or_quote) {
    // Counts characters before trimming, so surrounding white space uses up the limit too.
    if (utf8_length(body) > kPostBodyCharacters) return false;
    return has_attachment_or_quote || !trim(body).empty();
}

bool attachment_counts_hold(const std::vector<Attachment>& attachments) {
    const auto audio = static_cast<std::size_t>(std::ranges::count_if(
        attachments, [](const Attachment& attachment) { return attachment.kind == "audio"; }));
    // The subtraction cannot wrap, since audio is counted from the same list. Five audio and four
    // images pass; three audio and five images fail, though eight is within the total.
    return attachments.size() <= kMaxAttachments && audio <= kMaxAudioAttachments &&
           attachments.size() - audio <= kMaxOtherAttachments;
}

bool author_is_valid(std::string_view author) {
    return is_printable_within(author, 1, kMaxAuthorBytes);
}

}  // namespace

bool post_is_well_formed(const Post& post) {
    return is_storage_id(post.id) && author_is_valid(post.author) &&
           body_is_acceptable(post.body, !post.attachments.empty() || post.quote.has_value()) &&
           attachment_counts_hold(post.attachments);
}

bool attachment_is_valid(const Attachment& attachment) {
    static constexpr std::string_view kKinds[] = {"audio", "image", "video", "gif"};
    if (!is_storage_id(attachment.id) ||
        std::ranges::find(kKinds, attachment.kind) == std::end(kKinds))
        return false;
    if (!is_printable_within(attachment.mime_type, 1, kMaxMediaTypeBytes) ||
        !is_printable_within(attachment.name, 1, kMaxFileNameBytes))
        return false;
    // Both or neither: after this, testing width alone settles whether there are dimensions to
    // check.
    if (attachment.width.has_value() != attachment.height.has_value()) return false;
    return !attachment.width ||
           (dimension_is_valid(attachment.width) && dimension_is_valid(attachment.height));
}

bool quote_is_valid(const QuotedPost& quote) {
    // Counts come first, so at most nine attachments get the full check. Unlike a post's, a
    // quote's body may be blank even without attachments.
    return attachment_counts_hold(quote.attachments) &&
           std::ranges::all_of(quote.attachments, attachment_is_valid) &&
           author_is_valid(quote.author) && utf8_length(quote.body) <= kPostBodyCharacters &&
           is_storage_id(quote.id) && is_printable_within(quote.node_id, 1, kMaxNodeIdBytes) &&
           (quote.space == "public" || quote.space == "private");
}

}  // namespace vesk
