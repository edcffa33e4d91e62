#include "coordinator/client.hpp"

#include <mutex>
#include <stop_token>

#include <curl/curl.h>

#include "platform/text.hpp"
#include "platform/version.hpp"

namespace vesk {

namespace {

constexpr long kConnectLimitSeconds = 10;
constexpr long kMaxRedirects = 10;
// Idle handles beyond this are closed rather than kept; each one holds its own connections.
constexpr std::size_t kMaxIdleHandles = 16;

Status initialise_library() {
    static std::once_flag once;
    static CURLcode outcome = CURLE_OK;
    std::call_once(once, [] { outcome = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (outcome != CURLE_OK) return fail(curl_easy_strerror(outcome));
    return {};
}

// A header value may hold horizontal tabs but no other control character: anything else could
// end the header early and smuggle in one of the caller's choosing.
bool is_valid_header_value(std::string_view value) {
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
    }
    return true;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

Status append_header(HeaderList& list, const std::string& line) {
    curl_slist* extended = curl_slist_append(list.get(), line.c_str());
    if (extended == nullptr) return fail("failed to build request: out of memory");
    list.release();
    list.reset(extended);
    return {};
}

struct Transfer {
    const BodySink* sink = nullptr;
    std::string* collected = nullptr;
    Status sink_status;
    bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::string_view piece(data, size * count);
    if (transfer.sink != nullptr) {
        transfer.sink_status = (*transfer.sink)(piece);
        return transfer.sink_status ? piece.size() : 0;
    }
    if (transfer.collected->size() + piece.size() > kMaxCollectedBodyBytes) {
        transfer.too_large = true;
        return 0;
    }
    transfer.collected->append(piece);
    return piece.size();
}

int on_progress(void* context, curl_off_t download_total, curl_off_t downloaded, curl_off_t,
                curl_off_t) {
    const auto& request = *static_cast<const HttpRequest*>(context);
    request.progress(static_cast<std::uint64_t>(downloaded),
                     static_cast<std::uint64_t>(download_total));
    return 0;
}

size_t on_header(char* data, size_t size, size_t count, void* context) {
    const auto& request = *static_cast<const HttpRequest*>(context);
    const std::string_view line(data, size * count);
    if (line == "\r\n" || line == "\n") request.head_arrived();
    return line.size();
}

// One transfer at a time: an easy handle driven through a multi handle of its own, whose wait for
// the network a stop can cut short (curl_multi_wakeup). The multi handle keeps the connections
// for the pair's next request.
struct TransferHandle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;

    explicit operator bool() const { return easy != nullptr && multi != nullptr; }
    void cleanup() const {
        if (multi != nullptr) curl_multi_cleanup(multi);
        if (easy != nullptr) curl_easy_cleanup(easy);
    }
};

// The longest the transfer loop waits for the network before looking at its timers again.
constexpr int kPollMilliseconds = 1000;

// The code the finished transfer of `multi`'s only easy handle ended with.
CURLcode finished_code(CURLM* multi) {
    CURLcode code = CURLE_OK;
    int left = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi, &left))
        if (message->msg == CURLMSG_DONE) code = message->data.result;
    return code;
}

Result<CURLcode> drive(CURLM* multi, const std::stop_token& stop) {
    for (;;) {
        int running = 0;
        if (const CURLMcode step = curl_multi_perform(multi, &running); step != CURLM_OK)
            return fail(curl_multi_strerror(step));
        if (running == 0) return finished_code(multi);
        if (stop.stop_requested()) return fail("abandoned because a stop was requested");
        if (const CURLMcode waited = curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr);
            waited != CURLM_OK)
            return fail(curl_multi_strerror(waited));
    }
}

// The outcome of the transfer in `handle`: the library's code, or why it did not run to its end
// (a stop, or a failure of the multi interface itself).
Result<CURLcode> perform(const TransferHandle& handle, const std::stop_token& stop) {
    if (const CURLMcode added = curl_multi_add_handle(handle.multi, handle.easy); added != CURLM_OK)
        return fail(curl_multi_strerror(added));
    const std::stop_callback wake(stop, [multi = handle.multi] { curl_multi_wakeup(multi); });
    Result<CURLcode> outcome = drive(handle.multi, stop);
    curl_multi_remove_handle(handle.multi, handle.easy);
    return outcome;
}

}  // namespace

struct HttpClient::Pool {
    std::chrono::milliseconds total_limit;
    std::optional<std::string> ca_file = environment("SSL_CERT_FILE");
    std::optional<std::string> ca_dir = environment("SSL_CERT_DIR");

    std::mutex mutex;
    std::vector<TransferHandle> idle;

    ~Pool() {
        for (const TransferHandle& handle : idle) handle.cleanup();
    }

    TransferHandle take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                TransferHandle handle = idle.back();
                idle.pop_back();
                // Forgets the previous request's options but keeps connections, DNS entries
                // and TLS sessions for reuse.
                curl_easy_reset(handle.easy);
                return handle;
            }
        }
        TransferHandle handle{curl_easy_init(), curl_multi_init()};
        if (!handle) {
            handle.cleanup();
            return {};
        }
        return handle;
    }

    void give_back(const TransferHandle& handle) {
        {
            std::lock_guard lock(mutex);
            if (idle.size() < kMaxIdleHandles) {
                idle.push_back(handle);
                return;
            }
        }
        handle.cleanup();
    }
};

HttpClient::HttpClient(std::chrono::milliseconds total_limit) : pool_(std::make_unique<Pool>()) {
    pool_->total_limit = total_limit;
}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
    return send(request, BodySink{});
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, const BodySink& sink) const {
    HeaderList headers;
    if (request.bearer_token) {
        if (!is_valid_header_value(*request.bearer_token))
            return fail("failed to build request: invalid header value for authorization");
        if (auto added = append_header(headers, "Authorization: Bearer " + *request.bearer_token);
            !added)
            return fail(added.error());
    }
    for (const auto& [name, value] : request.headers) {
        if (!is_valid_header_value(value))
            return fail("failed to build request: invalid header value for " + name);
        if (auto added = append_header(headers, name + ": " + value); !added)
            return fail(added.error());
    }
    if (request.json_body) {
        if (auto added = append_header(headers, "Content-Type: application/json"); !added)
            return fail(added.error());
        // The bodies are small; waiting for "100 Continue" would only add a round trip.
        if (auto added = append_header(headers, "Expect:"); !added) return fail(added.error());
    }

    // Initialised on first use rather than when a client is made: a node that has not yet talked
    // to its coordinator does not carry the TLS library's tables (about 2 MiB resident).
    if (auto ready = initialise_library(); !ready) return fail(ready.error());
    const TransferHandle transfer_handle = pool_->take();
    if (!transfer_handle) return fail("failed to build request: the HTTP client could not start");
    CURL* handle = transfer_handle.easy;

    HttpResponse response;
    Transfer transfer;
    transfer.sink = sink ? &sink : nullptr;
    transfer.collected = &response.body;
    char error_text[CURL_ERROR_SIZE] = {};
    const std::string user_agent = "Ostrel-Vesk-Linux/" + std::string(kVersion);

    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(pool_->total_limit.count()));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectLimitSeconds);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent.c_str());
    const char* protocols = request.https_only ? "https" : "http,https";
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
    // A redirect from https to plain http would resend the body (a sign-in proof, a report) in
    // clear, so an https origin is followed only to https.
    const bool secure_origin = ascii_lower(request.url.substr(0, 8)) == "https://";
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR,
                     request.https_only || secure_origin ? "https" : "http,https");
    if (request.progress) {
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &request);
    }
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (pool_->ca_file) curl_easy_setopt(handle, CURLOPT_CAINFO, pool_->ca_file->c_str());
    if (pool_->ca_dir) curl_easy_setopt(handle, CURLOPT_CAPATH, pool_->ca_dir->c_str());
    if (request.fail_on_error_status) curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    if (request.head_arrived) {
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &request);
    }
    if (request.method == HttpRequest::Method::Post) {
        static const std::string kNoBody;
        const std::string& body = request.json_body ? *request.json_body : kNoBody;
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }

    const Result<CURLcode> performed = perform(transfer_handle, request.stop);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    // The handle must not keep pointers into this call's stack once it is back in the pool.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, nullptr);
    pool_->give_back(transfer_handle);

    if (!performed)
        return fail("error sending request for url (" + request.url + "): " + performed.error());
    const CURLcode code = *performed;
    if (!transfer.sink_status) return fail(std::move(transfer.sink_status.error()));
    if (transfer.too_large)
        return fail("error reading the answer from " + request.url + ": the body is too large");
    if (code != CURLE_OK) {
        std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
        // The library's own words ("Protocol not supported") would hide what happened.
        if (request.https_only && code == CURLE_UNSUPPORTED_PROTOCOL)
            detail = "refused to follow a redirect away from HTTPS";
        return fail("error sending request for url (" + request.url + "): " + detail);
    }
    return response;
}

Result<HttpClient> https_client(std::chrono::milliseconds total_limit) {
    return HttpClient(total_limit);
}

std::string coordinator_url(std::string_view api_origin, std::string_view path) {
    while (!api_origin.empty() && api_origin.back() == '/') api_origin.remove_suffix(1);
    std::string url(api_origin);
    url += path;
    return url;
}

}  // namespace vesk
