/*
 * Feeds `is_revocation_message` texts that must and must not count as a revocation; white space,
 * member order and additional members make no difference.
 */
#include "session_watch/revocation_message.hpp"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(RevocationMessage, OnlyAnObjectWhoseTypeIsExactlySessionRevoked) {
    // The type must sit at the top level, as a string, in exact case. Repeating the key
    // disqualifies the message even when both values agree, and so does a missing closing brace.
    const std::pair<const char*, bool> cases[] = {
        {R"({"type":"session-revoked"})", true},
        {R"( { "reason" : "admin", "type" : "session-revoked", "at": 5 } )", true},
        {R"({"type":"SESSION-REVOKED"})", false},
        {R"({"type":"session-revoked "})", false},
        {R"({"kind":"session-revoked"})", false},
        {R"({"event":{"type":"session-revoked"}})", false},
        {R"(["session-revoked"])", false},
        {R"("session-revoked")", false},
        {R"({"type":["session-revoked"]})", false},
        {R"({"type":null})", false},
        {R"({"type":"session-revoked","type":"session-revoked"})", false},
        {R"({"type":"session-revoked")", false},
        {"session-revoked", false},
        {"", false},
    };
    for (const auto& [text, revokes] : cases)
        EXPECT_EQ(is_revocation_message(text), revokes) << text;
}

}  // namespace
}  // namespace vesk
