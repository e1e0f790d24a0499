/*
 * Keeps one process-wide job board behind a mutex. start_job marks it busy with a message and a
 * start time; finish_job moves the message to last_message and clears it. get_status returns a
 * copy, first ending any job older than STALE_JOB_SECONDS. JobScope pairs start and finish around
 * a scope, and crawl_lock returns the single CrawlLock instance.
 */
#include "app/jobs.hpp"

#include <chrono>
#include <mutex>

#include "app/clock.hpp"

namespace hotami {
namespace {

std::mutex& board_mutex() {
  static std::mutex m;
  return m;
}
JobStatus& board() {
  static JobStatus s;
  return s;
}

void finish_locked(const std::string& message) {
  auto& b = board();
  b.busy = false;
  // An empty finishing message keeps the running job's message as the last one.
  b.last_message = message.empty() ? b.message : message;
  b.last_finished_at = format_iso_datetime(now_utc());
  b.message.clear();
}

}  // namespace

nlohmann::json JobStatus::to_json() const {
  nlohmann::json j;
  j["busy"] = busy;
  j["message"] = message;
  j["started_at"] = started_at ? nlohmann::json(*started_at) : nlohmann::json(nullptr);
  j["last_message"] = last_message;
  j["last_finished_at"] = last_finished_at ? nlohmann::json(*last_finished_at) : nlohmann::json(nullptr);
  return j;
}

void start_job(const std::string& message) {
  std::lock_guard lock(board_mutex());
  auto& b = board();
  b.busy = true;
  b.message = message;
  b.started_at = format_iso_datetime(now_utc());
}

void finish_job(const std::string& message) {
  std::lock_guard lock(board_mutex());
  finish_locked(message);
}

void force_finish_job(const std::string& message) { finish_job(message); }

JobStatus get_status() {
  std::lock_guard lock(board_mutex());
  auto& b = board();
  if (b.busy && b.started_at) {
    // A start time that cannot be parsed is never timed out. Example: a job started 1800 s ago is
    // cleared at this call.
    if (auto started = parse_db_datetime(*b.started_at)) {
      if (now_utc() - *started >= std::chrono::seconds(STALE_JOB_SECONDS)) {
        b.busy = false;
        b.message.clear();
        b.last_message = "処理がタイムアウトしたため中断しました";
        b.last_finished_at = format_iso_datetime(now_utc());
      }
    }
  }
  return b;
}

void test_reset_job_board() {
  std::lock_guard lock(board_mutex());
  board() = JobStatus{};
}

JobScope::JobScope(std::string message) : message_(std::move(message)) { start_job(message_); }
JobScope::~JobScope() { finish_job(message_ + " 完了"); }

CrawlLock& crawl_lock() {
  static CrawlLock lock;
  return lock;
}

}  // namespace hotami
