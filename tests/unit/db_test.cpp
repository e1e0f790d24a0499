/*
 * Tests the SQLite store. init_db builds or migrates the schema. SessionLocal hands out sessions
 * whose add, update and execute stay pending until commit. commit_with_retry waits out locks. Each
 * DbTest gets its own app directory, and table_info reads through a separate sqlite::Connection,
 * so it sees only committed state. Lock tests hold a write lock on a second connection, shorten
 * the busy timeout and swap in a sleeper that records each wait.
 */
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "app/db.hpp"
#include "app/paths.hpp"
#include "platform/sqlite.hpp"
#include "test_env.hpp"

namespace hotami {
namespace {

class DbTest : public testing::AppDirTest {};

std::vector<std::pair<std::string, std::string>> table_info(const char* table) {
  sqlite::Connection c(paths().db_path, 1000);
  std::vector<std::pair<std::string, std::string>> cols;
  for (const auto& row : c.query(std::string("PRAGMA table_info(") + table + ")")) cols.emplace_back(row.text(1), row.text(2));
  return cols;
}

TEST_F(DbTest, SchemaMatchesTheStoredLayout) {
  init_db();
  using Cols = std::vector<std::pair<std::string, std::string>>;
  // Declared types are compared as text, so even a changed length such as VARCHAR(11) counts as a
  // different layout.
  EXPECT_EQ(table_info("threads"),
            (Cols{{"id", "INTEGER"}, {"url", "VARCHAR(2048)"}, {"title", "VARCHAR(512)"}, {"board_type", "VARCHAR(32)"},
                  {"last_res_no", "INTEGER"}, {"full_scan_done", "BOOLEAN"}, {"enabled", "BOOLEAN"},
                  {"fast_mode", "BOOLEAN"}, {"last_checked_at", "DATETIME"}, {"created_at", "DATETIME"}}));
  EXPECT_EQ(table_info("processed_responses"),
            (Cols{{"id", "INTEGER"}, {"thread_id", "INTEGER"}, {"res_no", "INTEGER"}, {"processed_at", "DATETIME"}}));
  EXPECT_EQ(table_info("images"),
            (Cols{{"id", "INTEGER"},          {"thread_id", "INTEGER"},       {"res_no", "INTEGER"},
                  {"res_url", "VARCHAR(2048)"}, {"post_body", "TEXT"},          {"post_datetime", "DATETIME"},
                  {"image_url", "VARCHAR(2048)"}, {"discovered_at", "DATETIME"}, {"saved_at", "DATETIME"},
                  {"file_path", "VARCHAR(1024)"}, {"thumb_path", "VARCHAR(1024)"}, {"file_size", "INTEGER"},
                  {"content_type", "VARCHAR(128)"}, {"file_hash", "VARCHAR(64)"}, {"status", "VARCHAR(11)"},
                  {"save_status", "VARCHAR(7)"}, {"error_message", "TEXT"},     {"http_status", "INTEGER"},
                  {"is_rare", "BOOLEAN"},         {"source_checked_at", "DATETIME"}, {"deleted_at", "DATETIME"}}));
  EXPECT_EQ(table_info("bookmarks"),
            (Cols{{"id", "INTEGER"}, {"url", "VARCHAR(2048)"}, {"title", "VARCHAR(512)"}, {"note", "TEXT"},
                  {"created_at", "DATETIME"}, {"video_url", "VARCHAR(2048)"}, {"video_file_path", "VARCHAR(1024)"},
                  {"video_file_size", "INTEGER"}, {"video_content_type", "VARCHAR(128)"},
                  {"video_downloaded_at", "DATETIME"}, {"video_error", "TEXT"}}));
  sqlite::Connection c(paths().db_path, 1000);
  // Write-ahead logging lets readers keep reading while a writer commits, which the
  // pending-changes test below relies on.
  EXPECT_EQ(c.query("PRAGMA journal_mode")[0].text(0), "wal");
  auto sql = c.query("SELECT sql FROM sqlite_master WHERE name = 'processed_responses'")[0].text(0);
  EXPECT_NE(sql.find("CONSTRAINT uq_thread_res UNIQUE (thread_id, res_no)"), std::string::npos);
  // A second init_db must add nothing: threads still has its 10 columns.
  init_db();  // a second run changes nothing and does not fail
  EXPECT_EQ(table_info("threads").size(), 10u);
}

TEST_F(DbTest, OlderDatabaseGainsColumnsAndLegmemoryThreadsRunFast) {
  std::filesystem::create_directories(paths().data_dir);
  {
    sqlite::Connection c(paths().db_path, 1000);
    // Builds tables without the newer columns: threads lacks full_scan_done and fast_mode, and
    // images lacks is_rare, source_checked_at and deleted_at.
    c.exec(
        "CREATE TABLE threads (id INTEGER NOT NULL, url VARCHAR(2048) NOT NULL, title VARCHAR(512), board_type "
        "VARCHAR(32) NOT NULL, last_res_no INTEGER NOT NULL, enabled BOOLEAN NOT NULL, last_checked_at DATETIME, "
        "created_at DATETIME NOT NULL, PRIMARY KEY (id), UNIQUE (url));"
        "CREATE TABLE images (id INTEGER NOT NULL, thread_id INTEGER NOT NULL, res_no INTEGER NOT NULL, res_url "
        "VARCHAR(2048) NOT NULL, post_body TEXT, post_datetime DATETIME, image_url VARCHAR(2048) NOT NULL, "
        "discovered_at DATETIME NOT NULL, saved_at DATETIME, file_path VARCHAR(1024), thumb_path VARCHAR(1024), "
        "file_size INTEGER, content_type VARCHAR(128), file_hash VARCHAR(64), status VARCHAR(11) NOT NULL, "
        "save_status VARCHAR(7) NOT NULL, error_message TEXT, http_status INTEGER, PRIMARY KEY (id), FOREIGN "
        "KEY(thread_id) REFERENCES threads (id));"
        "INSERT INTO threads VALUES (1, 'http://a/1', NULL, 'legmemory', 5, 1, NULL, '2024-01-01 00:00:00.000000');"
        "INSERT INTO threads VALUES (2, 'http://a/2', NULL, 'generic', 5, 1, NULL, '2024-01-01 00:00:00.000000');"
        "INSERT INTO images VALUES (1, 1, 3, 'u', NULL, NULL, 'http://x/a.jpg', '2024-01-01 00:00:00.000000', NULL, "
        "NULL, NULL, NULL, NULL, NULL, 'UNCONFIRMED', 'SAVED', NULL, 200);");
  }
  // init_db must add the missing columns. fast_mode comes out true only for the thread whose
  // board_type is 'legmemory', and every other new flag is false. deleted_at lands last in images,
  // so added columns go at the end.
  init_db();
  auto db = SessionLocal();
  auto threads = db->threads();
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_TRUE(threads[0].fast_mode);
  EXPECT_FALSE(threads[1].fast_mode);
  EXPECT_FALSE(threads[0].full_scan_done);
  EXPECT_FALSE(threads[1].full_scan_done);
  auto image = db->get_image(1);
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->is_rare);
  EXPECT_FALSE(image->deleted_at);
  auto cols = table_info("images");
  EXPECT_EQ(cols.back().first, "deleted_at");
}

TEST_F(DbTest, StoredFormsAndConstraints) {
  init_db();
  auto db = SessionLocal();
  Thread t;
  t.url = "https://example.com/t/1";
  t.created_at = make_datetime(2025, 3, 4, 5, 6, 7);
  db->add(t);
  ImageRecord img;
  // Commit writes the new id back into t, so the image below can refer to the thread.
  db->commit();
  ASSERT_GT(t.id, 0);
  img.thread_id = t.id;
  img.res_url = t.url + "#1";
  img.image_url = "https://example.com/a.jpg";
  img.status = ImageStatus::FAVORITE;
  db->add(img);
  db->commit();
  // Enums are stored by name, save_status starts as PENDING and is_rare as 0. discovered_at is
  // filled in although img never set it. Datetimes are stored as 26-character text with six
  // fractional digits, as the created_at check shows.
  auto row = db->query_one("SELECT status, save_status, is_rare, discovered_at FROM images WHERE id = ?", {img.id});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text(0), "FAVORITE");
  EXPECT_EQ(row->text(1), "PENDING");
  EXPECT_EQ(row->integer(2), 0);
  EXPECT_EQ(row->text(3).size(), 26u);
  EXPECT_EQ(db->query_one("SELECT created_at FROM threads")->text(0), "2025-03-04 05:06:07.000000");

  // A status text that is not an enum name makes reading the row throw DatabaseError rather than
  // yield some status.
  db->execute("UPDATE images SET status = 'お気に入り' WHERE id = ?", {img.id});
  db->commit();
  EXPECT_THROW(db->get_image(img.id), sqlite::DatabaseError);

  // A repeated thread_id and res_no break uq_thread_res, and a repeated url breaks the threads
  // UNIQUE(url). Each failing commit throws IntegrityError, and the rollback drops the failed rows
  // before the next step.
  ProcessedResponse p1{0, t.id, 7}, p2{0, t.id, 7};
  db->add(p1);
  db->commit();
  db->add(p2);
  EXPECT_THROW(db->commit(), IntegrityError);
  db->rollback();
  Thread dup;
  dup.url = t.url;
  db->add(dup);
  EXPECT_THROW(db->commit(), IntegrityError);
  db->rollback();

  // Deleting a thread through the store takes its children with it.
  db->remove_thread(t.id);
  db->commit();
  EXPECT_EQ(db->scalar_int("SELECT COUNT(*) FROM images"), 0);
  EXPECT_EQ(db->scalar_int("SELECT COUNT(*) FROM processed_responses"), 0);
}

TEST_F(DbTest, PendingChangesAreInvisibleUntilCommit) {
  init_db();
  auto writer = SessionLocal();
  auto reader = SessionLocal();
  Thread t;
  t.url = "https://example.com/t/2";
  writer->add(t);
  // The writer's own count still reads 0, so add only queues the row until commit.
  EXPECT_EQ(writer->scalar_int("SELECT COUNT(*) FROM threads"), 0);
  writer->commit();
  EXPECT_EQ(reader->scalar_int("SELECT COUNT(*) FROM threads"), 1);
  t.title = "changed";
  writer->update(t);
  // rollback drops the queued update, so the following commit writes nothing and title stays unset
  // for the reader.
  writer->rollback();
  writer->commit();
  EXPECT_FALSE(reader->get_thread(t.id)->title);
}

TEST_F(DbTest, CommitWithRetryRidesOutARealLockThenStoresEverything) {
  init_db();
  // A 1 ms busy timeout makes each attempt fail quickly against holder's open write transaction.
  test_set_busy_timeout_ms(1);
  sqlite::Connection holder(paths().db_path, 1);
  holder.exec("BEGIN IMMEDIATE");
  std::vector<double> waits;
  test_set_retry_sleeper([&](double s) {
    waits.push_back(s);
    // The third wait releases the lock, so the fourth attempt succeeds. The waits grow by 0.25
    // each time: 0.25, 0.5, 0.75.
    if (waits.size() == 3) holder.exec("COMMIT");
  });
  auto db = SessionLocal();
  Thread t;
  t.url = "https://example.com/locked";
  db->add(t);
  commit_with_retry(*db);
  EXPECT_EQ(waits, (std::vector<double>{0.25, 0.5, 0.75}));
  EXPECT_EQ(SessionLocal()->scalar_int("SELECT COUNT(*) FROM threads WHERE url = ?", {t.url}), 1);
  EXPECT_GT(t.id, 0);
}

TEST_F(DbTest, CommitWithRetryGivesUpAfterLastAttemptAndDropsChanges) {
  init_db();
  test_set_busy_timeout_ms(1);
  sqlite::Connection holder(paths().db_path, 1);
  holder.exec("BEGIN IMMEDIATE");
  int waits = 0;
  test_set_retry_sleeper([&](double) { ++waits; });
  auto db = SessionLocal();
  Thread t;
  t.url = "https://example.com/locked2";
  db->add(t);
  // Three attempts spaced by 0.25 give only two waits, since none follows the last attempt. After
  // the final failure, the pending changes are dropped.
  EXPECT_THROW(commit_with_retry(*db, 3, 0.25), OperationalError);
  EXPECT_EQ(waits, 2);
  EXPECT_FALSE(db->has_pending());
  holder.exec("ROLLBACK");
}

TEST_F(DbTest, OpeningWaitsOutALockHeldByAnotherConnection) {
  init_db();
  auto holder = std::make_unique<sqlite::Connection>(paths().db_path, 1);
  // In exclusive locking mode SQLite keeps the lock after COMMIT until the connection closes. So
  // the thread both commits and resets holder after 200 ms, and the second open must wait that
  // out, not fail.
  holder->exec("PRAGMA locking_mode=EXCLUSIVE");
  holder->exec("BEGIN EXCLUSIVE");
  holder->exec("UPDATE threads SET title = title");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder->exec("COMMIT");
    holder.reset();
  });
  std::unique_ptr<sqlite::Connection> opened;
  EXPECT_NO_THROW(opened = std::make_unique<sqlite::Connection>(paths().db_path, 5000));
  release.join();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->query("PRAGMA journal_mode").at(0).text(0), "wal");
}

TEST_F(DbTest, IntegrityErrorIsRaisedAtOnceWithoutRetry) {
  init_db();
  int waits = 0;
  test_set_retry_sleeper([&](double) { ++waits; });
  auto db = SessionLocal();
  Thread a, b;
  a.url = b.url = "https://example.com/same";
  db->add(a);
  db->add(b);
  // A constraint failure is not a lock, so commit_with_retry throws at once with no wait. Unlike
  // the lock case, it leaves the changes pending.
  EXPECT_THROW(commit_with_retry(*db), IntegrityError);
  EXPECT_EQ(waits, 0);
  EXPECT_TRUE(db->has_pending());
}

}  // namespace
}  // namespace hotami
