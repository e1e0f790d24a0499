/*
 * Serves the thread-management pages and the POST actions that add, rescan, enable or disable,
 * switch fast mode on and delete watched threads. Each handler reads its inputs, calls
 * require_login, opens its own SessionLocal session, commits its own changes and answers with a
 * redirect to "/threads". The exception is a rejected URL, which re-renders the threads page with
 * a message. Pseudo threads, whose board type is direct or recovered, are flagged in each row and
 * skipped by rescan. register_threads_routes installs the template helpers before mapping the
 * routes, because thread_json relies on those fields.
 */
#include "app/web/threads_routes.hpp"

#include "app/crawler/board.hpp"
#include "app/crawler/service.hpp"
#include "app/db.hpp"
#include "app/jobs.hpp"
#include "app/storage.hpp"
#include "app/text_util.hpp"
#include "app/web/auth.hpp"
#include "app/web/image_list.hpp"
#include "app/web/list_cache.hpp"
#include "app/web/pages.hpp"
#include "app/web/plain_route.hpp"
#include "app/web/template_globals.hpp"
#include "app/web/template_helpers.hpp"
#include "platform/params.hpp"

namespace hotami::web {
namespace {

// The id tie-break keeps threads created at the same instant in a stable order.
constexpr const char* NEWEST_FIRST = "ORDER BY created_at DESC, id DESC";

// Pseudo threads hold imported or recovered media and are never fetched.
bool is_pseudo_thread(const Thread& thread) {
  return thread.board_type == BOARD_DIRECT || thread.board_type == BOARD_RECOVERED;
}

// Adds "is_pseudo" to thread_json so the templates can tell pseudo threads apart.
nlohmann::json thread_row_json(const Thread& thread) {
  auto j = thread_json(thread);
  j["is_pseudo"] = is_pseudo_thread(thread);
  return j;
}

// message is null on a normal visit and holds a text such as INVALID_THREAD_URL when add_thread
// rejects its input.
http::Response threads_page(const http::Request& request, Session& db, nlohmann::json message) {
  nlohmann::json threads = nlohmann::json::array();
  for (const auto& thread : db.threads(NEWEST_FIRST)) threads.push_back(thread_row_json(thread));
  return render_page(
      request, "threads.html",
      {{"threads", std::move(threads)}, {"message", std::move(message)}, {"page_title", "スレッド管理"}});
}

http::Response list_threads(http::Request& request) {
  require_login(request);
  auto db = SessionLocal();
  return threads_page(request, *db, nullptr);
}

http::Response boards(http::Request& request) {
  require_login(request);
  auto session = SessionLocal();
  auto& db = *session;
  nlohmann::json cards = nlohmann::json::array();
  for (const auto& thread : db.threads(NEWEST_FIRST)) {
    // Runs two queries per thread: a count of non-deleted records, and the most recently
    // discovered non-deleted record that has a thumbnail. The page's query count therefore grows
    // with the number of threads.
    auto count = db.scalar_int("SELECT COUNT(*) FROM images WHERE thread_id = ? AND status <> 'DELETED'", {thread.id});
    auto preview = db.images(
        "WHERE thread_id = ? AND thumb_path IS NOT NULL AND status <> 'DELETED' "
        "ORDER BY discovered_at DESC, id DESC LIMIT 1",
        {thread.id});
    // preview is null when the thread has no non-deleted record with a thumbnail.
    cards.push_back({{"thread", thread_row_json(thread)},
                     {"count", count},
                     {"preview", preview.empty() ? nlohmann::json(nullptr) : image_json(preview.front())}});
  }
  return render_page(request, "boards.html", {{"board_cards", std::move(cards)}, {"page_title", "板一覧"}});
}

http::Response add_thread(http::Request& request) {
  auto url = trim(http::form_required(request, "url"));
  auto fast_mode = http::form_text(request, "fast_mode");
  require_login(request);

  auto db = SessionLocal();
  // This is only a prefix check. Any text not starting with "http" re-renders the list with the
  // error instead of redirecting.
  if (!url.starts_with("http")) return threads_page(request, *db, INVALID_THREAD_URL);
  auto normalized = normalize_thread_url(url);
  // Duplicates are found on the normalized URL, so spellings that normalize alike add only one
  // row. A duplicate is answered with a plain redirect.
  if (!db->threads("WHERE url = ?", {normalized}).empty()) return http::Response::redirect("/threads");

  Thread thread;
  thread.url = normalized;
  thread.board_type = std::string(detect_board_type(normalized));
  thread.enabled = true;
  // Fast mode is set only for legmemory boards and only when the form sent "1"; every other thread
  // starts with it off.
  thread.fast_mode = thread.board_type == BOARD_LEGMEMORY && fast_mode == "1";
  db->add(thread);
  db->commit();
  return http::Response::redirect("/threads");
}

Task<http::Response> rescan(http::Request& request) {
  auto thread_id = http::path_int(request, "thread_id");
  require_login(request);

  auto db = SessionLocal();
  auto thread = db->get_thread(thread_id);
  // Re-detecting a pseudo thread's board would turn it into an ordinary thread that
  // cannot be fetched, so it is left alone like a thread that does not exist.
  if (!thread || is_pseudo_thread(*thread) || crawl_lock().locked()) co_return http::Response::redirect("/threads");

  // Clearing processed responses and resetting last_res_no and full_scan_done makes the next check
  // read the thread again from its first response.
  db->execute("DELETE FROM processed_responses WHERE thread_id = ?", {thread->id});
  thread->last_res_no = 0;
  thread->full_scan_done = false;
  // The URL and board type are recomputed, so a thread stored under an older normalization is
  // corrected before it is fetched.
  thread->url = normalize_thread_url(thread->url);
  thread->board_type = std::string(detect_board_type(thread->url));
  db->update(*thread);
  // The reset is committed before the crawl, so it stays in place even if check_thread throws.
  db->commit();

  {
    // Nothing suspended since the lock was tested, so it is still free.
    CrawlLockGuard lock;
    JobScope job(RESCAN_JOB_MESSAGE);
    CrawlerService service(*db);
    // The request waits for the whole check. The crawl lock and the job scope are released when
    // this block closes.
    co_await service.check_thread(*thread);
  }
  co_return http::Response::redirect("/threads");
}

// An unknown thread id changes nothing and still redirects.
http::Response toggle(http::Request& request) {
  auto thread_id = http::path_int(request, "thread_id");
  require_login(request);

  auto db = SessionLocal();
  if (auto thread = db->get_thread(thread_id)) {
    thread->enabled = !thread->enabled;
    db->update(*thread);
    db->commit();
  }
  return http::Response::redirect("/threads");
}

http::Response toggle_fast(http::Request& request) {
  auto thread_id = http::path_int(request, "thread_id");
  require_login(request);

  auto db = SessionLocal();
  auto thread = db->get_thread(thread_id);
  // Only legmemory threads can switch fast mode; for any other thread the request does nothing.
  if (thread && thread->board_type == BOARD_LEGMEMORY) {
    thread->fast_mode = !thread->fast_mode;
    db->update(*thread);
    db->commit();
  }
  return http::Response::redirect("/threads");
}

http::Response delete_thread(http::Request& request) {
  auto thread_id = http::path_int(request, "thread_id");
  require_login(request);

  auto db = SessionLocal();
  if (!db->get_thread(thread_id)) return http::Response::redirect("/threads");
  // Files first: a file that cannot be removed aborts before any row is gone.
  for (const auto& image : db->images("WHERE thread_id = ?", {thread_id}))
    delete_image_files(image.file_path, image.thumb_path);
  // The rows are removed only after every file deletion in the loop above has returned.
  db->remove_thread(thread_id);
  db->commit();
  return http::Response::redirect("/threads");
}

}  // namespace

void register_threads_routes(http::Router& router) {
  install_template_helpers();
  router.get("/boards", plain_route<boards>);
  router.get("/threads", plain_route<list_threads>);
  router.post("/threads/add", plain_route<add_thread>);
  router.post("/threads/{thread_id}/rescan", rescan);
  router.post("/threads/{thread_id}/toggle", plain_route<toggle>);
  router.post("/threads/{thread_id}/fast", plain_route<toggle_fast>);
  router.post("/threads/{thread_id}/delete", plain_route<delete_thread>);
}

}  // namespace hotami::web
