#include "storage/folder_listing.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/named_thread.hpp"
#include "storage/directory.hpp"

namespace vesk {

namespace {

// Names stat'ed together: large enough that starting the helpers costs little beside the calls
// (each helper is a thread started and joined per block), small enough to keep little in memory.
constexpr std::size_t kBlockEntries = 8192;
// Helpers beside the caller's thread, one per further core; a folder smaller than one block is
// stat'ed by the caller alone.
constexpr std::size_t kMaxHelpers = 3;
constexpr std::size_t kHelperStackSize = 64 * 1024;

// One block of a listing: the names side by side in one buffer, each ended by its NUL, and what
// lstat found of each. Its buffers are kept from block to block, so that a listing of a million
// entries allocates a few times, not once or twice per entry.
struct Block {
    std::string names;
    std::vector<std::size_t> starts;
    std::vector<struct stat> stats;
    std::vector<char> found;  // not vector<bool>: threads write neighbouring entries

    std::size_t size() const { return starts.size(); }
    const char* name(std::size_t index) const { return names.data() + starts[index]; }
    void add(std::string_view name) {
        starts.push_back(names.size());
        names.append(name);
        names.push_back('\0');
    }
    void clear() {
        names.clear();
        starts.clear();
    }
};

void stat_range(int directory_fd, Block& block, std::size_t first, std::size_t end) {
    for (std::size_t index = first; index < end; ++index)
        block.found[index] = ::fstatat(directory_fd, block.name(index), &block.stats[index],
                                       AT_SYMLINK_NOFOLLOW) == 0;
}

std::size_t helper_count() {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min(cores - 1, kMaxHelpers);
}

// Stats the block in as many slices as there are threads to share it; a slice whose helper
// cannot be started is left to the caller's thread.
void stat_block(int directory_fd, Block& block, std::size_t helpers) {
    block.stats.resize(block.size());
    block.found.assign(block.size(), 0);
    const std::size_t slices = block.size() < kBlockEntries ? 1 : helpers + 1;
    const std::size_t slice = std::max<std::size_t>(1, (block.size() + slices - 1) / slices);
    const auto stat_slice = [&block, directory_fd, slice](std::size_t first) {
        stat_range(directory_fd, block, first, std::min(first + slice, block.size()));
    };
    std::vector<NamedThread> started;
    std::vector<std::size_t> own{0};
    for (std::size_t first = slice; first < block.size(); first += slice) {
        auto thread = NamedThread::start("ostrel-vesk-list", kHelperStackSize,
                                         [&stat_slice, first] { stat_slice(first); });
        if (thread) {
            started.push_back(std::move(*thread));
        } else {
            own.push_back(first);
        }
    }
    for (const std::size_t first : own) stat_slice(first);
    for (NamedThread& thread : started) thread.join();
}

}  // namespace

Status list_folder(int directory_fd, const ListedEntry& visit) {
    auto stream = DirectoryStream::open_at(directory_fd, ".");
    if (!stream) return fail(std::move(stream.error()));
    const std::size_t helpers = helper_count();
    Block block;
    const auto pass_on = [&] {
        stat_block(directory_fd, block, helpers);
        for (std::size_t index = 0; index < block.size(); ++index)
            if (block.found[index]) visit(block.name(index), block.stats[index]);
        block.clear();
    };
    for (;;) {
        auto entry = stream->next();
        if (!entry) return fail(std::move(entry.error()));
        if (*entry == nullptr) break;
        block.add((*entry)->d_name);
        if (block.size() == kBlockEntries) pass_on();
    }
    pass_on();
    return {};
}

}  // namespace vesk
