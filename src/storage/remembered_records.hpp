#pragma once

// What a store index knew of its upload records, kept in a file between runs of the node so that
// a start need not read every record again. Per record file: its name, its identity as a stat saw
// it (device, inode, size, modification and change time, kind, links), whether that identity had
// settled, and what the record said (id, declared length, reservation) if it parsed. The file is
// only ever a hint: whoever reads it compares each entry with the file now at that name and reads
// again every record whose identity differs or had not settled (watched_folder.hpp).
//
// The file is framed as remembered_entries.hpp describes: one of another version, cut short or
// altered in any byte is refused whole.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "storage/remembered_entries.hpp"
#include "storage/watched_folder.hpp"

namespace vesk {

struct RememberedRecord {
    std::string_view name;
    EntryStat stat;
    bool settled = false;
    // What the record said, when it parsed.
    struct Summary {
        std::string_view id;
        std::uint64_t length = 0;
        std::optional<std::string_view> reservation_id;
    };
    std::optional<Summary> summary;
};

class RememberedRecordsWriter {
  public:
    RememberedRecordsWriter();
    void add(const RememberedRecord& record);
    // The file's bytes; the writer is spent.
    std::string finish();

  private:
    RememberedEntriesWriter entries_;
};

// Hands every entry of `bytes` to `each`, in the order they were added, and returns true; returns
// false without handing any when the bytes are not a whole file of this version. The views in
// each entry live as long as `bytes`.
bool read_remembered_records(std::string_view bytes,
                             const std::function<void(const RememberedRecord&)>& each);

}  // namespace vesk
