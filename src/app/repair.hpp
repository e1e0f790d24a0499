#pragma once
// Brings the database and the media tree back into agreement: stored paths that still
// name old endings, records lost with a database, media saved as thumbnails or lost from
// disk, videos without a thumbnail.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/crawler/pacing.hpp"
#include "app/models.hpp"
#include "platform/event_loop.hpp"

namespace hotami {

class Regex;
class Session;

// A saved 5chan medium below this many bytes is taken for a thumbnail; a re-downloaded
// medium of at least this size counts as upgraded.
inline constexpr std::int64_t SMALL_MEDIUM_BYTES = 100000;

struct RebuildStats {
  long long scanned = 0;
  long long created = 0;
  long long updated = 0;
  long long linked = 0;
  nlohmann::json to_json() const;
};

struct RedownloadStats {
  long long candidates = 0;
  long long upgraded = 0;
  long long failed = 0;
  long long skipped = 0;
  long long still_missing_file = 0;
  long long marked_rare = 0;  // also counted once under one of the four outcomes above
  nlohmann::json to_json() const;
};

struct VideoThumbStats {
  long long candidates = 0;
  long long created = 0;
  long long failed = 0;
  nlohmann::json to_json() const;
};

struct RepairResult {
  long long renamed_files = 0;
  long long paths_fixed = 0;
  RebuildStats rebuild;
  VideoThumbStats video_thumbs;
  long long db_total = 0;
  long long db_saved = 0;
  long long files_on_disk = 0;
  nlohmann::json to_json() const;
};

// The parts of a stored file name ("20240102_thread12_res34_0a1b..._original.icvault").
struct StoredName {
  std::int64_t thread_id = 0;
  std::int64_t res_no = 0;
  std::string content_hash;
  bool original = false;  // else a thumbnail
};

// The parser of stored file names for the storage extension in force, built once and
// built again only if that extension changes. Matched from a name's first character,
// case-sensitively.
const Regex& FILENAME_PATTERN();
// nullopt for names the parser refuses and for numbers beyond 64 bits.
std::optional<StoredName> parse_stored_name(std::string_view file_name);

// The four steps in order: extension migration, path repair, index rebuild, missing video
// thumbnails; then the counts of records and of stored files. Synchronous.
RepairResult full_storage_repair(Session& db);

// Points fields that name a real media ending at the storage-extension twin. One plain
// commit when anything changed. Returns the number of fields changed.
int repair_db_paths(Session& db);

// Makes or corrects a SAVED record for every stored original below the storage base,
// with pseudo threads for thread ids without a thread. One plain commit.
RebuildStats rebuild_index_from_disk(Session& db);

// Makes thumbnails for saved videos that have none (archived videos through a temporary
// copy). Commits each new thumbnail.
VideoThumbStats generate_missing_video_thumbnails(Session& db);

// Downloads every candidate record again (FAILED, smart thumbnails, lost files, small
// 5chan media), one commit before and after each. A cooperative task.
// REQUIRES: `pacing` outlives the task.
Task<RedownloadStats> redownload_broken_records(Session& db, PacingContext& pacing);
Task<RedownloadStats> redownload_broken_records(Session& db);
// The same operation under the name the repair page uses for it.
Task<RedownloadStats> upgrade_smartthumb_records(Session& db);

namespace detail {
// Whether the record is a candidate for re-download (the curation status aside).
bool _needs_redownload(const ImageRecord& record);
}  // namespace detail

}  // namespace hotami
