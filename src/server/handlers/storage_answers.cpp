/*
 * Writes an error reply to the response stream, with the reply's own reason phrase when it carries
 * one and the phrase looked up from its status otherwise.
 */
#include "server/handlers/storage_answers.hpp"

#include "server/http_response.hpp"

namespace vesk {

Status send_error_reply(ResponseStream& stream, const ErrorReply& reply) {
    const std::string_view reason = reply.reason ? std::string_view(*reply.reason) : reason_phrase(reply.status);
    return write_response(stream, reply.status, reason, reply.headers, reply.body);
}

}  // namespace vesk
