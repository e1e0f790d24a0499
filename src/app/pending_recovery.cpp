#include "app/pending_recovery.hpp"

#include <string>

#include "app/db.hpp"
#include "app/logging.hpp"

namespace hotami {

int recover_interrupted_downloads() {
  const std::string pending(name_of(SaveStatus::PENDING));
  auto db = SessionLocal();
  // Nothing else writes while the server starts, so the count is the number updated.
  const auto count = db->scalar_int("SELECT COUNT(*) FROM images WHERE save_status = ?", {pending});
  if (count == 0) return 0;
  db->execute("UPDATE images SET save_status = ?, error_message = ? WHERE save_status = ?",
              {std::string(name_of(SaveStatus::FAILED)), std::string(INTERRUPTED_DOWNLOAD_MESSAGE), pending});
  commit_with_retry(*db);
  get_logger("app.pending_recovery")->warn("Marked {} interrupted downloads as failed", count);
  return static_cast<int>(count);
}

}  // namespace hotami
