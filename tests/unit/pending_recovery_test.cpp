// Records a dead process left PENDING become failed downloads at the next start; every
// other record stays as it was.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "app/db.hpp"
#include "app/logging.hpp"
#include "app/paths.hpp"
#include "app/pending_recovery.hpp"
#include "test_env.hpp"

namespace hotami {
namespace {

// Each test gets a fresh database holding one `Thread`, and every stored record points at it.
class PendingRecoveryTest : public testing::AppDirTest {
 protected:
  void SetUp() override {
    AppDirTest::SetUp();
    init_db();
    auto db = SessionLocal();
    Thread t;
    t.url = "https://example.com/thread";
    db->add(t);
    db->commit();
    thread_id_ = t.id;
  }
  void TearDown() override {
    // Tests lower the busy timeout to 1 ms, so it is put back to 60000 before the base teardown.
    test_set_busy_timeout_ms(60000);
    AppDirTest::TearDown();
  }

  // Inserts one record with the next `res_no` (1, 2, 3…) and URLs built from it. Only SAVED
  // records get a file path and a size of 1234.
  std::int64_t store(SaveStatus save, std::optional<std::string> error = std::nullopt) {
    ImageRecord r;
    r.thread_id = thread_id_;
    r.res_no = ++res_no_;
    r.res_url = "https://example.com/thread#" + std::to_string(res_no_);
    r.image_url = "https://example.com/" + std::to_string(res_no_) + ".jpg";
    r.save_status = save;
    r.error_message = std::move(error);
    if (save == SaveStatus::SAVED) {
      r.file_path = (dir_ / "media" / (std::to_string(res_no_) + ".jpg")).string();
      r.file_size = 1234;
    }
    auto db = SessionLocal();
    db->add(r);
    db->commit();
    return r.id;
  }

  std::int64_t thread_id_ = 0;
  std::int64_t res_no_ = 0;
};

TEST_F(PendingRecoveryTest, OnlyPendingRecordsBecomeFailedWithTheInterruptionReason) {
  const auto saved = store(SaveStatus::SAVED);
  const auto failed = store(SaveStatus::FAILED, "HTTP 404");
  const auto pending_a = store(SaveStatus::PENDING);
  const auto pending_b = store(SaveStatus::PENDING);
  // A snapshot taken before recovery, used later to show the SAVED record's file fields are
  // untouched.
  const auto saved_before = SessionLocal()->get_image(saved);

  auto log = get_logger("app.pending_recovery");
  auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10);
  // "%l %v" prints the level name and then the message, so the expected line starts with
  // "warning".
  lines->set_pattern("%l %v");
  log->sinks().push_back(lines);
  const int first = recover_interrupted_downloads();
  // The second run finds nothing left PENDING, returns 0, and adds no log line.
  const int second = recover_interrupted_downloads();
  log->sinks().pop_back();

  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(lines->last_formatted(), (std::vector<std::string>{"warning Marked 2 interrupted downloads as failed\n"}));

  auto db = SessionLocal();
  struct Expect {
    std::int64_t id;
    SaveStatus save;
    std::optional<std::string> error;
  };
  const Expect cases[] = {
      {saved, SaveStatus::SAVED, std::nullopt},
      {failed, SaveStatus::FAILED, "HTTP 404"},
      {pending_a, SaveStatus::FAILED, std::string(INTERRUPTED_DOWNLOAD_MESSAGE)},
      {pending_b, SaveStatus::FAILED, std::string(INTERRUPTED_DOWNLOAD_MESSAGE)},
  };
  for (const auto& c : cases) {
    const auto r = db->get_image(c.id);
    ASSERT_TRUE(r) << c.id;
    EXPECT_EQ(r->save_status, c.save) << c.id;
    EXPECT_EQ(r->error_message, c.error) << c.id;
  }
  const auto saved_after = db->get_image(saved);
  EXPECT_EQ(saved_after->file_path, saved_before->file_path);
  EXPECT_EQ(saved_after->file_size, saved_before->file_size);
  // A raw SQL count, with the status stored as the text 'PENDING'.
  EXPECT_EQ(db->scalar_int("SELECT COUNT(*) FROM images WHERE save_status = 'PENDING'"), 0);
}

TEST_F(PendingRecoveryTest, RidesOutAStoreLockedByAnotherWriter) {
  const auto pending = store(SaveStatus::PENDING);
  // A 1 ms busy timeout makes the locked write fail almost at once, which sends recovery into its
  // retry path.
  test_set_busy_timeout_ms(1);
  // A second connection with BEGIN IMMEDIATE takes the write lock ahead of recovery.
  sqlite::Connection holder(paths().db_path, 1);
  holder.exec("BEGIN IMMEDIATE");
  int waits = 0;
  // The retry sleeper replaces the wait. It commits the holder on the second wait, so recovery
  // succeeds after exactly two retries.
  test_set_retry_sleeper([&](double) {
    if (++waits == 2) holder.exec("COMMIT");
  });

  EXPECT_EQ(recover_interrupted_downloads(), 1);
  EXPECT_EQ(waits, 2);
  EXPECT_EQ(SessionLocal()->get_image(pending)->save_status, SaveStatus::FAILED);
}

TEST_F(PendingRecoveryTest, AStoreThatStaysLockedFailsLoudlyAndKeepsTheRecordPending) {
  const auto pending = store(SaveStatus::PENDING);
  test_set_busy_timeout_ms(1);
  sqlite::Connection holder(paths().db_path, 1);
  holder.exec("BEGIN IMMEDIATE");
  // A sleeper that does nothing means the lock is never released, so the retries run out and
  // `OperationalError` escapes.
  test_set_retry_sleeper([](double) {});

  EXPECT_THROW(recover_interrupted_downloads(), OperationalError);
  // The holder is rolled back before the read, and the record is still PENDING because recovery's
  // write never committed.
  holder.exec("ROLLBACK");
  EXPECT_EQ(SessionLocal()->get_image(pending)->save_status, SaveStatus::PENDING);
}

}  // namespace
}  // namespace hotami
