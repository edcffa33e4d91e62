// Hostile JSON against every reader of outside text, on a thread with a connection worker's stack:
// nesting is refused at its limit while parsing, so neither the parse nor the search for an error's
// position grows with the input; and a raw NUL refuses the text instead of ending it.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "coordinator/answer.hpp"
#include "coordinator/records.hpp"
#include "platform/json.hpp"
#include "platform/named_thread.hpp"
#include "server/listener.hpp"
#include "state/reconciliation.hpp"
#include "storage/upload_record.hpp"

namespace vesk {
namespace {

constexpr std::size_t kHostileDepth = 100'000;

using Reader = std::function<Status(const std::string& text)>;

template <class T>
Status status_of(const Result<T>& result) {
    if (!result) return fail(result.error());
    return {};
}

Status as_answer(const std::string& text, const std::function<Status(const HttpResponse&)>& read) {
    HttpResponse response;
    response.status = 200;
    response.body = text;
    return read(response);
}

struct NamedReader {
    const char* name;
    const char* required_member;  // given a wrong type after the deep part
    Reader read;
};

const std::vector<NamedReader>& readers() {
    static const std::vector<NamedReader> all = {
        {"configuration", "apiOrigin",
         [](const std::string& text) { return status_of(parse_config(text)); }},
        {"upload record", "id",
         [](const std::string& text) { return status_of(json::read<UploadRecord>(text)); }},
        {"reconciliation", "completedEraseJobIds",
         [](const std::string& text) { return status_of(json::read<Reconciliation>(text)); }},
        {"verification", "authorized",
         [](const std::string& text) { return status_of(json::read<VerifyResponse>(text)); }},
        {"sign-in", "sessionToken",
         [](const std::string& text) {
             return as_answer(text, [](const HttpResponse& response) {
                 return status_of(read_explained_answer<LoginResponse>(response, "Login failed."));
             });
         }},
        {"live ticket", "url",
         [](const std::string& text) {
             return as_answer(text, [](const HttpResponse& response) {
                 return status_of(read_explained_answer<LiveTicketResponse>(response, "refused"));
             });
         }},
    };
    return all;
}

std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

std::string nested_arrays(std::size_t depth) {
    return repeated("[", depth) + repeated("]", depth);
}

// Runs `body` on a thread whose stack is that of a connection worker and waits for it.
void on_worker_stack(std::function<void()> body) {
    auto thread = NamedThread::start("json-limits", kServerThreadStackSize, std::move(body));
    ASSERT_TRUE(thread) << thread.error();
    thread->join();
}

TEST(JsonLimits, EveryReaderRefusesHostileNestingOnAWorkerStack) {
    for (const NamedReader& reader : readers()) {
        const std::string texts[] = {
            // Unclosed brackets, as much as a coordinator answer may hold.
            repeated("[", kHostileDepth),
            // A deep value before a wrongly typed member, whose error position is then searched.
            "{\"deep\":" + nested_arrays(kHostileDepth) + ",\"" + reader.required_member +
                "\":[1.5]}",
            // Objects all the way down.
            repeated("{\"a\":", kHostileDepth) + "1" + repeated("}", kHostileDepth),
        };
        for (const std::string& text : texts) {
            Status outcome;
            on_worker_stack([&] { outcome = reader.read(text); });
            ASSERT_FALSE(outcome) << reader.name;
            EXPECT_TRUE(outcome.error().starts_with("recursion limit exceeded at line 1 column "))
                << reader.name << ": " << outcome.error().substr(0, 200);
        }
    }
}

TEST(JsonLimits, NestingIsRefusedJustPastTheLimit) {
    // The record's own object is the first level.
    const auto record_with = [](std::size_t extra_levels) {
        return "{\"completedEraseJobIds\":[],\"extra\":" + nested_arrays(extra_levels) + "}";
    };
    EXPECT_TRUE(json::read<Reconciliation>(record_with(json::kMaxNestingDepth - 1)));
    auto refused = json::read<Reconciliation>(record_with(json::kMaxNestingDepth));
    ASSERT_FALSE(refused);
    // The bracket that would open level 513 is the 547th character.
    EXPECT_EQ(refused.error(), "recursion limit exceeded at line 1 column 547");
}

TEST(JsonLimits, ErrorPositionIsFoundBehindDeepValues) {
    const std::string deep = nested_arrays(json::kMaxNestingDepth - 1);
    const std::string text = "{\"deep\":" + deep + ",\n\"authorized\":\"yes\"}";
    Status outcome;
    on_worker_stack([&] { outcome = status_of(json::read<VerifyResponse>(text)); });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
              "invalid type: string \"yes\", expected a boolean at line 2 column 18");
}

TEST(JsonLimits, ARawNulRefusesTheWholeText) {
    const std::string after_value =
        std::string("{\"authorized\":true}") + '\0' + "{\"isOwner\":true";
    auto trailing = json::read<VerifyResponse>(after_value);
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error(), "NUL byte in the text at line 1 column 20");

    const std::string in_string = std::string("{\"apiOrigin\":\"http://a\n") + '\0' + "\"}";
    auto config = parse_config(in_string);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error(), "NUL byte in the text at line 2 column 1");

    // Escaped, a NUL is an ordinary character of a string.
    auto escaped = json::read<LiveTicketResponse>(R"({"url":"ws://a/\u0000"})");
    ASSERT_TRUE(escaped) << escaped.error();
    EXPECT_EQ(escaped->url, std::string("ws://a/") + '\0');
}

}  // namespace
}  // namespace vesk
