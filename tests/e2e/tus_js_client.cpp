// A real tus client against the real node: tus-js-client under Node.js uploads a file in chunks,
// is interrupted in the middle of a chunk, resumes with the same upload URL and finishes; curl
// then downloads the file whole and by range, and uploads a chunk with its default headers.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/real_clients.hpp"
#include "platform/json.hpp"
#include "support/node_fixture.hpp"
#include "support/tus_client.hpp"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 6,291,456 bytes, exactly six chunks of 1,048,576, so the upload can be cut off with whole chunks
// both behind and ahead of it.
constexpr std::size_t kFileSize = 6 << 20;
constexpr std::size_t kChunkSize = 1 << 20;

// Runs the upload script and returns the JSON it prints. `target` depends on the mode: "start"
// takes the address where uploads are created, "resume" the URL of an existing upload. A failed
// run throws with the script's error text, so callers need not check for it.
json::Json run_tus_client(const std::string& mode, const std::string& target,
                          const std::string& ticket, const fs::path& file, const TestHome& home) {
    Finished client = run(NODE_EXECUTABLE,
                          {e2e_script("tus_upload.mjs"), mode, target, ticket, file.string(),
                           std::to_string(kChunkSize)},
                          home);
    if (client.exit_code != 0)
        throw std::runtime_error("tus client (" + mode + ") failed with " +
                                 std::to_string(client.exit_code) + ": " + client.err);
    return json::Json::parse(client.out);
}

// Downloads with curl into `into`; returns the status code curl saw.
std::string curl_download(const std::string& url, const std::string& ticket, const fs::path& into,
                          const TestHome& home,
                          const std::optional<std::string>& range = std::nullopt) {
    // The body goes to the file, which leaves standard output to the write-out text alone: the
    // status, a space and the Content-Disposition value, compared as one string by the callers.
    std::vector<std::string> arguments = {
        "--silent",    "--show-error",
        "--output",    into.string(),
        "--write-out", "%{http_code} %header{content-disposition}",
        "--header",    "Authorization: Bearer " + ticket};
    if (range) arguments.insert(arguments.end(), {"--range", *range});
    arguments.push_back(url);
    Finished curl = run(CURL_EXECUTABLE, arguments, home);
    if (curl.exit_code != 0) throw std::runtime_error("curl failed: " + curl.err);
    return curl.out;
}

// The second client process shares no memory with the first. It gets just the upload URL and the
// file, and has to learn from the node where to go on.
TEST(TusJsClient, InterruptedUploadResumesAndDownloadsIntact) {
    ASSERT_TRUE(fs::exists(fs::path(E2E_DIRECTORY) / "node_modules" / "tus-js-client"))
        << "run scripts/install-deps to install the packages of tests/e2e";
    RunningNode node;
    const fs::path file = node.home().root() / "sample.bin";
    const std::string bytes = patterned_bytes(kFileSize, 42);
    // The temporary stream closes at the end of the statement, so the whole file is written out
    // before the client opens it.
    std::ofstream(file, std::ios::binary) << bytes;
    const std::string ticket = node.owner_ticket();
    const std::string origin = "http://127.0.0.1:" + std::to_string(node.port());

    const json::Json started =
        run_tus_client("start", origin + kPrivateFiles, ticket, file, node.home());
    const std::string upload_url = started["uploadUrl"];
    const std::uint64_t accepted = started["acceptedBeforeAbort"];
    ASSERT_TRUE(upload_url.starts_with(origin + kPrivateFiles + "/")) << upload_url;
    // The script stops inside the third chunk, so the node has confirmed two: 2,097,152 bytes.
    EXPECT_EQ(accepted, 2 * kChunkSize);
    // The chunk that was cut short is not counted.
    TusClient probe(node, ticket);
    // The probe takes a path, so the origin is cut from the front of the full URL.
    EXPECT_EQ(probe.head(upload_url.substr(origin.size())).header("upload-offset"),
              std::to_string(accepted));

    const json::Json resumed = run_tus_client("resume", upload_url, ticket, file, node.home());
    EXPECT_EQ(resumed["uploadUrl"], upload_url);
    // The resumed run must begin at the confirmed offset; starting from 0 would also end in an
    // intact file, and the download checks below would not notice.
    EXPECT_EQ(resumed["resumedFrom"], accepted);

    const std::string id = id_of(upload_url);
    const std::string download_url = origin + "/v1/files/" + id;
    const fs::path whole = node.home().root() / "whole.bin";
    EXPECT_EQ(curl_download(download_url, ticket, whole, node.home()),
              "200 inline; filename=\"e2e-sample.bin\"");
    // Comparing inside `EXPECT_TRUE` keeps a mismatch from printing megabytes of binary data.
    EXPECT_TRUE(read_file(whole) == bytes) << "the downloaded file differs from the uploaded one";

    const fs::path part = node.home().root() / "part.bin";
    // Both ends of a range count, so 1000000-4999999 is 4,000,000 bytes. The range spans several
    // chunk borders, among them the one at 2,097,152 where the upload was resumed.
    EXPECT_EQ(curl_download(download_url, ticket, part, node.home(), "1000000-4999999"),
              "206 inline; filename=\"e2e-sample.bin\"");
    EXPECT_TRUE(read_file(part) == bytes.substr(1000000, 4000000))
        << "the range differs from the uploaded bytes";
}

// curl sends "Expect: 100-continue" with any body over 1 MiB and holds the body back until the
// interim answer comes (or its one-second wait runs out): its trace shows which happened.
TEST(PlainCurl, UploadChunkGetsTheInterimAnswer) {
    RunningNode node;
    // 1,572,864 bytes, far enough over 1 MiB for curl to send the header by itself.
    const std::size_t size = (1 << 20) + 512 * 1024;
    const fs::path file = node.home().root() / "chunk.bin";
    const std::string bytes = patterned_bytes(size, 7);
    std::ofstream(file, std::ios::binary) << bytes;
    const std::string ticket = node.owner_ticket();
    TusClient client(node, ticket);
    // The upload is created first through the test's own client, so the curl run below consists of
    // the one PATCH.
    const std::string location = client.create_location(kPrivateFiles, size);

    // The verbose trace goes to standard error, while standard output holds nothing but the
    // status. `--upload-file` alone would send a PUT, so the method is named explicitly. No Expect
    // header is passed, since curl's own behaviour is under test.
    Finished curl = run(CURL_EXECUTABLE,
                        {"--verbose", "--silent", "--show-error", "--output", "/dev/null",
                         "--write-out", "%{http_code}", "--request", "PATCH", "--upload-file",
                         file.string(), "--header", "Authorization: Bearer " + ticket, "--header",
                         "Tus-Resumable: 1.0.0", "--header",
                         "Content-Type: application/offset+octet-stream", "--header",
                         "Upload-Offset: 0",
                         "http://127.0.0.1:" + std::to_string(node.port()) + location},
                        node.home());
    ASSERT_EQ(curl.exit_code, 0) << curl.err;
    EXPECT_EQ(curl.out, "204");
    // The three trace checks belong together: curl asked, the node answered, and curl did not run
    // out its wait. Without the last one, an interim answer that came too late would still pass.
    EXPECT_NE(curl.err.find("> Expect: 100-continue"), std::string::npos) << curl.err;
    EXPECT_NE(curl.err.find("< HTTP/1.1 100 Continue"), std::string::npos) << curl.err;
    EXPECT_EQ(curl.err.find("Done waiting for 100-continue"), std::string::npos) << curl.err;
    // Reads the node's stored file directly, which shows that holding back the body lost or
    // repeated no bytes.
    EXPECT_TRUE(read_file(data_file(node, "private", id_of(location))) == bytes);
}

}  // namespace
}  // namespace vesk::testing
