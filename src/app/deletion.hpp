#pragma once
// Soft delete with a restore window, purge of expired deletions, protection.
#include <chrono>

#include "app/models.hpp"

namespace hotami {

class Session;

inline constexpr std::chrono::minutes RESTORE_WINDOW{15};

// Marks the record deleted now; files stay. Callers test protection first. No commit.
void soft_delete_record(ImageRecord& record);
bool can_restore_record(const ImageRecord& record);
// Whole seconds left in the restore window (fraction dropped), 0 when none.
long long restore_remaining_seconds(const ImageRecord& record);
// UNCONFIRMED again when still restorable; false and no change otherwise. No commit.
bool restore_record(ImageRecord& record);
// Removes the files of deletions older than the window, clears their paths and commits
// once. Returns how many records lost files.
int purge_expired_deletions(Session& db);
bool is_protected_from_deletion(const ImageRecord& record);

}  // namespace hotami
