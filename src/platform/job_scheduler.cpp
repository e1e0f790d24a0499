/*
 * Each job is a shared Job record, held by jobs_ and, once launched, by its own job_loop
 * coroutine. That loop sleeps on the job's timer until next_run, then runs the body, then advances
 * next_run for a repeating job. remove_job and shutdown stop a job by setting cancelled and
 * cancelling its timer. Because the coroutine keeps its own reference, a run under way finishes
 * even after the map has dropped the job.
 */
#include "platform/job_scheduler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/logging.hpp"

namespace hotami {

struct JobScheduler::Job {
  std::string id;
  Body body;
  bool repeating = false;
  std::chrono::milliseconds interval{0};
  DateTime next_run{};
  bool cancelled = false;
  // Set by launch so that start and the add functions cannot spawn a second loop for the same Job.
  bool launched = false;
  std::unique_ptr<asio::steady_timer> timer;
};

JobScheduler::JobScheduler(asio::io_context& loop) : loop_(loop) {}

JobScheduler::~JobScheduler() { shutdown(); }

void JobScheduler::add_interval_job(const std::string& id, std::chrono::milliseconds interval, Body body) {
  remove_job(id);
  auto job = std::make_shared<Job>();
  job->id = id;
  job->body = std::move(body);
  job->repeating = true;
  job->interval = interval;
  job->next_run = now_utc() + std::chrono::duration_cast<std::chrono::microseconds>(interval);
  jobs_[id] = job;
  if (running_) launch(job);
}

void JobScheduler::add_date_job(const std::string& id, DateTime when, Body body) {
  remove_job(id);
  auto job = std::make_shared<Job>();
  job->id = id;
  job->body = std::move(body);
  job->next_run = when;
  jobs_[id] = job;
  if (running_) launch(job);
}

void JobScheduler::remove_job(const std::string& id) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  it->second->cancelled = true;
  if (it->second->timer) it->second->timer->cancel();
  jobs_.erase(it);
}

void JobScheduler::start() {
  if (running_) return;
  running_ = true;
  for (auto& [id, job] : jobs_) {
    // Intervals count from start(), not from adding. Date jobs keep their time, and one already
    // past runs at once.
    if (job->repeating) job->next_run = now_utc() + std::chrono::duration_cast<std::chrono::microseconds>(job->interval);
    launch(job);
  }
}

void JobScheduler::shutdown() {
  if (!running_) return;
  running_ = false;
  for (auto& [id, job] : jobs_) {
    job->cancelled = true;
    if (job->timer) job->timer->cancel();
  }
  // Coroutines still hold their Jobs, so clearing the map does not destroy a record that a loop is
  // using.
  jobs_.clear();
}

bool JobScheduler::has_job(const std::string& id) const { return jobs_.count(id) > 0; }

std::optional<DateTime> JobScheduler::next_run_time(const std::string& id) const {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second->next_run;
}

void JobScheduler::launch(const std::shared_ptr<Job>& job) {
  if (job->launched) return;
  job->launched = true;
  job->timer = std::make_unique<asio::steady_timer>(loop_);
  // Body exceptions are caught inside job_loop; this handler only logs one that escapes the loop
  // itself.
  asio::co_spawn(loop_, job_loop(job), [id = job->id](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (...) {
      log_exception(*get_logger("app.scheduler"), "Job \"" + id + "\" raised an exception");
    }
  });
}

Task<void> JobScheduler::job_loop(std::shared_ptr<Job> job) {
  while (!job->cancelled) {
    const auto wait = job->next_run - now_utc();
    if (wait.count() > 0) {
      job->timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
      boost::system::error_code ec;
      // redirect_error turns a cancelled timer into an error code rather than an exception, so the
      // cancelled check below decides what follows.
      co_await job->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (job->cancelled) co_return;
      // The clock may have been adjusted meanwhile; wait again if the time is not yet there.
      if (job->next_run > now_utc()) continue;
    }
    if (!job->repeating) {
      auto it = jobs_.find(job->id);
      // A one-shot job leaves the map before its body runs. The identity check leaves alone a
      // replacement added under the same id.
      if (it != jobs_.end() && it->second == job) jobs_.erase(it);
    }
    try {
      co_await job->body();
    } catch (...) {
      log_exception(*get_logger("app.scheduler"), "Job \"" + job->id + "\" raised an exception");
    }
    if (!job->repeating) co_return;
    // Next time on the job's own rhythm; repetitions missed while busy collapse into one.
    const auto step = std::chrono::duration_cast<std::chrono::microseconds>(job->interval);
    job->next_run += step;
    const auto now = now_utc();
    // Example with a 10 s interval: due at 0 s, the body ends at 35 s. next_run becomes 10 s, and
    // behind = 25/10 = 2 moves it to 30 s. The job then runs once right away, and next at 40 s. A
    // zero step skips this to avoid dividing by zero.
    if (job->next_run < now && step.count() > 0) {
      const auto behind = (now - job->next_run) / step;
      job->next_run += step * behind;
    }
  }
}

}  // namespace hotami
