#include "storage/remembered_records.hpp"

#include <type_traits>

namespace vesk {

namespace {

// Changes with every change of the layout below, so that a node never reads another's file.
constexpr std::string_view kMagic = "ostrel-vesk upload records 1\n";
constexpr std::uint8_t kHasSummary = 1;
constexpr std::uint8_t kHasReservation = 2;

// FNV-1a: enough to tell a file cut short or damaged from a whole one, and fast over many MiB.
std::uint64_t checksum(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char byte : bytes) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

template <class Number>
void put(std::string& bytes, Number value) {
    static_assert(std::is_integral_v<Number>);
    std::uint64_t bits = static_cast<std::make_unsigned_t<Number>>(value);
    for (std::size_t byte = 0; byte < sizeof value; ++byte, bits >>= 8)
        bytes.push_back(static_cast<char>(bits & 0xff));
}

void put_text(std::string& bytes, std::string_view text) {
    put(bytes, static_cast<std::uint32_t>(text.size()));
    bytes += text;
}

class Cursor {
  public:
    explicit Cursor(std::string_view bytes) : rest_(bytes) {}

    template <class Number>
    bool take(Number& value) {
        static_assert(std::is_integral_v<Number>);
        if (rest_.size() < sizeof value) return false;
        std::uint64_t bits = 0;
        for (std::size_t byte = sizeof value; byte-- > 0;)
            bits = (bits << 8) | static_cast<unsigned char>(rest_[byte]);
        value = static_cast<Number>(static_cast<std::make_unsigned_t<Number>>(bits));
        rest_.remove_prefix(sizeof value);
        return true;
    }
    bool take_text(std::string_view& text) {
        std::uint32_t size = 0;
        if (!take(size) || rest_.size() < size) return false;
        text = rest_.substr(0, size);
        rest_.remove_prefix(size);
        return true;
    }
    bool empty() const { return rest_.empty(); }

  private:
    std::string_view rest_;
};

bool take_stat(Cursor& cursor, EntryStat& stat) {
    std::uint64_t size = 0, device = 0, inode = 0, links = 0;
    std::int64_t modified_seconds = 0, changed_seconds = 0;
    std::uint32_t modified_nanoseconds = 0, changed_nanoseconds = 0, mode = 0;
    if (!cursor.take(size) || !cursor.take(device) || !cursor.take(inode) ||
        !cursor.take(modified_seconds) || !cursor.take(modified_nanoseconds) ||
        !cursor.take(changed_seconds) || !cursor.take(changed_nanoseconds) || !cursor.take(mode) ||
        !cursor.take(links))
        return false;
    stat.size = size;
    stat.device = static_cast<dev_t>(device);
    stat.inode = static_cast<ino_t>(inode);
    stat.modified = {static_cast<time_t>(modified_seconds),
                     static_cast<long>(modified_nanoseconds)};
    stat.changed = {static_cast<time_t>(changed_seconds), static_cast<long>(changed_nanoseconds)};
    stat.mode = static_cast<mode_t>(mode);
    stat.links = static_cast<nlink_t>(links);
    return true;
}

bool take_record(Cursor& cursor, RememberedRecord& record) {
    std::uint8_t settled = 0, flags = 0;
    if (!cursor.take_text(record.name) || !take_stat(cursor, record.stat) ||
        !cursor.take(settled) || !cursor.take(flags))
        return false;
    record.settled = settled != 0;
    record.summary.reset();
    if (!(flags & kHasSummary)) return true;
    RememberedRecord::Summary& summary = record.summary.emplace();
    if (!cursor.take_text(summary.id) || !cursor.take(summary.length)) return false;
    if (!(flags & kHasReservation)) return true;
    return cursor.take_text(summary.reservation_id.emplace());
}

// Walks the entries between the magic and the trailer, handing each to `each` when given one.
bool walk(std::string_view entries, std::uint64_t count,
          const std::function<void(const RememberedRecord&)>* each) {
    Cursor cursor(entries);
    RememberedRecord record;
    for (std::uint64_t taken = 0; taken < count; ++taken) {
        if (!take_record(cursor, record)) return false;
        if (each) (*each)(record);
    }
    return cursor.empty();
}

}  // namespace

RememberedRecordsWriter::RememberedRecordsWriter() : bytes_(kMagic) {}

void RememberedRecordsWriter::add(const RememberedRecord& record) {
    ++count_;
    put_text(bytes_, record.name);
    const EntryStat& stat = record.stat;
    put(bytes_, stat.size);
    put(bytes_, static_cast<std::uint64_t>(stat.device));
    put(bytes_, static_cast<std::uint64_t>(stat.inode));
    put(bytes_, static_cast<std::int64_t>(stat.modified.tv_sec));
    put(bytes_, static_cast<std::uint32_t>(stat.modified.tv_nsec));
    put(bytes_, static_cast<std::int64_t>(stat.changed.tv_sec));
    put(bytes_, static_cast<std::uint32_t>(stat.changed.tv_nsec));
    put(bytes_, static_cast<std::uint32_t>(stat.mode));
    put(bytes_, static_cast<std::uint64_t>(stat.links));
    put(bytes_, static_cast<std::uint8_t>(record.settled));
    std::uint8_t flags = 0;
    if (record.summary) flags |= kHasSummary;
    if (record.summary && record.summary->reservation_id) flags |= kHasReservation;
    put(bytes_, flags);
    if (!record.summary) return;
    put_text(bytes_, record.summary->id);
    put(bytes_, record.summary->length);
    if (record.summary->reservation_id) put_text(bytes_, *record.summary->reservation_id);
}

std::string RememberedRecordsWriter::finish() {
    put(bytes_, count_);
    put(bytes_, checksum(bytes_));
    return std::move(bytes_);
}

bool read_remembered_records(std::string_view bytes,
                             const std::function<void(const RememberedRecord&)>& each) {
    constexpr std::size_t kTrailer = 2 * sizeof(std::uint64_t);
    if (bytes.size() < kMagic.size() + kTrailer || !bytes.starts_with(kMagic)) return false;
    Cursor trailer(bytes.substr(bytes.size() - kTrailer));
    std::uint64_t count = 0, sum = 0;
    if (!trailer.take(count) || !trailer.take(sum) ||
        sum != checksum(bytes.substr(0, bytes.size() - sizeof sum)))
        return false;
    const std::string_view entries =
        bytes.substr(kMagic.size(), bytes.size() - kMagic.size() - kTrailer);
    // The whole file is checked before any entry is handed on, so a reader takes all or nothing.
    return walk(entries, count, nullptr) && walk(entries, count, &each);
}

}  // namespace vesk
