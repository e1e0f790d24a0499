#pragma once
// Repeating and one-shot jobs run as coroutines on one event loop.
//
// A job has a text id; adding a job with an existing id replaces it (a run under way
// finishes, but the replaced job is not run again). At most one run of a job is under
// way at a time. A run whose time passed while the loop was busy runs once as soon as
// the loop is free; missed repetitions are not piled up.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/clock.hpp"
#include "platform/event_loop.hpp"

namespace hotami {

class JobScheduler {
 public:
  using Body = std::function<Task<void>()>;

  explicit JobScheduler(asio::io_context& loop);
  ~JobScheduler();
  JobScheduler(const JobScheduler&) = delete;
  JobScheduler& operator=(const JobScheduler&) = delete;

  // First run one interval after start() (or after adding, when already running).
  void add_interval_job(const std::string& id, std::chrono::milliseconds interval, Body body);
  // One run at an absolute UTC time (now_utc() clock); the job is gone after its run.
  void add_date_job(const std::string& id, DateTime when, Body body);
  void remove_job(const std::string& id);

  void start();
  // Cancels every pending wait; runs under way are not waited for.
  void shutdown();
  bool running() const { return running_; }

  bool has_job(const std::string& id) const;
  std::optional<DateTime> next_run_time(const std::string& id) const;

 private:
  struct Job;
  void launch(const std::shared_ptr<Job>& job);
  Task<void> job_loop(std::shared_ptr<Job> job);

  asio::io_context& loop_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  bool running_ = false;
};

}  // namespace hotami
