/*
 * Loads and saves the reconciliation record as JSON text in the data directory, and adds ids to
 * capped lists. A file that cannot be read or parsed loads as a default record, with no error for
 * the caller.
 */
#include "state/reconciliation.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/read_text_file.hpp"

namespace vesk {

namespace {

Status replace_file(const std::filesystem::path& target, std::string_view text) {
    std::filesystem::path temporary = target;
    // Appends to the file name, where `/=` would add a path component, so the temporary file sits
    // beside the target.
    temporary += ".tmp";
    return replace_atomically(target, text, 0666, temporary);
}

}  // namespace

bool record_id(std::vector<std::string>& list, std::string_view id) {
    // False means either a full list or an id already present; callers cannot tell which.
    if (list.size() >= kMaxReconciliationIds) return false;
    if (std::find(list.begin(), list.end(), id) != list.end()) return false;
    list.emplace_back(id);
    return true;
}

Reconciliation load_reconciliation(const std::filesystem::path& data_dir) {
    const auto text = read_text_file(data_dir / kReconciliationFileName);
    if (!text) return {};
    auto record = json::read<Reconciliation>(*text);
    if (!record) return {};
    return std::move(*record);
}

Status save_reconciliation(const Reconciliation& record, const std::filesystem::path& data_dir) {
    return replace_file(data_dir / kReconciliationFileName, json::record_text(record));
}

}  // namespace vesk
