#pragma once
// The job status board shown by the pages, and the crawl lock.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace hotami {

inline constexpr int STALE_JOB_SECONDS = 1800;

struct JobStatus {
  bool busy = false;
  std::string message;
  std::optional<std::string> started_at;
  std::string last_message;
  std::optional<std::string> last_finished_at;

  nlohmann::json to_json() const;
};

void start_job(const std::string& message);
void finish_job(const std::string& message = "");
void force_finish_job(const std::string& message = "処理を中断しました");
// A copy of the record, after clearing a job that has run for STALE_JOB_SECONDS.
JobStatus get_status();
void test_reset_job_board();

// Scope of one job: start_job on entry, finish_job("<message> 完了") on every exit.
class JobScope {
 public:
  explicit JobScope(std::string message);
  ~JobScope();
  JobScope(const JobScope&) = delete;
  JobScope& operator=(const JobScope&) = delete;

 private:
  std::string message_;
};
using async_job = JobScope;

// Cooperative lock of the event loop: test-and-take with no suspension in between.
class CrawlLock {
 public:
  bool locked() const { return held_; }
  // Takes the lock when free; false (and nothing changes) when held.
  bool try_acquire() {
    if (held_) return false;
    held_ = true;
    return true;
  }
  void release() { held_ = false; }

 private:
  bool held_ = false;
};

CrawlLock& crawl_lock();

// Holds crawl_lock for a scope when it could be taken.
class CrawlLockGuard {
 public:
  CrawlLockGuard() : owned_(crawl_lock().try_acquire()) {}
  ~CrawlLockGuard() {
    if (owned_) crawl_lock().release();
  }
  CrawlLockGuard(const CrawlLockGuard&) = delete;
  CrawlLockGuard& operator=(const CrawlLockGuard&) = delete;
  bool owned() const { return owned_; }

 private:
  bool owned_;
};

}  // namespace hotami
