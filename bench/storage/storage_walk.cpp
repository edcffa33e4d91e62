// Fills a store with N upload records, N data files of 4096 bytes and N posts (each carrying one
// of the uploads as its picture), then measures the
// figures an upload creation and a status answer need, by walking the tree and through the
// store index that the node keeps between requests:
//   admission   `admission_usage` (every creation)
//   status      both stores' `stored_size` and upload record counts (every GET /v1/status)
// The index is measured once cold (its first use reads everything) and then as the node uses it,
// with one new upload created before each use. Walks are timed nine times up to 100,000 uploads
// and once beyond (one walk of a million takes about a minute).
// Usage: storage_walk <empty directory> <N>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "storage/file_tree.hpp"
#include "storage/payload_store.hpp"
#include "storage/post_record.hpp"
#include "storage/upload_record.hpp"
#include "storage/uploads.hpp"

namespace {

using namespace vesk;

void write_plain(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

template <class Work>
double millis_of(Work work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

template <class Work>
double median_millis(int rounds, Work work) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) times.push_back(millis_of(work));
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The median time of `work` with `change` made, untimed, before each round.
template <class Change, class Work>
double median_millis_after(int rounds, Change change, Work work) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        change();
        times.push_back(millis_of(work));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

std::uint64_t status_figures(const PayloadStores& stores) {
    return used_bytes(stores.private_store).value() + used_bytes(stores.public_store).value() +
           upload_record_count(stores.private_store).value() +
           upload_record_count(stores.public_store).value();
}

PayloadStores without_index(PayloadStores stores) {
    for (PayloadStore* store : {&stores.private_store, &stores.public_store}) store->index.reset();
    return stores;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: storage_walk <empty directory> <uploads>\n");
        return 2;
    }
    const int count = std::atoi(argv[2]);
    auto opened = open_stores(argv[1], {~0ull, ~0ull});
    if (!opened) return 1;
    const PayloadStores& indexed = *opened;
    const PayloadStores walked = without_index(indexed);
    const PayloadStore& store = walked.private_store;
    const std::string data(4096, 'd');
    std::string post_id;
    for (int i = 0; i < count; ++i) {
        const std::string id = random_uuid();
        const std::int64_t created_at = 1'700'000'000'000 + i;
        UploadRecord record{
            true, created_at, id, 4096, "filename YS50eHQ=", 4096, created_at, "ana", std::nullopt};
        write_plain(store.records_directory() / (id + ".json"), json::record_text(record));
        write_plain(store.files_directory() / (id + ".data"), data);
        post_id = random_uuid();
        Post post;
        post.attachments = {{id, "image", "image/png", "picture.png", 4096, 640, 480}};
        post.author = "ana";
        post.body = "Post " + std::to_string(i) + " " + std::string(300, 'p');
        post.created_at = created_at;
        post.id = post_id;
        write_plain(store.posts_directory() / (post_id + ".post.json"), json::record_text(post));
    }
    std::printf("uploads %d: %d files (records, data files of 4096 bytes, posts)\n", count,
                count * 3);

    const int walk_rounds = count > 100'000 ? 1 : 9;
    const double walk_admission =
        median_millis(walk_rounds, [&] { admission_usage(store).value(); });
    const double walk_status = median_millis(walk_rounds, [&] { status_figures(walked); });

    const double cold = millis_of([&] {
        admission_usage(indexed.private_store).value();
        status_figures(indexed);
    });
    // As the node uses it: a creation changes the store before each use of a figure.
    constexpr int kIndexRounds = 9;
    // Nothing else uses the store here, so every step of a creation runs at once.
    const auto at_once = [&](const StoreStep& step) { return step(indexed.private_store); };
    const StoreLock lock{at_once, at_once};
    const auto create = [&] { create_upload(lock, 1, "", "ana", std::nullopt).value(); };
    const double index_admission = median_millis_after(
        kIndexRounds, create, [&] { admission_usage(indexed.private_store).value(); });
    const double index_status =
        median_millis_after(kIndexRounds, create, [&] { status_figures(indexed); });
    // The creations above add a byte each to the usage; the figures must agree with a walk.
    const bool agree =
        admission_usage(indexed.private_store).value() == admission_usage(store).value() &&
        status_figures(indexed) == status_figures(walked);

    std::printf("admission  walk %8.1f ms   index %6.2f ms\n", walk_admission, index_admission);
    std::printf("status     walk %8.1f ms   index %6.2f ms\n", walk_status, index_status);
    std::printf("index, first use (reads everything) %8.1f ms\n", cold);
    std::printf("index figures agree with a walk: %s\n", agree ? "yes" : "NO");
    std::printf("store root %s\n", store.root.c_str());
    std::printf("post id %s\n", post_id.c_str());
    return agree ? 0 : 1;
}
