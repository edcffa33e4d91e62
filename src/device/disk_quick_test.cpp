/*
 * Measures disk speed by writing a fixed volume to a temporary file, flushing it and reading it
 * back. One process-wide lock covers the whole run, from creating the directory to removing the
 * file. Each phase has its own pair of clock readings, and the rates are worked out only when both
 * phases succeeded.
 */
#include "device/disk_quick_test.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace vesk {

namespace {

// The file name is the same for every test, so two tests at once would truncate or remove each
// other's file; the lock belongs to that name, and so to the whole process.
std::mutex& disk_test_lock() {
    // A function-local static is initialised once even when several threads make the first call
    // together.
    static std::mutex lock;
    return lock;
}

Status write_test_file(const std::filesystem::path& file) {
    const std::vector<char> block(kDiskTestBlockSize, 'Z');
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return fail(last_os_error());
    for (std::size_t i = 0; i < kDiskTestBlockCount; ++i) {
        std::size_t written = 0;
        // write may accept only part of a block, so the loop resumes at the first unwritten byte.
        // A call interrupted by a signal is repeated and changes no count.
        while (written < block.size()) {
            const ssize_t count = ::write(fd.get(), block.data() + written, block.size() - written);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) return fail(last_os_error());
            written += static_cast<std::size_t>(count);
        }
    }
    // Inside the timed span: without it the rate would mostly show how fast the kernel takes data
    // into memory.
    if (::fsync(fd.get()) != 0) return fail(last_os_error());
    return fd.close();
}

Status read_test_file(const std::filesystem::path& file) {
    std::vector<char> block(kDiskTestBlockSize);
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(last_os_error());
    for (;;) {
        const ssize_t count = ::read(fd.get(), block.data(), block.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return fail(last_os_error());
        // Zero bytes means end of file, the only successful way out; the data is not compared with
        // what was written.
        if (count == 0) return {};
    }
}

}  // namespace

std::uint64_t disk_test_rate(std::chrono::nanoseconds elapsed) {
    // Keeps the divisor positive, since a negative count cast to unsigned would become a huge one.
    const std::uint64_t nanoseconds =
        elapsed.count() <= 0 ? 1 : static_cast<std::uint64_t>(elapsed.count());
    // Multiplying first keeps precision, and the product, about 4.2e15, fits in 64 bits. For 20 ms
    // this is 4194304 * 1000000000 / 20000000 = 209715200 bytes per second.
    return kDiskTestBytes * 1'000'000'000 / nanoseconds;
}

Result<DiskTestResult> run_disk_quick_test(const std::filesystem::path& data_dir,
                                           const Clock& clock) {
    std::lock_guard serialised(disk_test_lock());
    std::error_code error;
    std::filesystem::create_directories(data_dir, error);
    if (error) return fail(os_error_message(error));

    const std::filesystem::path file = data_dir / kDiskTestFileName;
    const auto write_started = clock.monotonic();
    Status outcome = write_test_file(file);
    const auto write_ended = clock.monotonic();
    const auto read_started = clock.monotonic();
    // Skipped after a failed write, so `outcome` keeps the first error.
    if (outcome) outcome = read_test_file(file);
    const auto read_ended = clock.monotonic();
    // Removed whatever happened: a failed test is typically a full disk, which 4 MiB left behind
    // would only make fuller.
    ::unlink(file.c_str());
    if (!outcome) return fail(std::move(outcome.error()));

    DiskTestResult result;
    result.completed_at = static_cast<std::uint64_t>(clock.now_seconds());
    result.write_bps = disk_test_rate(write_ended - write_started);
    result.read_bps = disk_test_rate(read_ended - read_started);
    return result;
}

}  // namespace vesk
