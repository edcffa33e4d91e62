// Fills a store with COUNT posts and 1,000 upload records and measures the feed inside the
// process: a page of 20 posts and the state hash, each read fresh from every file and through the
// post cache, an author-filtered page, and post creation beside upload creation (both measure
// the store for admission), alone and followed by a page, which pays for taking the new post into
// the cache's order. The store is left in place for the node that run.sh starts on it.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.hpp"
#include "storage/post_cache.hpp"
#include "storage/posts.hpp"
#include "storage/uploads.hpp"

namespace {

using namespace vesk;

void write_plain(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

template <class Work>
double median_millis(int rounds, Work work) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

Post sample_post(int i) {
    Post post;
    post.author = i % 3 == 0 ? "ana" : "bo";
    post.body = std::string(300, 'p');
    post.created_at = 1'700'000'000'000 + i * 1000ll;
    post.id = random_uuid();
    return post;
}

void report(const char* what, double millis) {
    std::printf("%-44s %9.3f ms\n", what, millis);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: posts_bench <empty directory> <post count>\n");
        return 2;
    }
    const int posts = std::atoi(argv[2]);
    constexpr int kUploads = 1'000;
    auto stores = open_stores(argv[1], {~0ull, ~0ull});
    if (!stores) return 1;
    PayloadStore fresh = stores->public_store;
    fresh.post_cache = nullptr;
    PayloadStore cached = fresh;
    cached.post_cache = std::make_shared<PostCache>();

    for (int i = 0; i < kUploads; ++i) {
        const std::string id = random_uuid();
        UploadRecord record{true, 1'700'000'000'000 + i, id,    64,          "",
                            64,   1'700'000'000'000 + i, "ana", std::nullopt};
        write_plain(fresh.records_directory() / (id + ".json"), json::record_text(record));
        write_plain(fresh.files_directory() / (id + ".data"), std::string(64, 'd'));
    }
    for (int i = 0; i < posts; ++i) {
        const Post post = sample_post(i);
        write_plain(fresh.posts_directory() / (post.id + ".post.json"), json::record_text(post));
    }
    ::sync();
    // The cache reuses only files that changed more than a second ago.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));

    const auto page = [](const PayloadStore& store) {
        return list_posts(store, 20, 40, std::nullopt);
    };
    const auto first_use = std::chrono::steady_clock::now();
    auto cached_page = page(cached);
    report("first page through the cache (reads all)",
           std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first_use)
               .count());
    auto fresh_page = page(fresh);
    auto cached_state = post_state(cached);
    auto fresh_state = post_state(fresh);
    const bool identical = cached_page && fresh_page && cached_page->posts == fresh_page->posts &&
                           cached_page->next_cursor == fresh_page->next_cursor &&
                           cached_state->state_hash == fresh_state->state_hash;
    std::printf("%d posts, %d upload records; cached answers identical to fresh: %s\n", posts,
                kUploads, identical ? "yes" : "NO");

    // A fresh read of 100,000 files takes seconds; three rounds give its order of magnitude.
    const int fresh_rounds = posts > 10'000 ? 3 : 9;
    report("page of 20, fresh read", median_millis(fresh_rounds, [&] { (void)page(fresh); }));
    report("page of 20, cached", median_millis(201, [&] { (void)page(cached); }));
    report("page of 20 by author, cached",
           median_millis(201, [&] { (void)list_posts(cached, 20, std::nullopt, "ANA"); }));
    report("state hash, fresh read", median_millis(fresh_rounds, [&] { (void)post_state(fresh); }));
    report("state hash, cached", median_millis(201, [&] { (void)post_state(cached); }));

    int n = 0;
    report("post creation (admission included)", median_millis(9, [&] {
               Post post = sample_post(posts + n++);
               (void)create_post(cached, post, post.author, std::nullopt);
           }));
    report("post creation, then a page of 20", median_millis(9, [&] {
               Post post = sample_post(posts + n++);
               (void)create_post(cached, post, post.author, std::nullopt);
               (void)page(cached);
           }));
    // Nothing else uses the store here, so every step of a creation runs at once.
    const auto at_once = [&](const StoreStep& step) { return step(cached); };
    const StoreLock lock{at_once, at_once};
    report("upload creation (admission included)",
           median_millis(9, [&] { (void)create_upload(lock, 64, "", "ana", std::nullopt); }));
    return identical ? 0 : 1;
}
