#pragma once

#include <string>
#include <string_view>

#include "coordinator/client.hpp"
#include "platform/json_members.hpp"

namespace vesk {

inline bool is_success_status(long status) {
    return status >= 200 && status <= 299;
}

// Reads an answer whose refusals explain themselves: the body must be JSON at any status (else
// the decoder's message); a refusal yields its string member "error", or `refusal_fallback`
// when it has none; a success is decoded as T.
template <json::ListedRecord T>
Result<T> read_explained_answer(const HttpResponse& response, std::string_view refusal_fallback) {
    auto document = json::Document::parse(response.body);
    if (!document) return fail(std::move(document.error()));
    if (!is_success_status(response.status)) {
        const json::Json& root = document->root();
        if (root.is_object()) {
            auto error = root.find("error");
            if (error != root.end() && error->is_string()) return fail(error->get<std::string>());
        }
        return fail(std::string(refusal_fallback));
    }
    return json::Decoder<T>::decode(*document, document->root());
}

}  // namespace vesk
