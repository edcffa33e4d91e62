#pragma once

// A small tus client over raw HTTP exchanges, for tests that create, fill and read uploads of a
// running node and look at the files the node keeps for them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/file_contents.hpp"
#include "support/node_fixture.hpp"

namespace vesk::testing {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kPrivateFiles = "/v1/spaces/private/files";
inline constexpr const char* kPublicFiles = "/v1/spaces/public/files";

// "key base64(value)", one pair of an "Upload-Metadata" value.
std::string metadata_pair(const std::string& key, const std::string& value);

// Bytes that differ from position to position, so a misplaced piece shows.
std::string patterned_bytes(std::size_t size, unsigned seed = 1);

class TusClient {
  public:
    TusClient(RunningNode& node, std::string ticket, HeaderPairs extra_headers = {})
        : node_(node), ticket_(std::move(ticket)), extra_(std::move(extra_headers)) {}

    HttpAnswer create(const std::string& collection, std::uint64_t length,
                      const std::optional<std::string>& metadata = std::nullopt);
    // Creates and returns the Location; throws unless the node answered 201.
    std::string create_location(const std::string& collection, std::uint64_t length,
                                const std::optional<std::string>& metadata = std::nullopt);
    HttpAnswer head(const std::string& location);
    HttpAnswer patch(const std::string& location, std::uint64_t offset, const std::string& bytes,
                     HeaderPairs headers = {});
    HttpAnswer remove(const std::string& location);
    // Creates an upload holding `bytes` in one PATCH; returns its Location.
    std::string upload(const std::string& collection, const std::string& bytes,
                       const std::optional<std::string>& metadata = std::nullopt);

    // A PATCH request as raw bytes, with the "Content-Length" of the whole chunk.
    std::string patch_request(const std::string& location, std::uint64_t offset,
                              std::uint64_t chunk_length) const;
    HeaderPairs headers_with(HeaderPairs more) const;

  private:
    RunningNode& node_;
    std::string ticket_;
    HeaderPairs extra_;
};

// The upload id at the end of a Location.
std::string id_of(const std::string& location);

// Where the node keeps an upload: "private" or "public" store.
std::filesystem::path data_file(RunningNode& node, const std::string& store, const std::string& id);
std::filesystem::path record_file(RunningNode& node, const std::string& store,
                                  const std::string& id);

// One loopback connection to the node that a test writes to piece by piece, so it can pause in
// the middle of a body, stop sending early, or leave the request hanging.
class RawConnection {
  public:
    explicit RawConnection(std::uint16_t port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Writes all of `bytes`; false when the node has closed its side.
    bool send_all(const std::string& bytes);
    // Closes the sending side: the node sees the end of the stream.
    void stop_sending();
    // Reads one answer head, up to and including its blank line, and nothing past it: what a
    // client waiting for an interim answer sees first. Shorter when the node closes or `timeout`
    // passes before the blank line.
    std::string read_head(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads until the node closes the connection.
    HttpAnswer read_answer(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    int fd_ = -1;
};

// Sends `head_and_body`, then closes the sending side, so the node sees the request end there.
HttpAnswer exchange_then_stop_sending(std::uint16_t port, const std::string& head_and_body);

// Sends the pieces with a pause after each but the last, then reads the answer.
HttpAnswer exchange_in_pieces(std::uint16_t port, const std::vector<std::string>& pieces,
                              std::chrono::milliseconds pause);

}  // namespace vesk::testing
