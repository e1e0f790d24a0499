/*
 * Decides and applies the rare mark. A record qualifies when its image URL contains
 * FIVECHAN_DOMAIN and its stored file is a non-empty regular file. The backfill applies the same
 * rule to unmarked records already stored with status 404.
 */
#include "app/rare.hpp"

#include <filesystem>

#include "app/db.hpp"
#include "app/logging.hpp"
#include "app/site_hosts.hpp"

namespace hotami {

bool is_hotami_channel_url(std::string_view url) {
  // A plain substring search anywhere in the URL, not a parse of the host.
  return !url.empty() && url.find(FIVECHAN_DOMAIN) != std::string_view::npos;
}

bool has_local_file(const ImageRecord& record) {
  if (!record.file_path || record.file_path->empty()) return false;
  std::error_code ec;
  const std::filesystem::path p(*record.file_path);
  // Treats the field as a filesystem path, so "zip:" references fail here. Errors give false.
  if (!std::filesystem::is_regular_file(p, ec)) return false;
  const auto size = std::filesystem::file_size(p, ec);
  return !ec && size > 0;
}

// Does not check http_status itself; callers filter for 404 first.
bool maybe_mark_rare_on_404(ImageRecord& record) {
  if (!is_hotami_channel_url(record.image_url)) return false;
  if (!has_local_file(record)) return false;
  record.is_rare = true;
  record.save_status = SaveStatus::SAVED;
  record.source_checked_at = now_utc();
  // The note is stored in error_message even though the record is set SAVED.
  record.error_message = std::string(RARE_NOTE);
  return true;
}

int backfill_rare_from_db(Session& db) {
  int marked = 0;
  // Only 404 answers can qualify; filtering them in SQL keeps every start cheap on a large store.
  for (auto& record : db.images("WHERE is_rare = 0 AND http_status = 404 ORDER BY id")) {
    if (maybe_mark_rare_on_404(record)) {
      db.update(record);
      ++marked;
    }
  }
  if (marked > 0) {
    // Commits once, after all updates are queued, and only when something was marked.
    commit_with_retry(db);
    get_logger("app.crawler.rare")->info("Backfilled {} rare images from existing 404 records", marked);
  }
  return marked;
}

}  // namespace hotami
