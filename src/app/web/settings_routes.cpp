/*
 * Serves the settings page and the maintenance actions started from it. Every answer goes through
 * settings_page, which starts from _settings_context (every result and error key null, secrets
 * stripped) and overlays the action's own keys, so the template always sees the full key set. The
 * archive, re-download, rare-scan and repair actions each run inside a JobScope carrying their
 * message. Each of these catches any std::exception, logs it, rolls the session back and shows a
 * shortened error text on the page instead of failing the request.
 */
#include "app/web/settings_routes.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "app/archive_job.hpp"
#include "app/config.hpp"
#include "app/crawler/rare_scan.hpp"
#include "app/crawler/service.hpp"
#include "app/jobs.hpp"
#include "app/logging.hpp"
#include "app/repair.hpp"
#include "app/text_util.hpp"
#include "app/web/auth.hpp"
#include "app/web/list_cache.hpp"
#include "app/web/pages.hpp"
#include "app/web/plain_route.hpp"
#include "platform/params.hpp"

namespace hotami::web {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("app.web.settings"); }

// Cut to ERROR_TEXT_MAX_CHARS with utf8_prefix, so a long exception text cannot flood the page.
std::string error_text(const std::exception& e) { return utf8_prefix(e.what(), ERROR_TEXT_MAX_CHARS); }

// A missing or non-object value is replaced by an empty object, so the caller can assign keys into
// the returned reference.
nlohmann::json& section(nlohmann::json& cfg, const char* name) {
  auto& s = cfg[name];
  if (!s.is_object()) s = nlohmann::json::object();
  return s;
}

http::Response settings_page(const http::Request& request, Session& db, nlohmann::json changes) {
  // Keys in `changes` overwrite the defaults. The archive figures and job_busy are computed here
  // at render time, after the action's own work.
  auto context = detail::_settings_context(db);
  for (auto& [key, value] : changes.items()) context[key] = std::move(value);
  return render_page(request, "settings.html", std::move(context));
}

http::Response show_settings(http::Request& request) {
  require_login(request);
  auto db = SessionLocal();
  return settings_page(request, *db, nlohmann::json::object());
}

http::Response save_settings(http::Request& request) {
  const auto form = detail::read_settings_form(request);
  require_login(request);
  // The mapping changes first: when the file cannot be written the error answer follows,
  // and the new values still hold for this process.
  detail::apply_settings(form, config());
  save_config(config());
  auto db = SessionLocal();
  return settings_page(request, *db, {{"saved", true}});
}

http::Response archive_now(http::Request& request) {
  // A value below 1 becomes 1; the cap of 1000000 below keeps the cast to int in range (5000000000
  // becomes 1000000).
  const auto days = std::max<std::int64_t>(1, http::form_int(request, "archive_days", 30, {}));
  require_login(request);
  auto db = SessionLocal();
  nlohmann::json changes = nlohmann::json::object();
  {
    // The scope closes at the end of the inner block, before settings_page renders the answer.
    JobScope job(ARCHIVE_JOB_MESSAGE);
    try {
      const int min_age = static_cast<int>(std::min<std::int64_t>(days, 1000000));
      changes["archive_result"] = run_archive_job(*db, min_age).to_json();
    } catch (const std::exception& e) {
      log_exception(*logger(), "Archive failed");
      // Discards whatever the failed job left uncommitted before the same session computes the
      // page's archive figures.
      db->rollback();
      changes["archive_error"] = error_text(e);
    }
  }
  return settings_page(request, *db, std::move(changes));
}

Task<http::Response> redownload(http::Request& request) {
  require_login(request);
  auto db = SessionLocal();
  nlohmann::json changes = nlohmann::json::object();
  {
    JobScope job(REDOWNLOAD_JOB_MESSAGE);
    try {
      auto stats = co_await redownload_broken_records(*db);
      changes["redownload_result"] = stats.to_json();
    } catch (const std::exception& e) {
      log_exception(*logger(), "Redownload failed");
      db->rollback();
      changes["redownload_error"] = error_text(e);
    }
  }
  co_return settings_page(request, *db, std::move(changes));
}

Task<http::Response> rare_scan(http::Request& request) {
  require_login(request);
  auto db = SessionLocal();
  nlohmann::json changes = nlohmann::json::object();
  {
    JobScope job(RARE_SCAN_JOB_MESSAGE);
    try {
      auto stats = co_await scan_rare_images(*db);
      changes["rare_scan_result"] = stats.to_json();
    } catch (const std::exception& e) {
      log_exception(*logger(), "Rare scan failed");
      db->rollback();
      changes["rare_scan_error"] = error_text(e);
    }
  }
  co_return settings_page(request, *db, std::move(changes));
}

Task<http::Response> repair(http::Request& request) {
  require_login(request);
  auto db = SessionLocal();
  nlohmann::json changes = nlohmann::json::object();
  {
    JobScope job(REPAIR_JOB_MESSAGE);
    try {
      // The first phase's figures are kept even when the re-download fails after it.
      changes["repair_result"] = full_storage_repair(*db).to_json();
      auto upgrade = co_await upgrade_smartthumb_records(*db);
      // Nested under repair_result, which the first phase has already filled.
      changes["repair_result"]["upgrade"] = upgrade.to_json();
    } catch (const std::exception& e) {
      log_exception(*logger(), "Storage repair failed");
      db->rollback();
      changes["repair_error"] = error_text(e);
    }
  }
  co_return settings_page(request, *db, std::move(changes));
}

Task<http::Response> crawl_now(http::Request& request) {
  require_login(request);
  // Test and take with no suspension in between; a running pass wins and this answers at once.
  CrawlLockGuard lock;
  if (!lock.owned()) co_return http::Response::redirect("/");
  auto db = SessionLocal();
  {
    JobScope job(CRAWL_NOW_JOB_MESSAGE);
    CrawlerService service(*db);
    // Nothing is caught here, so an exception from the crawl propagates out of crawl_now after the
    // scope objects unwind.
    auto result = co_await service.check_all_threads();
    logger()->info("Manual crawl: {}", result.to_json().dump());
  }
  co_return http::Response::redirect("/");
}

}  // namespace

namespace detail {

SettingsForm read_settings_form(const http::Request& request) {
  SettingsForm f;
  f.check_interval_min = http::form_int(request, "check_interval_min");
  f.check_interval_max = http::form_int(request, "check_interval_max");
  f.image_delay_min = http::form_double(request, "image_delay_min");
  f.image_delay_max = http::form_double(request, "image_delay_max");
  f.thread_delay_min = http::form_double(request, "thread_delay_min");
  f.thread_delay_max = http::form_double(request, "thread_delay_max");
  f.page_delay_min = http::form_double(request, "page_delay_min");
  f.page_delay_max = http::form_double(request, "page_delay_max");
  f.max_file_size_mb = http::form_int(request, "max_file_size_mb");
  f.unconfirmed_days = http::form_int(request, "unconfirmed_days");
  f.confirmed_days = http::form_int(request, "confirmed_days");
  // Only the exact value "1" enables automatic archiving; any other value disables it.
  f.archive_auto_enabled = request.form_param("archive_auto_enabled") == "1";
  // Passed 30, like the struct's own default, where the other numeric fields pass nothing extra.
  f.archive_auto_days = http::form_int(request, "archive_auto_days", 30, {});
  return f;
}

void apply_settings(const SettingsForm& f, nlohmann::json& cfg) {
  auto& crawler = section(cfg, "crawler");
  // The interval minimum is at least 60 and the maximum is raised to it: a posted min 10 and max
  // 30 store 60 and 60.
  const auto interval_min = std::max<std::int64_t>(60, f.check_interval_min);
  crawler["check_interval_min"] = interval_min;
  crawler["check_interval_max"] = std::max(interval_min, f.check_interval_max);

  // floor and ceiling bound the minimum of one pause kind; max_ceiling caps its maximum.
  struct Pause {
    const char* name;
    double floor, ceiling, max_ceiling;
    double min_value, max_value;
  };
  const Pause pauses[] = {
      {"image", 1.0, 60.0, 120.0, f.image_delay_min, f.image_delay_max},
      {"thread", 1.0, 120.0, 300.0, f.thread_delay_min, f.thread_delay_max},
      {"page", 0.5, 60.0, 120.0, f.page_delay_min, f.page_delay_max},
  };
  // For image, min 0.2 and max 500 give low = clamp(0.2, 1, 60) = 1 and max = max(1, min(500,
  // 120)) = 120. A posted min 90 and max 10 store 60 and 60.
  for (const auto& p : pauses) {
    const double low = std::clamp(p.min_value, p.floor, p.ceiling);
    crawler[std::string(p.name) + "_delay_min"] = low;
    crawler[std::string(p.name) + "_delay_max"] = std::max(low, std::min(p.max_value, p.max_ceiling));
  }
  // The download limit stays within 1 to 2048 MB.
  crawler["max_file_size_mb"] = std::clamp<std::int64_t>(f.max_file_size_mb, 1, 2048);

  auto& retention = section(cfg, "retention");
  // Retention periods have a floor of one day and no ceiling.
  retention["unconfirmed_days"] = std::max<std::int64_t>(1, f.unconfirmed_days);
  retention["confirmed_days"] = std::max<std::int64_t>(1, f.confirmed_days);

  auto& archive = section(cfg, "archive");
  archive["auto_enabled"] = f.archive_auto_enabled;
  archive["auto_days"] = std::max<std::int64_t>(1, f.archive_auto_days);
}

nlohmann::json _settings_context(Session& db) {
  // A copy of the configuration, so erasing the secrets below leaves the live mapping untouched.
  nlohmann::json shown = config();
  // The page never carries the login secrets, in any form.
  if (auto auth = shown.find("auth"); auth != shown.end() && auth->is_object()) {
    auth->erase("password");
    auth->erase("secret_key");
  }
  return {
      {"config", std::move(shown)},
      {"saved", false},
      {"archive_result", nullptr},
      {"archive_error", nullptr},
      {"redownload_result", nullptr},
      {"redownload_error", nullptr},
      {"rare_scan_result", nullptr},
      {"rare_scan_error", nullptr},
      {"repair_result", nullptr},
      {"repair_error", nullptr},
      {"archive_stats", archive_stats(db).to_json()},
      {"job_busy", get_status().busy},
      {"page_title", "設定"},
  };
}

}  // namespace detail

void register_settings_routes(http::Router& router) {
  // The three handlers that never suspend go through plain_route; the others are coroutines that
  // await their job.
  router.get("/settings", plain_route<show_settings>);
  router.post("/settings", plain_route<save_settings>);
  router.post("/settings/archive", plain_route<archive_now>);
  router.post("/settings/redownload", redownload);
  router.post("/settings/rare-scan", rare_scan);
  router.post("/settings/repair", repair);
  router.post("/crawl-now", crawl_now);
}

}  // namespace hotami::web
