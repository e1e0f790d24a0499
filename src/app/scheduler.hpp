#pragma once
// The crawl chain and the maintenance jobs on the server's event loop.
#include <chrono>

#include "platform/event_loop.hpp"
#include "platform/job_scheduler.hpp"

namespace hotami {

// Prepares the database, registers "retention", "purge_deleted", "archive" and plans
// the first "crawler_next". REQUIRES: called on the event loop's thread.
void start_scheduler();
// Cancels pending runs without waiting for runs under way.
void stop_scheduler();
JobScheduler& scheduler();

// One scheduled crawl pass under the crawl lock.
Task<void> run_crawler_job();
// The pass, then the planning of the next one.
Task<void> crawler_wrapper();
void schedule_next_crawler();

struct MaintenanceIntervals {
  std::chrono::milliseconds retention = std::chrono::hours(6);
  std::chrono::milliseconds purge = std::chrono::minutes(2);
  std::chrono::milliseconds archive = std::chrono::hours(24);
};
// Tests shorten the maintenance rhythm.
void test_set_maintenance_intervals(MaintenanceIntervals intervals);

}  // namespace hotami
