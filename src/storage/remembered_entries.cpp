/*
 * Builds and checks the binary frame around remembered entries. The writer opens its buffer with
 * the layout line, appends entries, and closes with their count and a checksum. Reading goes from
 * the outside in: framed_entries verifies layout and trailer first, and a cursor then consumes the
 * bytes between them from the front. Texts come back as views into the caller's buffer, not as
 * copies.
 */
#include "storage/remembered_entries.hpp"

#include "platform/files.hpp"

namespace vesk {

namespace {

// FNV-1a: enough to tell a file cut short or damaged from a whole one, and fast over many MiB.
std::uint64_t checksum(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char byte : bytes) {
        // Without the cast a byte above 0x7f would be sign-extended where char is signed, and the
        // sum would differ between platforms.
        hash ^= static_cast<unsigned char>(byte);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace

RememberedEntriesWriter::RememberedEntriesWriter(std::string_view layout) : bytes_(layout) {}

void RememberedEntriesWriter::put_text(std::string_view text) {
    // The length goes first, in 4 bytes, so "abc" takes 7 bytes: 3, 0, 0, 0 and the text.
    put(static_cast<std::uint32_t>(text.size()));
    bytes_ += text;
}

void RememberedEntriesWriter::begin_entry(std::string_view name, const EntryStat& stat,
                                          bool settled) {
    ++count_;
    // Order and widths must match take_entry_start. The fixed-width casts keep the format
    // independent of the platform's dev_t, ino_t and time_t.
    put_text(name);
    put(stat.size);
    put(static_cast<std::uint64_t>(stat.device));
    put(static_cast<std::uint64_t>(stat.inode));
    put(static_cast<std::int64_t>(stat.modified.tv_sec));
    put(static_cast<std::uint32_t>(stat.modified.tv_nsec));
    put(static_cast<std::int64_t>(stat.changed.tv_sec));
    put(static_cast<std::uint32_t>(stat.changed.tv_nsec));
    put(static_cast<std::uint32_t>(stat.mode));
    put(static_cast<std::uint64_t>(stat.links));
    put(static_cast<std::uint8_t>(settled));
}

std::string RememberedEntriesWriter::finish() {
    // The count goes in before the sum is taken, so the checksum covers layout, entries and count,
    // but not itself.
    put(count_);
    put(checksum(bytes_));
    return std::move(bytes_);
}

bool RememberedEntriesCursor::take_text(std::string_view& text) {
    std::uint32_t size = 0;
    // On false the length may already be consumed, so a cursor that failed once is not fit for
    // further reading.
    if (!take(size) || rest_.size() < size) return false;
    text = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return true;
}

bool RememberedEntriesCursor::take_entry_start(std::string_view& name, EntryStat& stat,
                                               bool& settled) {
    std::uint64_t size = 0, device = 0, inode = 0, links = 0;
    std::int64_t modified_seconds = 0, changed_seconds = 0;
    std::uint32_t modified_nanoseconds = 0, changed_nanoseconds = 0, mode = 0;
    std::uint8_t settled_byte = 0;
    // The numbers land in locals first: an entry cut short leaves `stat` and `settled` as they
    // were, though `name` may already be set.
    if (!take_text(name) || !take(size) || !take(device) || !take(inode) ||
        !take(modified_seconds) || !take(modified_nanoseconds) || !take(changed_seconds) ||
        !take(changed_nanoseconds) || !take(mode) || !take(links) || !take(settled_byte))
        return false;
    stat.size = size;
    stat.device = static_cast<dev_t>(device);
    stat.inode = static_cast<ino_t>(inode);
    stat.modified = {static_cast<time_t>(modified_seconds),
                     static_cast<long>(modified_nanoseconds)};
    stat.changed = {static_cast<time_t>(changed_seconds), static_cast<long>(changed_nanoseconds)};
    stat.mode = static_cast<mode_t>(mode);
    stat.links = static_cast<nlink_t>(links);
    settled = settled_byte != 0;
    return true;
}

std::optional<FramedEntries> framed_entries(std::string_view bytes, std::string_view layout) {
    constexpr std::size_t kTrailer = 2 * sizeof(std::uint64_t);
    // The size test comes first because the subtractions below would wrap around on a shorter
    // input.
    if (bytes.size() < layout.size() + kTrailer || !bytes.starts_with(layout)) return std::nullopt;
    RememberedEntriesCursor trailer(bytes.substr(bytes.size() - kTrailer));
    std::uint64_t count = 0, sum = 0;
    if (!trailer.take(count) || !trailer.take(sum) ||
        sum != checksum(bytes.substr(0, bytes.size() - sizeof sum)))
        return std::nullopt;
    // A file of 100 bytes with a 24-byte layout line leaves 100 - 24 - 16 = 60 bytes of entries.
    return FramedEntries{bytes.substr(layout.size(), bytes.size() - layout.size() - kTrailer),
                         count};
}

StorageStatus save_remembered_entries(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    if (auto written = replace_atomically(path, bytes, 0600, temporary); !written)
        return storage_failure(StorageError::io(written.error()));
    return {};
}

}  // namespace vesk
