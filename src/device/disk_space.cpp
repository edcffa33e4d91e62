#include "device/disk_space.hpp"

#include <system_error>

#include "platform/numbers.hpp"
#include "platform/private_directory.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace vesk {

namespace {

constexpr std::uint64_t kBlockSize = 1024;

std::uint64_t blocks_to_bytes(std::uint64_t blocks) {
    std::uint64_t bytes = 0;
    return __builtin_mul_overflow(blocks, kBlockSize, &bytes) ? UINT64_MAX : bytes;
}

}  // namespace

DiskSpace disk_space(const std::filesystem::path& directory) {
    // The data directory is the one measured; it is made private from the start.
    (void)create_private_directory(directory);

    auto run = run_process("df", {"-Pk", to_valid_utf8(directory.native())});
    if (!run) return {};
    const std::string output = to_valid_utf8(run->output);

    const auto lines = split_lines(output);
    if (lines.size() < 2) return {};
    // POSIX format: file system, total blocks, used, available, capacity, mount point.
    const auto fields = split_whitespace(lines[1]);
    if (fields.size() < 4) return {};
    const auto total = parse_unsigned<std::uint64_t>(fields[1]);
    const auto available = parse_unsigned<std::uint64_t>(fields[3]);
    if (!total || !available) return {};
    return {blocks_to_bytes(*total), blocks_to_bytes(*available)};
}

}  // namespace vesk
