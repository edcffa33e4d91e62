#pragma once

// The refusals of the storage routes, built in one place. A refusal is a JSON object with the
// single member "error"; the tus upload routes send it after the tus headers with the reason
// phrase "Tus Error", every other route with the status's standard phrase.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_headers.hpp"
#include "server/response_stream.hpp"
#include "storage/storage_error.hpp"

namespace vesk {

enum class AnswerStyle { Plain, Tus };

struct ErrorReply {
    std::uint16_t status = 500;
    // A reason phrase of its own ("Tus Error"); empty means the standard phrase of the status.
    std::optional<std::string> reason;
    // The complete header list for the response writer, "Content-Type" included.
    HeaderList headers;
    // Compact JSON object with the single member "error".
    std::string body;
};

// {"error": message} with the status, in the route's style.
ErrorReply error_reply(AnswerStyle style, std::uint16_t status, std::string_view message);

// The answer to a storage failure, from the one table of statuses and texts (the texts of
// `NotFound`, `Forbidden` and `AlreadyExists` differ between the styles). An `OffsetMismatch`
// also carries "Upload-Offset" with the stored offset. An `Io` failure first writes the warning
// line "Storage I/O error: <text>" and is answered 500 without its text; a full disk is answered
// the same, but the caller says it on the log (once per spell, see disk_full_notice.hpp).
ErrorReply storage_error_reply(const StorageError& error, AnswerStyle style);

// The answer to a failed deletion of one storage item, whatever its kind: 404 "Storage item not
// found." for `NotFound`, 403 "This space is read-only for your account." for `Forbidden`, and
// 400 "Storage item could not be deleted." for anything else (an `Io` failure is logged first).
ErrorReply item_deletion_error_reply(const StorageError& error);

Status send_error_reply(ResponseStream& stream, const ErrorReply& reply);

// send_error_reply(stream, error_reply(AnswerStyle::Tus, status, message))
Status respond_tus_error(ResponseStream& stream, std::uint16_t status, std::string_view message);

}  // namespace vesk
