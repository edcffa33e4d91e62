#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_members.hpp"
#include "platform/result.hpp"

namespace vesk {

inline constexpr std::size_t kMaxReconciliationIds = 64;
inline constexpr std::string_view kReconciliationFileName = ".reconciliation.json";

// The ids the node has carried out for the coordinator, reported with every heartbeat so that the
// coordinator can reconcile its records. Lists only grow, in the order ids were recorded.
struct Reconciliation {
    static constexpr std::string_view type_name = "Reconciliation";

    std::vector<std::string> completed_erase_job_ids;
    std::vector<std::string> deleted_envelope_ids;
    std::vector<std::string> deleted_public_post_ids;
    std::vector<std::string> released_public_reservation_ids;

    bool operator==(const Reconciliation&) const = default;
};

// The file's and the heartbeat's form: the four lists in this fixed order, each empty when absent.
constexpr auto json_members(std::type_identity<Reconciliation>) {
    return std::tuple{
        json::defaulted_member("completedEraseJobIds", &Reconciliation::completed_erase_job_ids),
        json::defaulted_member("deletedMivoMessageIds", &Reconciliation::deleted_envelope_ids),
        json::defaulted_member("deletedPublicPostIds", &Reconciliation::deleted_public_post_ids),
        json::defaulted_member("releasedPublicReservationIds",
                               &Reconciliation::released_public_reservation_ids),
    };
}

// Appends `id` unless the list already holds it or is full; tells whether it was appended.
bool record_id(std::vector<std::string>& list, std::string_view id);

// The record kept in `data_dir`; four empty lists when the file is absent, unreadable or invalid.
Reconciliation load_reconciliation(const std::filesystem::path& data_dir);

// Replaces the file in `data_dir` whole, so that a crash leaves either the old or the new record.
Status save_reconciliation(const Reconciliation& record, const std::filesystem::path& data_dir);

}  // namespace vesk
