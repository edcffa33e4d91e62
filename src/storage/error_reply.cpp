/*
 * Turns a StorageError into a complete reply for two families of routes. Both warn on Io, look up
 * a status and a text, wrap the text in JSON and add headers, but each has a table of its own,
 * since some texts differ. Only Invalid passes its own message to the client; the message of an Io
 * failure goes to the console, and the client gets a fixed sentence.
 */
#include "storage/error_reply.hpp"

#include "cli/console.hpp"
#include "platform/json.hpp"

namespace vesk {

namespace {

constexpr const char* kIoText = "Vesk storage could not complete the request.";

// Going through the JSON library escapes the message, so a quotation mark in an Invalid text
// cannot end the string early.
std::string error_body(const std::string& message) {
    json::Json body = json::Json::object();
    body["error"] = message;
    return json::dump(body);
}

void warn_if_io(const StorageError& error) {
    if (error.kind() == StorageErrorKind::Io)
        console::warning("Storage I/O error: " + error.message());
}

struct StatusAndText {
    std::uint16_t status;
    std::string text;
};

StatusAndText tus_status_and_text(const StorageError& error) {
    switch (error.kind()) {
        case StorageErrorKind::Io:
            return {500, kIoText};
        case StorageErrorKind::Invalid:
            return {400, error.message()};
        case StorageErrorKind::NotFound:
            return {404, "Upload not found."};
        case StorageErrorKind::Forbidden:
            return {403, "This upload belongs to another account."};
        case StorageErrorKind::Full:
            return {413, "Allocated storage is full."};
        case StorageErrorKind::AlreadyExists:
            return {409, "Upload already exists."};
        case StorageErrorKind::OffsetMismatch:
            return {409, "Upload offset does not match."};
    }
    // Each case above returns, so this answers only a kind that has no case.
    return {500, kIoText};
}

// The statuses equal those of the tus table; the texts for NotFound, Forbidden and AlreadyExists
// are what differs.
StatusAndText storage_status_and_text(const StorageError& error) {
    switch (error.kind()) {
        case StorageErrorKind::Io:
            return {500, kIoText};
        case StorageErrorKind::Invalid:
            return {400, error.message()};
        case StorageErrorKind::NotFound:
            return {404, "File or message not found."};
        case StorageErrorKind::Forbidden:
            return {403, "This space is read-only for your account."};
        case StorageErrorKind::Full:
            return {413, "Allocated storage is full."};
        case StorageErrorKind::AlreadyExists:
            return {409, "Message already exists."};
        case StorageErrorKind::OffsetMismatch:
            return {409, "Upload offset does not match."};
    }
    return {500, kIoText};
}

}  // namespace

ErrorReply tus_error_reply(const StorageError& error) {
    warn_if_io(error);
    auto [status, text] = tus_status_and_text(error);
    ErrorReply reply{status, "Tus Error", tus_headers(), error_body(text)};
    reply.headers.emplace_back("Content-Type", kJsonContentType);
    // Tells the client where to resume: with a stored offset of 4096, the reply carries
    // "Upload-Offset: 4096" beside the 409.
    if (error.kind() == StorageErrorKind::OffsetMismatch)
        reply.headers.emplace_back("Upload-Offset", std::to_string(error.stored_offset()));
    return reply;
}

ErrorReply storage_error_reply(const StorageError& error) {
    warn_if_io(error);
    auto [status, text] = storage_status_and_text(error);
    ErrorReply reply{status, std::nullopt, {}, error_body(text)};
    if (error.kind() == StorageErrorKind::OffsetMismatch)
        reply.headers.emplace_back("Upload-Offset", std::to_string(error.stored_offset()));
    reply.headers.emplace_back("Content-Type", kJsonContentType);
    return reply;
}

}  // namespace vesk
