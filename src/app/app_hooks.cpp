// Joins the background work to the server's start and stop. The start's work on the store
// (undoing unfinished archive changes, failing downloads a dead process left PENDING,
// then the scheduler) is posted from the start hook: the loop runs only once the port is
// bound, and runs it before the first connection is accepted. So a second instance that
// cannot bind never touches the store another instance is using.
#include <cstdlib>
#include <string>

#include <boost/asio/post.hpp>

#include "app/logging.hpp"
#include "app/media_ref.hpp"
#include "app/pending_recovery.hpp"
#include "app/scheduler.hpp"
#include "app/web/app.hpp"
#include "platform/event_loop.hpp"

namespace hotami {
namespace {

// Bumped by every stop: work posted by a start whose server then failed to listen is dropped.
int g_generation = 0;

// Tests end the real server in the middle of a purge without waiting its two minutes.
void apply_test_purge_interval() {
  const char* text = std::getenv("HOTAMI_TEST_PURGE_INTERVAL_MS");
  if (!text || !*text) return;
  try {
    MaintenanceIntervals intervals;
    intervals.purge = std::chrono::milliseconds(std::stoll(text));
    if (intervals.purge.count() > 0) test_set_maintenance_intervals(intervals);
  } catch (const std::exception&) {
  }
}

void start_background_work() {
  recover_thread_archives();
  try {
    recover_interrupted_downloads();
  } catch (...) {
    log_exception(*get_logger("app.pending_recovery"), "Recovery of interrupted downloads failed");
  }
  apply_test_purge_interval();
  start_scheduler();
}

const bool registered = [] {
  web::add_start_hook([] {
    asio::post(event_loop(), [generation = g_generation] {
      if (generation == g_generation) start_background_work();
    });
  });
  web::add_stop_hook([] {
    ++g_generation;
    stop_scheduler();
  });
  return true;
}();

}  // namespace
}  // namespace hotami
