#pragma once
// The settings page: crawl timing, pauses, download limit, retention and automatic
// archiving, and the maintenance actions run on demand (archive, re-download, rare scan,
// storage repair, crawl of every thread).
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "app/db.hpp"
#include "platform/router.hpp"

namespace hotami::web {

inline constexpr const char* ARCHIVE_JOB_MESSAGE = "ZIPアーカイブ中...";
inline constexpr const char* REDOWNLOAD_JOB_MESSAGE = "元画像を再取得中...";
inline constexpr const char* RARE_SCAN_JOB_MESSAGE = "レア画像をスキャン中...";
inline constexpr const char* REPAIR_JOB_MESSAGE = "ストレージを修復中...";
inline constexpr const char* CRAWL_NOW_JOB_MESSAGE = "スレッドをチェック中...";
// Failure texts shown on the page are cut to this many characters.
inline constexpr std::size_t ERROR_TEXT_MAX_CHARS = 500;

// GET/POST "/settings", POST "/settings/archive", "/settings/redownload",
// "/settings/rare-scan", "/settings/repair", "/crawl-now".
void register_settings_routes(http::Router& router);

namespace detail {

// The settings form as posted, before bounding.
struct SettingsForm {
  std::int64_t check_interval_min = 0;
  std::int64_t check_interval_max = 0;
  double image_delay_min = 0;
  double image_delay_max = 0;
  double thread_delay_min = 0;
  double thread_delay_max = 0;
  double page_delay_min = 0;
  double page_delay_max = 0;
  std::int64_t max_file_size_mb = 0;
  std::int64_t unconfirmed_days = 0;
  std::int64_t confirmed_days = 0;
  bool archive_auto_enabled = false;
  std::int64_t archive_auto_days = 30;
};

// Reads every field; throws ValidationError (422) when a required field is absent or a
// field does not parse as its type.
SettingsForm read_settings_form(const http::Request& request);

// Writes the values into `cfg`, each bounded in order: a minimum is clamped into its
// range, then its maximum is limited to its ceiling and raised to the new minimum.
// Creates the crawler, retention and archive sections when missing. Touches no other key.
void apply_settings(const SettingsForm& form, nlohmann::json& cfg);

// Every context key of the page with its empty value, the configuration without the
// login secrets, and the archive figures computed now.
nlohmann::json _settings_context(Session& db);

}  // namespace detail
}  // namespace hotami::web
