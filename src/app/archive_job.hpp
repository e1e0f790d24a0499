#pragma once
// Moves the media of old saved records into their thread's archive.
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models.hpp"

namespace hotami {

class Session;

inline constexpr ImageStatus PROTECTED_STATUSES[] = {ImageStatus::FAVORITE, ImageStatus::DELETED, ImageStatus::DANGEROUS};

struct ArchiveJobStats {
  long long candidates = 0;
  long long archived = 0;
  long long skipped = 0;
  std::int64_t bytes_moved = 0;
  long long thread_count = 0;
  nlohmann::json to_json() const;
};

struct ArchiveFigures {
  long long archived_count = 0;
  long long loose_count = 0;
  std::int64_t archive_zip_bytes = 0;
  nlohmann::json to_json() const;
};

bool is_archivable_record(const ImageRecord& record, int min_age_days);
std::vector<ImageRecord> collect_archivable_records(Session& db, std::optional<int> min_age_days);
// Moves each record's loose file into its thread archive. The record is committed
// naming its member before the loose file is deleted, so an interruption never leaves a
// record that names a removed file.
ArchiveJobStats archive_records(Session& db, std::vector<ImageRecord>& records);
ArchiveJobStats run_archive_job(Session& db, std::optional<int> min_age_days = std::nullopt);
ArchiveFigures archive_stats(Session& db);

}  // namespace hotami
