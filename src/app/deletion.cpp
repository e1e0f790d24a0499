/*
 * Runs the soft-delete cycle of an image record: marking it deleted with a timestamp, checking and
 * undoing that within RESTORE_WINDOW, and removing its files once the window has passed. The
 * record functions change only the record in memory, and the caller saves it, while
 * purge_expired_deletions queues updates on the given session and commits them itself.
 */
#include "app/deletion.hpp"

#include "app/db.hpp"
#include "app/storage.hpp"

namespace hotami {

void soft_delete_record(ImageRecord& record) {
  record.status = ImageStatus::DELETED;
  record.deleted_at = now_utc();
}

bool can_restore_record(const ImageRecord& record) {
  // A record can be restored only while less than the window has passed since deleted_at, so a
  // DELETED record with no timestamp can never be restored.
  return record.status == ImageStatus::DELETED && record.deleted_at && now_utc() - *record.deleted_at < RESTORE_WINDOW;
}

long long restore_remaining_seconds(const ImageRecord& record) {
  if (!can_restore_record(record)) return 0;
  const auto left = RESTORE_WINDOW - (now_utc() - *record.deleted_at);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left).count();
  return seconds < 0 ? 0 : seconds;
}

bool restore_record(ImageRecord& record) {
  if (!can_restore_record(record)) return false;
  record.status = ImageStatus::UNCONFIRMED;
  record.deleted_at.reset();
  return true;
}

int purge_expired_deletions(Session& db) {
  const auto cutoff = now_utc() - std::chrono::duration_cast<std::chrono::microseconds>(RESTORE_WINDOW);
  int count = 0;
  for (auto& record : db.images("WHERE status = 'DELETED' AND deleted_at IS NOT NULL AND deleted_at < ? ORDER BY id",
                                {format_db_datetime(cutoff)})) {
    const auto present = [](const std::optional<std::string>& p) { return p && !p->empty(); };
    // Records whose paths are already cleared are skipped, so a second run neither rewrites nor
    // counts them; the row itself stays DELETED.
    if (!present(record.file_path) && !present(record.thumb_path)) continue;
    delete_image_files(record.file_path, record.thumb_path);
    record.file_path.reset();
    record.thumb_path.reset();
    db.update(record);
    ++count;
  }
  if (count > 0) db.commit();
  return count;
}

bool is_protected_from_deletion(const ImageRecord& record) {
  return record.status == ImageStatus::FAVORITE || record.status == ImageStatus::LEGENDARY || record.is_rare;
}

}  // namespace hotami
