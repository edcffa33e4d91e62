// Compares three ways for many threads to share one verification client, against a running
// dev-coordinator: the node's pool of reusable easy handles, a curl share handle (connections,
// DNS and TLS sessions) with a fresh easy handle per call, and a fresh handle per call with no
// sharing at all. Usage: verify_client_bench ORIGIN THREADS CALLS_PER_THREAD

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "coordinator/client.hpp"
#include "coordinator/verify_ticket.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Returning the full byte count tells libcurl the body was consumed; any other number would abort
// the transfer. Without this callback libcurl would print each answer to stdout, between the
// result lines.
size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

// Makes one call on an easy handle that is created and destroyed here, so a connection can be
// reused between calls only through `share`. A transport error and a status other than 200 both
// count as failure.
bool raw_verify(CURLSH* share, const std::string& url, const std::string& body) {
    CURL* handle = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for timeouts, which do not mix with many threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 15L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "Ostrel-Vesk-Linux/0.2.6");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    // Setting the fields turns the request into a POST. libcurl keeps the pointer and does not
    // copy the text, so `body` has to outlive the transfer.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
    if (share != nullptr) curl_easy_setopt(handle, CURLOPT_SHARE, share);
    long status = 0;
    const bool ok = curl_easy_perform(handle) == CURLE_OK &&
                    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
                    status == 200;
    // The handle still refers to the header list, so the list is freed after it.
    curl_easy_cleanup(handle);
    curl_slist_free_all(headers);
    return ok;
}

// One mutex for each kind of shared data, so a thread using the DNS cache does not hold up one
// using the connection cache.
std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
// The access mode is ignored: a request for shared access takes the mutex exclusively too.
void lock_share(CURL*, curl_lock_data data, curl_lock_access, void*) {
    share_locks[data].lock();
}
void unlock_share(CURL*, curl_lock_data data, void*) {
    share_locks[data].unlock();
}

void run(const char* name, int threads, int calls, const std::function<bool()>& call) {
    // Sized before the threads start and not resized while they run. A worker touches only slot
    // `t`, so the results need no lock.
    std::vector<std::vector<double>> latencies(threads);
    std::vector<int> failures(threads, 0);
    const auto started = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < calls; ++i) {
                const auto before = Clock::now();
                if (!call()) ++failures[t];
                // Failed calls are timed as well, so they count in the percentiles and in the
                // rate.
                latencies[t].push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - before).count());
            }
        });
    for (auto& worker : workers) worker.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    int failed = 0;
    for (int t = 0; t < threads; ++t) {
        all.insert(all.end(), latencies[t].begin(), latencies[t].end());
        failed += failures[t];
    }
    std::sort(all.begin(), all.end());
    // Percentiles are picked by index from the sorted times: with 1,000 samples p50 is element 500
    // and p99 is element 990.
    std::printf(
        "%-8s threads=%-3d calls=%-6zu %8.0f calls/s  p50 %6.0f us  p99 %6.0f us  failed %d\n",
        name, threads, all.size(), all.size() / seconds, all[all.size() / 2],
        all[all.size() * 99 / 100], failed);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ORIGIN THREADS CALLS_PER_THREAD\n", argv[0]);
        return 2;
    }
    const std::string origin = argv[1];
    const int threads = std::stoi(argv[2]);
    const int calls = std::stoi(argv[3]);

    auto client = vesk::https_client(std::chrono::seconds(15));
    if (!client) return 1;
    vesk::HttpRequest mint;
    mint.method = vesk::HttpRequest::Method::Post;
    mint.url = origin + "/_control/tickets";
    mint.json_body =
        R"({"grant":{"authorized":true,"expiresAt":4000000000,"username":"bench"},"ticket":"bench-ticket"})";
    if (!client->send(mint)) return 1;

    run("pool", threads, calls,
        [&] { return vesk::verify_ticket(*client, origin, "node", "bench-ticket").has_value(); });

    CURLSH* share = curl_share_init();
    // The lock callbacks are set before any handle uses the share, since libcurl calls them around
    // its access to the shared data.
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_share);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_share);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    const std::string url = origin + "/api/nodes/tickets/verify";
    const std::string body = R"({"nodeId":"node","ticket":"bench-ticket"})";
    run("share", threads, calls, [&] { return raw_verify(share, url, body); });
    // `run` has joined its workers and `raw_verify` has cleaned up its handles, so nothing is
    // attached any more; libcurl refuses to free a share still in use.
    curl_share_cleanup(share);

    run("fresh", threads, calls, [&] { return raw_verify(nullptr, url, body); });
}
