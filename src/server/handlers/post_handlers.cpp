/*
 * Lists, creates and deletes posts in one area and reports the state of the feed in both. Input is
 * parsed and checked before the store is opened, so a bad request never reaches it. Inside the
 * store call only the post operation runs; answers are built from its result afterwards. Author,
 * reservation and owner status come from the grant, not from the request.
 */
#include "server/handlers/post_handlers.hpp"

#include "platform/crypto.hpp"
#include "platform/json_text.hpp"
#include "platform/text.hpp"
#include "server/handlers/store_access.hpp"
#include "server/http_response.hpp"
#include "server/query_parameters.hpp"
#include "storage/posts.hpp"

namespace vesk {

namespace {

constexpr std::uint64_t kMaxPostRequestBytes = 65536;
constexpr std::size_t kDefaultPostPageSize = 20;
constexpr std::size_t kMaxAuthorFilterCharacters = 32;

// Has three outcomes: no "author" value gives an empty optional, an unusable one a failure, and a
// good one its text. A value that is present but empty is refused, not treated as absent.
Result<std::optional<std::string>> author_filter(const Request& request) {
    const std::string* text = request.query_value("author");
    if (!text) return std::nullopt;
    // The limit counts characters, not bytes: 32 two-byte letters take 64 bytes and still pass.
    const std::size_t characters = utf8_length(*text);
    if (characters < 1 || characters > kMaxAuthorFilterCharacters || !is_printable(*text))
        return fail("Author filter is invalid.");
    return *text;
}

// What the node decides about a new post, whatever the client sent: who wrote it, its id when
// the client chose none, its time when the client gave none, and the reservation it is under.
void complete_new_post(Post& post, const RouteContext& context) {
    // Set without looking at the old value, unlike the id and time below, which are filled in only
    // when empty or zero.
    post.author = context.grant.username;
    if (post.id.empty()) post.id = random_uuid();
    if (post.created_at == 0) post.created_at = context.state.clock.now_seconds() * 1000;
    // Cleared first so that an id sent by the client does not survive when the grant has no
    // reservation.
    post.public_reservation_id = std::nullopt;
    if (context.grant.public_reservation)
        post.public_reservation_id = context.grant.public_reservation->id;
}

// Pages are what the feed is asked for most, so their answer is written straight as text, without
// a tree of each post first: the same bytes, a fraction of the allocations.
std::string page_answer(const PostPage& page) {
    std::string text;
    json::TextWriter writer(text);
    writer.begin_object();
    writer.key("nextCursor");
    // The cursor goes out as a decimal string, so 1700 is written as "1700" in quotes; with no
    // next cursor the key is still there, holding null.
    if (page.next_cursor)
        writer.string(std::to_string(*page.next_cursor));
    else
        writer.null();
    writer.key("posts");
    writer.begin_array();
    for (const Post& post : page.posts) json::write_record(writer, post);
    writer.end_array();
    writer.end_object();
    return text;
}

json::Json state_answer(const PostState& state) {
    return {{"postCount", state.post_count}, {"stateHash", state.state_hash}};
}

}  // namespace

Status handle_post_list(RouteContext& context, Area area) {
    const Request& request = context.request;
    // A request without a limit falls back to the default page size; the second value is the upper
    // bound given to the parser.
    auto limit = page_limit(request.query, {kDefaultPostPageSize, kMaxPostPageSize});
    if (!limit) return fail(std::move(limit.error()));
    auto cursor = page_cursor(request.query);
    if (!cursor) return fail(std::move(cursor.error()));
    auto author = author_filter(request);
    if (!author) return fail(std::move(author.error()));

    auto page = read_store(context, area, [&](const PayloadStore& store) {
        return list_posts(store, *limit, *cursor, *author);
    });
    if (!page) return report_store_failure(page.error());
    // The body is already JSON text, so the content type has to be named here, and the general
    // response writer is used instead of respond_json.
    return write_response(context.request.response, 200, reason_phrase(200),
                          {{"Content-Type", std::string(kJsonContentType)}}, page_answer(*page));
}

Status handle_post_create(RouteContext& context, Area area) {
    auto body = read_json_body(context.request, kMaxPostRequestBytes);
    if (!body) return fail(std::move(body.error()));
    auto post = json::read<Post>(*body);
    if (!post) return fail("Post payload is invalid.");
    // Must come before the store call, which receives the post as completed here, with its final
    // author, id and time.
    complete_new_post(*post, context);

    // Carries the size of the reservation, while its id already travels inside the post. Without a
    // reservation it stays empty, which is different from a limit of zero bytes.
    std::optional<std::uint64_t> reservation_limit;
    if (context.grant.public_reservation)
        reservation_limit = context.grant.public_reservation->bytes;
    auto created =
        write_store(context, area, Consults::AttachmentCounts, [&](const PayloadStore& store) {
            // A post that replaces one of the same id gives up the uploads it no longer carries.
            return create_post(store, *post, context.grant.username, reservation_limit);
        });
    if (!created) return answer_store_failure(context, created.error(), AnswerStyle::Plain);
    // Answers with the post the store call returned, not with the one read from the body.
    return respond_json(context.request.response, 201,
                        json::Json{{"post", json::record_value<json::Json>(*created)}});
}

Status handle_post_delete(RouteContext& context, Area area, std::string_view post_id) {
    auto deleted =
        write_store(context, area, Consults::AttachmentCounts, [&](const PayloadStore& store) {
            // Passes the owner flag next to the username, so the store can tell the node's owner
            // from other callers.
            return delete_post(store, post_id, context.grant.username, context.grant.is_owner);
        });
    if (!deleted) return answer_store_failure(context, deleted.error(), AnswerStyle::Plain);
    // A false result is no store failure: it means there was no post to delete and is answered
    // 404.
    if (!*deleted) return respond_error(context.request.response, 404, "Post not found.");
    return respond_json(context.request.response, 200, json::Json{{"ok", true}});
}

// Reads both areas within one read_stores call and answers with a count and a hash for each. If
// either state cannot be read, the whole request fails, so a client never gets one area without
// the other.
Status handle_feed_state(RouteContext& context) {
    auto states =
        read_stores(context, [](const PayloadStores& stores) -> StorageResult<json::Json> {
            auto private_state = post_state(stores.private_store);
            if (!private_state) return storage_failure(private_state.error());
            auto public_state = post_state(stores.public_store);
            if (!public_state) return storage_failure(public_state.error());
            return json::Json{{"private", state_answer(*private_state)},
                              {"public", state_answer(*public_state)}};
        });
    if (!states) return report_store_failure(states.error());
    return respond_json(context.request.response, 200, json::Json{{"spaces", std::move(*states)}});
}

}  // namespace vesk
