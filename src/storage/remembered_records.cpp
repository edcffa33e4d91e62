/*
 * Lays out what a store index remembers of upload records: the common entry start, a byte of
 * flags, and the parts those flags announce. The shared frame adds count and checksum and calls
 * take_record back for each entry, so `add` and take_record have to change together.
 */
#include "storage/remembered_records.hpp"

#include "storage/remembered_entries.hpp"

namespace vesk {

namespace {

// Changes with every change of the layout below, so that a node never reads another's file.
constexpr std::string_view kLayout = "ostrel-vesk upload records 1\n";
// Bits of the flags byte: 0 means no summary, 1 a summary without a reservation, 3 a summary with
// one. `add` does not write 2 alone.
constexpr std::uint8_t kHasSummary = 1;
constexpr std::uint8_t kHasReservation = 2;

bool take_record(RememberedEntriesCursor& cursor, RememberedRecord& record) {
    std::uint8_t flags = 0;
    if (!cursor.take_entry_start(record.name, record.stat, record.settled) || !cursor.take(flags))
        return false;
    record.summary.reset();
    if (!(flags & kHasSummary)) return true;
    RememberedRecord::Summary& summary = record.summary.emplace();
    if (!cursor.take_text(summary.id) || !cursor.take(summary.length)) return false;
    if (!(flags & kHasReservation)) return true;
    return cursor.take_text(summary.reservation_id.emplace());
}

}  // namespace

RememberedRecordsWriter::RememberedRecordsWriter() : entries_(kLayout) {}

void RememberedRecordsWriter::add(const RememberedRecord& record) {
    entries_.begin_entry(record.name, record.stat, record.settled);
    std::uint8_t flags = 0;
    if (record.summary) flags |= kHasSummary;
    if (record.summary && record.summary->reservation_id) flags |= kHasReservation;
    entries_.put(flags);
    if (!record.summary) return;
    entries_.put_text(record.summary->id);
    entries_.put(record.summary->length);
    // The flag, not the length, tells presence: an empty reservation id is written with length 0
    // and reads back as present.
    if (record.summary->reservation_id) entries_.put_text(*record.summary->reservation_id);
}

std::string RememberedRecordsWriter::finish() {
    return entries_.finish();
}

bool read_remembered_records(std::string_view bytes,
                             const std::function<void(const RememberedRecord&)>& each) {
    return read_remembered_entries(bytes, kLayout, take_record, each);
}

}  // namespace vesk
