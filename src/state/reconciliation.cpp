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

using IdList = std::vector<std::string>;

Status replace_file(const std::filesystem::path& target, std::string_view text) {
    std::filesystem::path temporary = target;
    temporary += ".tmp";
    return replace_atomically(target, text, 0666, temporary);
}

}  // namespace

Reconciliation Reconciliation::read(json::ObjectReader& reader) {
    Reconciliation record;
    record.completed_erase_job_ids = reader.get_or<IdList>("completedEraseJobIds", {});
    record.deleted_envelope_ids = reader.get_or<IdList>("deletedMivoMessageIds", {});
    record.deleted_public_post_ids = reader.get_or<IdList>("deletedPublicPostIds", {});
    record.released_public_reservation_ids =
        reader.get_or<IdList>("releasedPublicReservationIds", {});
    return record;
}

json::OrderedJson Reconciliation::to_json() const {
    json::OrderedJson object = json::OrderedJson::object();
    object["completedEraseJobIds"] = completed_erase_job_ids;
    object["deletedMivoMessageIds"] = deleted_envelope_ids;
    object["deletedPublicPostIds"] = deleted_public_post_ids;
    object["releasedPublicReservationIds"] = released_public_reservation_ids;
    return object;
}

bool record_id(std::vector<std::string>& list, std::string_view id) {
    if (list.size() >= kReconciliationListLimit) return false;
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
    return replace_file(data_dir / kReconciliationFileName, json::dump(record.to_json()));
}

}  // namespace vesk
