// Measures the two store walks on a store of 10,000 upload records and 10,000 posts:
// `admission_usage` (run on every creation) and `stored_size` (status and heartbeat figures).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "storage/file_tree.hpp"
#include "storage/payload_store.hpp"
#include "storage/upload_record.hpp"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: storage_walk <empty directory>\n");
        return 2;
    }
    using namespace vesk;
    constexpr int kUploads = 10'000;
    constexpr int kPosts = 10'000;
    auto stores = open_stores(argv[1], 0, ~0ull);
    if (!stores) return 1;
    const PayloadStore& store = stores->private_store;
    const std::string post(420, 'p');
    for (int i = 0; i < kUploads; ++i) {
        const std::string id = random_uuid();
        UploadRecord record{true, 1'700'000'000'000 + i, id,    4096,        "filename YS50eHQ=",
                            4096, 1'700'000'000'000 + i, "ana", std::nullopt};
        write_plain(store.records_directory() / (id + ".json"), upload_record_to_json(record));
        write_plain(store.files_directory() / (id + ".data"), std::string(4096, 'd'));
    }
    for (int i = 0; i < kPosts; ++i)
        write_plain(store.posts_directory() / (random_uuid() + ".post.json"), post);

    std::uint64_t usage = 0, size = 0;
    const double admission = median_millis(9, [&] { usage = admission_usage(store).value(); });
    std::size_t listed = 0;
    const double listing =
        median_millis(9, [&] { listed = list_upload_records(store).value().size(); });
    const double stored = median_millis(9, [&] { size = stored_size(store.root).value(); });
    std::printf("files %d (records %d, data %d, posts %d)\n", kUploads * 2 + kPosts, kUploads,
                kUploads, kPosts);
    std::printf("admission_usage  %8.1f ms  (%llu bytes)\n", admission,
                static_cast<unsigned long long>(usage));
    std::printf("  of which list_upload_records %6.1f ms  (%zu records parsed)\n", listing, listed);
    std::printf("stored_size      %8.1f ms  (%llu bytes)\n", stored,
                static_cast<unsigned long long>(size));
    std::printf("store root %s\n", store.root.c_str());
    return 0;
}
