/*
 * Parses the text and tests it in guarded steps, so that the string is compared only after its
 * presence and type are established.
 */
#include "session_watch/revocation_message.hpp"

#include "platform/json.hpp"

namespace vesk {

bool is_revocation_message(std::string_view text) {
    auto document = json::Document::parse(text);
    if (!document || !document->root().is_object()) return false;
    const json::Json& message = document->root();
    const auto type = message.find("type");
    return type != message.end() && type->is_string() &&
           type->get_ref<const std::string&>() == "session-revoked";
}

}  // namespace vesk
