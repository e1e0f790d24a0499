/*
 * Checks how the crawler's pauses are paced: `detail::_delay_seconds` draws a length from a kind's
 * configured min/max range, and `human_pause` passes that kind and length to the `PacingContext`'s
 * `test_sleeper`, or really waits, unless fast mode is on. `PauseLog` replaces the sleeper with
 * one that only records the pairs. The tests set bounds through the `AppDirTest` helpers
 * `write_config` and `config()`, and then check several behaviours. Edits apply at the next draw,
 * and bad bounds throw `ConfigError`. `fast_mode_scope` nests and restores itself on exit, and
 * fast mode held by one context does not reach a second context running at the same time.
 */
#include "app/crawler/pacing.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "app/config.hpp"
#include "app/logging.hpp"
#include "run_task.hpp"
#include "test_env.hpp"

namespace hotami {
namespace {

using testing::run_task;

// Records each requested pause instead of waiting.
struct PauseLog {
  // One (kind, seconds) pair per pause, in call order. The kind is the one `human_pause` reports,
  // so a misspelt kind shows up as "image".
  std::vector<std::pair<std::string, double>> pauses;
  void attach(PacingContext& pacing) {
    // The lambda captures `this`, so the `PauseLog` must outlive every pause run through this
    // context. It returns without suspending, so `run_task` ends without any timer.
    pacing.test_sleeper = [this](std::string_view kind, double seconds) -> Task<void> {
      pauses.emplace_back(std::string(kind), seconds);
      co_return;
    };
  }
};

class PacingTest : public testing::AppDirTest {};

TEST_F(PacingTest, DrawsWithinTheConfiguredRangeOfEachKind) {
  // Each kind gets a different shape of range: equal, swapped, narrow, and negative bounds.
  write_config(
      "crawler:\n"
      "  image_delay_min: 3.0\n  image_delay_max: 3.0\n"
      "  thread_delay_min: 5.0\n  thread_delay_max: 2.0\n"
      "  page_delay_min: 0.5\n  page_delay_max: 0.75\n"
      "  probe_delay_min: -1.0\n  probe_delay_max: -1.0\n");
  struct Case {
    std::string kind;
    double lower;
    double upper;
  };
  const std::vector<Case> cases = {
      {"image", 3.0, 3.0},   // equal bounds give exactly that length
      {"thread", 2.0, 5.0},  // swapped bounds are put in order
      {"page", 0.5, 0.75},
      {"probe", -1.0, -1.0},
      {"imgae", 3.0, 3.0},  // an unknown kind uses the image range
      {"", 3.0, 3.0},
  };
  for (const auto& c : cases) {
    // Both extremes start far outside any configured range, so the first draw replaces both of
    // them.
    double least = 1e9;
    double most = -1e9;
    for (int i = 0; i < 200; ++i) {
      double d = detail::_delay_seconds(c.kind);
      least = std::min(least, d);
      most = std::max(most, d);
    }
    EXPECT_GE(least, c.lower) << c.kind;
    EXPECT_LE(most, c.upper) << c.kind;
    // Only ranges wider than 1.0 are checked for spread. Thread (2.0 to 5.0, width 3.0) qualifies,
    // and page (width 0.25) does not.
    if (c.upper - c.lower > 1.0) {
      EXPECT_GT(most - least, 0.5) << c.kind << ": lengths should spread over the range";
    }
  }
}

TEST_F(PacingTest, MissingKeysOrSectionFallBackToBuiltInRanges) {
  // With both probe keys gone, probe falls back to its built-in range of 0.8 to 2.0 seconds.
  config()["crawler"].erase("probe_delay_min");
  config()["crawler"].erase("probe_delay_max");
  for (int i = 0; i < 100; ++i) {
    double d = detail::_delay_seconds("probe");
    EXPECT_GE(d, 0.8);
    EXPECT_LE(d, 2.0);
  }
  // With the whole section gone, page falls back to its built-in range of 1.5 to 4.0 seconds.
  config().erase("crawler");
  for (int i = 0; i < 100; ++i) {
    double d = detail::_delay_seconds("page");
    EXPECT_GE(d, 1.5);
    EXPECT_LE(d, 4.0);
  }
}

TEST_F(PacingTest, LiveConfigurationChangesApplyToTheNextPause) {
  config()["crawler"]["page_delay_min"] = 1.25;
  config()["crawler"]["page_delay_max"] = 1.25;
  // Equal bounds make the draw exact, so the new value can be compared with `EXPECT_DOUBLE_EQ`
  // right after the edit.
  EXPECT_DOUBLE_EQ(detail::_delay_seconds("page"), 1.25);
  config()["crawler"]["page_delay_min"] = "0.5";  // a hand-edited text that reads as a number
  config()["crawler"]["page_delay_max"] = 0.5;
  EXPECT_DOUBLE_EQ(detail::_delay_seconds("page"), 0.5);
}

TEST_F(PacingTest, UnreadableBoundFailsThePause) {
  config()["crawler"]["image_delay_min"] = "soon";
  PacingContext pacing;
  PauseLog log;
  log.attach(pacing);
  // `ConfigError` is raised before the sleeper is reached, which is why the log stays empty.
  EXPECT_THROW(run_task(human_pause(pacing, "image")), ConfigError);
  EXPECT_TRUE(log.pauses.empty());
  // A null bound is refused the same way as unreadable text.
  config()["crawler"]["image_delay_min"] = nullptr;
  EXPECT_THROW(run_task(human_pause(pacing, "image")), ConfigError);
}

TEST_F(PacingTest, PauseReportsKindAndLengthToTheSleeper) {
  write_config("crawler:\n  probe_delay_min: 1.5\n  probe_delay_max: 1.5\n  image_delay_min: 2.5\n  image_delay_max: 2.5\n");
  PacingContext pacing;
  PauseLog log;
  log.attach(pacing);
  run_task(human_pause(pacing, "probe"));
  // A misspelt kind and the default kind both use the image range, 2.5, and are reported as
  // "image".
  run_task(human_pause(pacing, "misspelt"));
  run_task(human_pause(pacing));
  ASSERT_EQ(log.pauses.size(), 3u);
  EXPECT_EQ(log.pauses[0], (std::pair<std::string, double>{"probe", 1.5}));
  EXPECT_EQ(log.pauses[1], (std::pair<std::string, double>{"image", 2.5}));
  EXPECT_EQ(log.pauses[2], (std::pair<std::string, double>{"image", 2.5}));
}

TEST_F(PacingTest, FastModeScopesNestAndRestoreOnEveryExit) {
  PacingContext pacing;
  PauseLog log;
  log.attach(pacing);
  // Clears the log and runs one page pause. The result is 1 when the sleeper was called and 0 when
  // fast mode skipped it.
  auto pause_count = [&] {
    log.pauses.clear();
    run_task(human_pause(pacing, "page"));
    return log.pauses.size();
  };
  EXPECT_FALSE(is_fast_mode(pacing));
  EXPECT_EQ(pause_count(), 1u);
  {
    auto fast = fast_mode_scope(pacing, true);
    EXPECT_TRUE(is_fast_mode(pacing));
    EXPECT_EQ(pause_count(), 0u);
    {
      // An inner scope with false overrides the outer true. Leaving the inner scope brings the
      // outer fast mode back, as the following 0 shows.
      auto slow = fast_mode_scope(pacing, false);
      EXPECT_EQ(pause_count(), 1u);
    }
    EXPECT_EQ(pause_count(), 0u);
  }
  EXPECT_EQ(pause_count(), 1u);

  // The exception unwinds the scope, and the scope's destructor alone must restore normal mode.
  try {
    auto fast = fast_mode_scope(pacing, true);
    throw std::runtime_error("thread check failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(is_fast_mode(pacing));
}

TEST_F(PacingTest, DebugLineNamesKindAndLengthAndFastModeWritesNone) {
  write_config("crawler:\n  page_delay_min: 3.0\n  page_delay_max: 3.0\n");
  auto log = get_logger("app.crawler.pacing");
  // A ring buffer of up to 10 lines. The pattern "%v" keeps only the message text.
  auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10);
  lines->set_pattern("%v");
  auto old_level = log->level();
  log->set_level(spdlog::level::debug);
  // The sink is appended here and popped and the level restored afterwards, so the shared logger
  // is left as it was for other tests.
  log->sinks().push_back(lines);
  PacingContext pacing;
  PauseLog pauses;
  pauses.attach(pacing);
  run_task(human_pause(pacing, "page"));
  {
    auto fast = fast_mode_scope(pacing, true);
    run_task(human_pause(pacing, "page"));
  }
  log->sinks().pop_back();
  log->set_level(old_level);
  // A single line is expected, because the fast-mode pause writes nothing. The 3.0 shows the
  // length printed with one decimal.
  EXPECT_EQ(lines->last_formatted(), (std::vector<std::string>{"Human pause (page): 3.0s\n"}));
}

TEST_F(PacingTest, FastModeOfOneTaskDoesNotReachAnotherRunningMeanwhile) {
  // A real 0.05 s wait makes each scan pause suspend, which gives the crawl task turns in between.
  write_config("crawler:\n  page_delay_min: 0.05\n  page_delay_max: 0.05\n");
  // Two tasks interleave on the loop; only the first runs in fast mode.
  PacingContext crawl;
  PacingContext scan;
  int crawl_waits = 0;
  int scan_waits = 0;
  // Builds a sleeper that counts into the given counter and then really sleeps. The counter is
  // captured by reference, so the ints must live until `run_task` returns.
  auto counting = [](int& counter) {
    return [&counter](std::string_view, double seconds) -> Task<void> {
      ++counter;
      co_await sleep_for(std::chrono::duration<double>(seconds));
    };
  };
  crawl.test_sleeper = counting(crawl_waits);
  scan.test_sleeper = counting(scan_waits);
  auto crawl_task = [&]() -> Task<void> {
    // The scope is held across every co_await. The 0.08 s sleep keeps crawl in fast mode while
    // scan's two 0.05 s pauses run.
    auto fast = fast_mode_scope(crawl, true);
    for (int i = 0; i < 3; ++i) co_await human_pause(crawl, "page");
    co_await sleep_for(std::chrono::duration<double>(0.08));
  };
  auto scan_task = [&]() -> Task<void> {
    for (int i = 0; i < 2; ++i) co_await human_pause(scan, "page");
  };
  run_task([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    bool first_done = false;
    // `co_spawn` runs the crawl task alongside this one. The completion handler sets `first_done`
    // whether the task finished or threw.
    asio::co_spawn(ex, crawl_task(), [&](std::exception_ptr) { first_done = true; });
    // After scan finishes, the loop polls every 10 ms until crawl is done, so crawl's scope has
    // been destroyed before the checks.
    co_await scan_task();
    while (!first_done) co_await sleep_for(std::chrono::duration<double>(0.01));
  }());
  // Crawl's pauses were skipped and scan's both reached its sleeper, which shows the two contexts'
  // fast-mode flags are separate.
  EXPECT_EQ(crawl_waits, 0);
  EXPECT_EQ(scan_waits, 2);
  EXPECT_FALSE(is_fast_mode(crawl));
}

TEST_F(PacingTest, RealWaitSuspendsForTheDrawnLength) {
  // No `test_sleeper` is set here, so `human_pause` really suspends.
  write_config("crawler:\n  page_delay_min: 0.05\n  page_delay_max: 0.05\n  image_delay_min: -2\n  image_delay_max: -1\n");
  PacingContext pacing;
  auto start = std::chrono::steady_clock::now();
  run_task(human_pause(pacing, "page"));
  // 45 ms rather than 50 ms leaves room for timer granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  start = std::chrono::steady_clock::now();
  run_task(human_pause(pacing, "image"));  // a negative length only yields a turn
  // The image range of -2 to -1 gives a negative length, which must end well under 200 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace hotami
