/*
 * Drives the job board through start, finish, the stale timeout and scoped jobs, with the clock
 * pinned by the fixture. It also checks that the crawl lock is tried without waiting.
 */
#include <gtest/gtest.h>

#include "app/clock.hpp"
#include "app/jobs.hpp"
#include "test_env.hpp"

namespace hotami {
namespace {

class JobsTest : public testing::AppDirTest {
 protected:
  DateTime now_ = make_datetime(2026, 1, 2, 3, 4, 5);
  void SetUp() override {
    AppDirTest::SetUp();
    // The lambda reads now_ on every call, so advancing now_ in a test moves the clock the board
    // sees.
    test_set_clock([this] { return now_; });
  }
};

TEST_F(JobsTest, StartAndFinishMessages) {
  struct Case {
    const char* finish_with;
    const char* expected_last;
  };
  // An empty finish message keeps the start message as last_message, and started_at survives the
  // finish.
  for (const auto& c : {Case{"", "A"}, Case{"B", "B"}}) {
    // The board is shared state; resetting it keeps the second case from seeing the first.
    test_reset_job_board();
    start_job("A");
    auto running = get_status();
    EXPECT_TRUE(running.busy);
    EXPECT_EQ(running.message, "A");
    EXPECT_EQ(running.started_at, "2026-01-02T03:04:05");
    finish_job(c.finish_with);
    auto s = get_status();
    EXPECT_FALSE(s.busy);
    EXPECT_EQ(s.message, "");
    EXPECT_EQ(s.last_message, c.expected_last);
    EXPECT_EQ(s.started_at, "2026-01-02T03:04:05");
    EXPECT_EQ(s.last_finished_at, "2026-01-02T03:04:05");
  }
}

TEST_F(JobsTest, FinishWithoutJobAndFreshBoard) {
  auto fresh = get_status().to_json();
  EXPECT_EQ(fresh, (nlohmann::json{{"busy", false}, {"message", ""}, {"started_at", nullptr}, {"last_message", ""},
                                   {"last_finished_at", nullptr}}));
  // An offset of 1500 microseconds makes last_finished_at carry a six-digit fraction; a whole
  // second prints none.
  now_ += std::chrono::microseconds(1500);
  finish_job("X");
  auto s = get_status();
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.last_message, "X");
  EXPECT_EQ(s.last_finished_at, "2026-01-02T03:04:05.001500");
}

// A job is still busy one second before STALE_JOB_SECONDS. Exactly at the limit, get_status
// reports it ended and carries the timeout message.
TEST_F(JobsTest, StaleRuleAtTheLimit) {
  start_job("long");
  now_ += std::chrono::seconds(STALE_JOB_SECONDS - 1);
  EXPECT_TRUE(get_status().busy);
  now_ += std::chrono::seconds(1);
  auto s = get_status();
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.last_message, "処理がタイムアウトしたため中断しました");
}

// The scope finishes while unwinding from the throw and appends a fixed suffix to its start
// message; force_finish_job then replaces last_message.
TEST_F(JobsTest, ScopeFinishesWithCompletionMessageEvenOnFailure) {
  try {
    JobScope scope("スレッド再スキャン中...");
    EXPECT_TRUE(get_status().busy);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto s = get_status();
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.last_message, "スレッド再スキャン中... 完了");
  force_finish_job("ユーザーが処理表示を閉じました");
  EXPECT_EQ(get_status().last_message, "ユーザーが処理表示を閉じました");
}

// A second guard fails instead of blocking, even on the same thread, and the lock is free once
// both guards are gone.
TEST(CrawlLockTest, TestAndTakeWithoutWaiting) {
  {
    CrawlLockGuard first;
    ASSERT_TRUE(first.owned());
    CrawlLockGuard second;
    EXPECT_FALSE(second.owned());
    EXPECT_TRUE(crawl_lock().locked());
  }
  EXPECT_FALSE(crawl_lock().locked());
}

}  // namespace
}  // namespace hotami
