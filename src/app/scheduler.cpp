/*
 * Registers the periodic maintenance jobs and runs the crawler as a chain of one-shot jobs on a
 * single scheduler bound to the event loop. The scheduler and the maintenance intervals are
 * function-local statics shared by every function here. Each crawl pass plans the next one only
 * after it ends, so the chain never runs two passes side by side.
 */
#include "app/scheduler.hpp"

#include "app/crawler/service.hpp"
#include "app/db.hpp"
#include "app/jobs.hpp"
#include "app/logging.hpp"
#include "app/maintenance.hpp"

namespace hotami {
namespace {

auto logger() { return get_logger("app.scheduler"); }

// Read only when start_scheduler registers the jobs, so test_set_maintenance_intervals must be
// called before start_scheduler to have any effect.
MaintenanceIntervals& intervals() {
  static MaintenanceIntervals i;
  return i;
}

}  // namespace

JobScheduler& scheduler() {
  static JobScheduler s(event_loop());
  return s;
}

void test_set_maintenance_intervals(MaintenanceIntervals i) { intervals() = i; }

void start_scheduler() {
  init_db();
  auto& s = scheduler();
  s.add_interval_job("retention", intervals().retention, []() -> Task<void> {
    run_retention_job();
    co_return;
  });
  s.add_interval_job("purge_deleted", intervals().purge, []() -> Task<void> {
    run_purge_deleted_job();
    co_return;
  });
  s.add_interval_job("archive", intervals().archive, []() -> Task<void> {
    run_archive_job_scheduled();
    co_return;
  });
  // A one-shot date job rather than an interval job: crawler_wrapper plans each following pass,
  // and the delay is read from CrawlerService again every time.
  schedule_next_crawler();
  s.start();
  logger()->info("Scheduler started");
}

void stop_scheduler() {
  if (scheduler().running()) scheduler().shutdown();
}

void schedule_next_crawler() {
  const auto seconds = CrawlerService::get_check_interval();
  scheduler().add_date_job("crawler_next", now_utc() + std::chrono::seconds(seconds), crawler_wrapper);
}

Task<void> run_crawler_job() {
  // Another crawl that holds the lock makes this pass a logged no-op; the chain still continues,
  // because crawler_wrapper reschedules afterwards.
  CrawlLockGuard lock;
  if (!lock.owned()) {
    logger()->info("自動監視チェックをスキップ（他の巡回処理が実行中）");
    co_return;
  }
  JobScope job("自動監視チェック中");
  try {
    auto db = SessionLocal();
    CrawlerService service(*db);
    const auto result = co_await service.check_all_threads();
    logger()->info("Crawler job done: {}", result.to_json().dump());
  } catch (...) {
    log_exception(*logger(), "Crawler job failed");
  }
}

Task<void> crawler_wrapper() {
  try {
    co_await run_crawler_job();
  } catch (...) {
    log_exception(*logger(), "Crawler wrapper failed unexpectedly");
  }
  // Reached even after a failed pass. The running check ends the chain once stop_scheduler has
  // shut the scheduler down.
  if (scheduler().running()) schedule_next_crawler();
}

}  // namespace hotami
