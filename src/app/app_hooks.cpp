// Joins the background work to the server's start and stop: unfinished archive changes
// are undone before anything reads an archive, then the scheduler starts.
#include "app/logging.hpp"
#include "app/media_ref.hpp"
#include "app/scheduler.hpp"
#include "app/web/app.hpp"

namespace hotami {
namespace {

const bool registered = [] {
  web::add_start_hook([] {
    if (const int undone = recover_thread_archives(); undone > 0)
      get_logger("app.media_ref")->warn("Recovered {} thread archives from unfinished changes", undone);
    start_scheduler();
  });
  web::add_stop_hook(stop_scheduler);
  return true;
}();

}  // namespace
}  // namespace hotami
