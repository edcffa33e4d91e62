// Measures how much stack the deepest kind of request handler touches: an HTTPS request through
// libcurl and OpenSSL (as ticket verification does) followed by strict JSON decoding, run on a
// thread whose stack was painted beforehand. Usage: stack_depth HTTPS-URL

#include <curl/curl.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/json_members.hpp"

namespace {

// Main paints a private mapping, lends it to one thread as its stack, and after joining scans for
// the lowest byte that changed. The thread makes the request and then decodes a generated
// document, so the figure is the deeper of the two and not their sum. Results come back through a
// Job on main's own stack, which stays alive until the join.
constexpr std::size_t kStackSize = 4 * 1024 * 1024;
constexpr unsigned char kPaint = 0xa5;

struct Grant {
    static constexpr std::string_view type_name = "Grant";
    std::string username;
    std::int64_t expires_at = 0;
    std::optional<std::vector<std::string>> rooms;
};

constexpr auto json_members(std::type_identity<Grant>) {
    return std::tuple{vesk::json::required_member("username", &Grant::username),
                      vesk::json::required_member("expiresAt", &Grant::expires_at),
                      vesk::json::optional_member("rooms", &Grant::rooms)};
}

// libcurl may deliver a body in several pieces, so each is appended; returning any other count
// would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

struct Job {
    const char* url;
    long status = 0;
    std::size_t bytes = 0;
    bool decoded = false;
};

void* deepest_handler(void* argument) {
    Job& job = *static_cast<Job*>(argument);
    CURL* curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, job.url);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);  // the local test server's own certificate
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // A failed transfer leaves status at 0, which main turns into exit code 1; an HTTP error such
    // as 404 still exits 0.
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &job.status);
    curl_easy_cleanup(curl);
    job.bytes = body.size();
    std::string nested = R"({"username":"u","expiresAt":1,"rooms":[)";
    // Only the first element goes without a leading comma: "0","1" and so on up to "199".
    for (int i = 0; i < 200; ++i) nested += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    nested += "],\"deep\":" + std::string(100, '[') + std::string(100, ']') + "}";
    job.decoded = vesk::json::read<Grant>(nested).has_value();
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: stack_depth HTTPS-URL\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    void* stack =
        mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Painting has to finish before the thread starts, or it would overwrite a stack in use.
    std::memset(stack, kPaint, kStackSize);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, stack, kStackSize);
    Job job{argv[1]};
    pthread_t thread;
    pthread_create(&thread, &attributes, deepest_handler, &job);
    pthread_join(thread, nullptr);

    // The stack grows downwards: the lowest byte no longer painted marks the deepest point.
    const auto* bytes = static_cast<const unsigned char*>(stack);
    // The scan stops at the first changed byte, so unwritten gaps higher up still count as used:
    // 4,100,000 untouched bytes of 4,194,304 give a peak of 94,304, or 92.1 KiB.
    std::size_t untouched = 0;
    while (untouched < kStackSize && bytes[untouched] == kPaint) ++untouched;
    std::printf("HTTPS status %ld, %zu body bytes, JSON decoded: %s\n", job.status, job.bytes,
                job.decoded ? "yes" : "no");
    std::printf("peak stack use: %zu bytes (%.1f KiB)\n", kStackSize - untouched,
                (kStackSize - untouched) / 1024.0);
    return job.status == 0 ? 1 : 0;
}
