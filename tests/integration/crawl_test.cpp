// Crawl passes against a local fake board and media host: records, files, failures,
// duplicate avoidance, pauses and the scheduled chain.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/config.hpp"
#include "app/crawler/service.hpp"
#include "app/db.hpp"
#include "app/jobs.hpp"
#include "app/media_ref.hpp"
#include "app/scheduler.hpp"
#include "fake_server.hpp"
#include "media_samples.hpp"
#include "platform/http_client.hpp"
#include "run_task.hpp"
#include "test_env.hpp"

namespace hotami {
namespace {

using testing::FakeReply;
using testing::FakeServer;
using testing::run_task;

// Host names the fake server answers for; SetUp points both at it through the HTTP client's
// connect-to list, so these addresses never leave the machine.
const std::string BOARD = "board.example.org";
const std::string MEDIA = "media.example.org";

// Builds one thread page of dl/dt/dd posts numbered from first. Each dt carries a number, a name
// and a date, from which the crawler takes res_no and post_datetime. For example, three bodies
// with first = 1 give posts 1, 2 and 3.
std::string thread_page(const std::string& title, const std::vector<std::string>& bodies, int first = 1) {
  std::string html = "<html><head><title>" + title + "</title></head><body>\n";
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    html += "<dl><dt>" + std::to_string(first + static_cast<int>(i)) + " ：名無し：2024/01/02 03:04:05</dt><dd>" +
            bodies[i] + "</dd></dl>\n";
  }
  return html + "</body></html>";
}

// All delays are zero so passes never really wait. max_file_size_mb: 1 sets the limit that the
// one-byte-over case in the failure test crosses.
const std::string BASE_CONFIG =
    "crawler:\n  request_timeout: 5\n  max_file_size_mb: 1\n  image_delay_min: 0\n  image_delay_max: 0\n"
    "  thread_delay_min: 0\n  thread_delay_max: 0\n  page_delay_min: 0\n  page_delay_max: 0\n"
    "  probe_delay_min: 0\n  probe_delay_max: 0\n";

class CrawlTest : public testing::AppDirTest {
 protected:
  void SetUp() override {
    AppDirTest::SetUp();
    write_config(BASE_CONFIG);
    // Both hosts are routed to the local fake server. TearDown clears the list so a later test
    // does not inherit the routing.
    http::test_set_connect_to({server_.connect_to_entry(BOARD), server_.connect_to_entry(MEDIA)});
    init_db();
  }
  void TearDown() override {
    http::test_set_connect_to({});
    AppDirTest::TearDown();
  }

  // t.id is read only after commit, where the store has assigned it.
  std::int64_t add_thread(const std::string& path, const std::string& board_type = "generic", bool fast = false) {
    auto db = SessionLocal();
    Thread t;
    t.url = "http://" + BOARD + path;
    t.board_type = board_type;
    t.fast_mode = fast;
    db->add(t);
    db->commit();
    return t.id;
  }

  CrawlResult pass() {
    auto db = SessionLocal();
    CrawlerService service(*db);
    // Replaces the real pauses: each pause only appends its kind to pauses_ and returns at once,
    // so tests can count "image" and "thread" pauses without waiting.
    service.pacing().test_sleeper = [this](std::string_view kind, double) -> Task<void> {
      pauses_.emplace_back(kind);
      co_return;
    };
    // run_task drives the coroutine to its end before returning the pass's result.
    return run_task(service.check_all_threads());
  }

  std::vector<ImageRecord> images(std::int64_t thread_id) {
    return SessionLocal()->images("WHERE thread_id = ? ORDER BY id", {thread_id});
  }

  std::string media(const std::string& name) { return "http://" + MEDIA + "/" + name; }

  FakeServer server_;
  std::vector<std::string> pauses_;
};

TEST_F(CrawlTest, GenericThreadFillsTheCollectionOnceAndMovesProgressForward) {
  const auto png = testing::make_picture(640, 480, ".png");
  const auto jpg = testing::make_picture(300, 200, ".jpg");
  server_.serve_on(MEDIA, "/a.png", FakeReply::bytes(png, "image/png"));
  server_.serve_on(MEDIA, "/b.jpg", FakeReply::bytes(jpg, "image/jpeg"));
  server_.serve_on(MEDIA, "/v.mp4", FakeReply::bytes(testing::make_mp4(), "video/mp4"));
  // Post 1 holds two media, post 2 a video and post 3 only text. That gives three records with
  // res_no 1, 1 and 2, three processed posts, and progress at 3.
  server_.serve_on(BOARD, "/t/1.html",
                   FakeReply::html(thread_page("テストスレ", {"二枚 " + media("a.png") + " と " + media("b.jpg"),
                                                             "動画 " + media("v.mp4"), "文字だけの投稿"})));
  const auto id = add_thread("/t/1.html");

  const auto result = pass();
  EXPECT_EQ(result.to_json(), (nlohmann::json{{"checked", 1}, {"new_images", 3}, {"errors", nlohmann::json::array()}}));
  const auto recs = images(id);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].image_url, media("a.png"));
  EXPECT_EQ(recs[1].image_url, media("b.jpg"));
  EXPECT_EQ(recs[2].image_url, media("v.mp4"));
  for (const auto& r : recs) {
    SCOPED_TRACE(r.image_url);
    EXPECT_EQ(r.save_status, SaveStatus::SAVED) << r.error_message.value_or("");
    EXPECT_EQ(r.status, ImageStatus::UNCONFIRMED);
    EXPECT_EQ(r.http_status, 200);
    EXPECT_TRUE(r.saved_at);
    ASSERT_TRUE(r.file_path);
    EXPECT_TRUE(media_exists(*r.file_path));
    ASSERT_TRUE(r.thumb_path);
    EXPECT_TRUE(std::filesystem::exists(*r.thumb_path));
    // The stored hash is a 16-character string.
    EXPECT_EQ(r.file_hash->size(), 16u);
    EXPECT_TRUE(r.post_datetime);
  }
  EXPECT_EQ(recs[0].res_no, 1);
  EXPECT_EQ(recs[2].res_no, 2);
  EXPECT_EQ(*recs[0].file_size, static_cast<std::int64_t>(png.size()));
  EXPECT_EQ(recs[2].content_type, "video/mp4");

  auto db = SessionLocal();
  // Every post is counted as processed, the text-only one included, so the count is 3 rather than
  // the number of media.
  EXPECT_EQ(db->scalar_int("SELECT COUNT(*) FROM processed_responses WHERE thread_id = ?", {id}), 3);
  auto thread = db->get_thread(id);
  EXPECT_EQ(thread->last_res_no, 3);
  EXPECT_EQ(thread->title, "テストスレ");
  ASSERT_TRUE(thread->last_checked_at);
  // Media pauses are taken before each download; a single thread takes no thread pause.
  EXPECT_EQ(std::count(pauses_.begin(), pauses_.end(), "image"), 3);
  EXPECT_EQ(std::count(pauses_.begin(), pauses_.end(), "thread"), 0);

  // A second pass finds nothing new, fetches no medium again, keeps the title.
  server_.serve_on(BOARD, "/t/1.html",
                   FakeReply::html(thread_page("別の題", {"二枚 " + media("a.png"), "動画", "文字だけの投稿"})));
  const auto again = pass();
  EXPECT_EQ(again.new_images, 0);
  // One GET of a.png across both passes, so the second pass requested no medium.
  EXPECT_EQ(server_.count("GET", "/a.png"), 1);
  EXPECT_EQ(SessionLocal()->get_thread(id)->title, "テストスレ");
  EXPECT_EQ(SessionLocal()->get_thread(id)->last_res_no, 3);
}

TEST_F(CrawlTest, EveryFailureEndsAsAFailedRecordAndThePassGoesOn) {
  struct Case {
    std::string url;
    FakeReply reply;
    std::string reason;
    std::optional<std::int64_t> http_status;
    bool requested;
  };
  // One byte over 1 MiB, just past the limit set by max_file_size_mb: 1.
  std::string too_large(1024 * 1024 + 1, 'x');
  const std::vector<Case> cases = {
      {media("missing.png"), FakeReply::status_only(404), "404 Not Found", 404, true},
      {media("forbidden.png"), FakeReply::status_only(403), "403 Forbidden", 403, true},
      {media("broken.png"), FakeReply::status_only(500), "HTTP 500", 500, true},
      {media("page.png"), FakeReply::html("<html>not an image</html>"), "Content-Type不一致", 200, true},
      {media("huge.png"), FakeReply::bytes(too_large, "image/png"), "サイズ上限超過", 200, true},
      {media("garbage.png"), FakeReply::bytes(std::string(5000, 'g'), "image/png"), "画像として読み込めない", 200, true},
      {media("thumb/small.jpg"), FakeReply::bytes("x", "image/jpeg"), "サムネイルURLのためスキップ", std::nullopt, false},
  };
  std::vector<std::string> bodies;
  for (const auto& c : cases) {
    if (c.url.rfind("http://" + MEDIA, 0) == 0) server_.serve_on(MEDIA, c.url.substr(7 + MEDIA.size()), c.reply);
    bodies.push_back("投稿 " + c.url);
  }
  server_.serve_on(BOARD, "/t/2.html", FakeReply::html(thread_page("失敗集", bodies)));
  const auto id = add_thread("/t/2.html");

  const auto result = pass();
  EXPECT_EQ(result.checked, 1);
  // Each failure still creates a record, so all seven count as new images.
  EXPECT_EQ(result.new_images, static_cast<long long>(cases.size()));
  const auto recs = images(id);
  ASSERT_EQ(recs.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].url);
    EXPECT_EQ(recs[i].save_status, SaveStatus::FAILED);
    EXPECT_EQ(recs[i].error_message, cases[i].reason);
    EXPECT_EQ(recs[i].http_status, cases[i].http_status);
    EXPECT_TRUE(recs[i].saved_at);
    EXPECT_FALSE(recs[i].file_path);
    // Only the thumbnail case has requested == false. Its URL is refused before any request, so
    // the server saw no GET for it.
    if (!cases[i].requested && cases[i].url.rfind("http://" + MEDIA, 0) == 0) {
      EXPECT_EQ(server_.count("GET", cases[i].url.substr(7 + MEDIA.size())), 0);
    }
  }
  // recs[3] got an HTML reply; its content type is stored as the server sent it even though the
  // download failed.
  EXPECT_EQ(recs[3].content_type, "text/html; charset=utf-8");
  // Progress moves past all seven posts although every download failed.
  EXPECT_EQ(SessionLocal()->get_thread(id)->last_res_no, static_cast<std::int64_t>(cases.size()));
}

TEST_F(CrawlTest, DownloaderRefusesNgDomainsAtOnceAndDirectModeTakesNoPause) {
  PacingContext pacing;
  int pauses = 0;
  pacing.test_sleeper = [&](std::string_view, double) -> Task<void> {
    ++pauses;
    co_return;
  };
  ImageDownloader downloader(pacing);
  ImageRecord ng;
  ng.image_url = "https://x.com/pic.jpg";
  // An NG domain fails before any request and before any pause, so the sleeper never ran.
  run_task(downloader.download_and_save(ng));
  EXPECT_EQ(ng.save_status, SaveStatus::FAILED);
  EXPECT_EQ(ng.error_message, "NGドメイン");
  EXPECT_TRUE(ng.saved_at);
  EXPECT_EQ(pauses, 0);

  // Direct mode: no pause; a type the server does not name is inferred from a media ending.
  server_.serve_on(MEDIA, "/clip.mp4", FakeReply::bytes(testing::make_mp4(), ""));
  ImageRecord direct;
  direct.thread_id = 1;
  direct.res_no = 1;
  direct.image_url = media("clip.mp4");
  run_task(downloader.download_and_save(direct, DownloadMode::DIRECT));
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(direct.save_status, SaveStatus::SAVED) << direct.error_message.value_or("");
  EXPECT_EQ(direct.content_type, "video/mp4");
  EXPECT_TRUE(direct.thumb_path);

  ImageRecord thumb;
  thumb.image_url = media("thumb/clip.mp4");
  // The thumbnail rule holds in direct mode too.
  run_task(downloader.download_and_save(thumb, DownloadMode::DIRECT));
  EXPECT_EQ(thumb.error_message, "サムネイルURLのためスキップ");
}

TEST_F(CrawlTest, KnownMediaAreNotFetchedAgainForTheSameThreadOnly) {
  server_.serve_on(MEDIA, "/a.png", FakeReply::bytes(testing::make_picture(50, 50, ".png"), "image/png"));
  server_.serve_on(BOARD, "/t/3.html", FakeReply::html(thread_page("x", {"再掲 " + media("a.png")})));
  server_.serve_on(BOARD, "/t/4.html", FakeReply::html(thread_page("y", {"別スレ " + media("a.png")})));
  const auto first = add_thread("/t/3.html");
  {
    auto db = SessionLocal();
    ImageRecord deleted;
    deleted.thread_id = first;
    deleted.res_url = "x";
    deleted.image_url = media("a.png");
    deleted.status = ImageStatus::DELETED;
    deleted.save_status = SaveStatus::SAVED;
    db->add(deleted);
    db->commit();
  }
  // This thread is added after the deleted record, so the known-URL check must keep records of
  // different threads apart.
  const auto second = add_thread("/t/4.html");
  const auto result = pass();
  // The first thread already has a.png as a deleted record, so it fetches nothing. The second
  // thread fetches it once, hence one record and one GET.
  EXPECT_EQ(result.new_images, 1);
  EXPECT_EQ(images(first).size(), 1u);
  ASSERT_EQ(images(second).size(), 1u);
  EXPECT_EQ(images(second)[0].save_status, SaveStatus::SAVED);
  EXPECT_EQ(server_.count("GET", "/a.png"), 1);

  // The already-saved rule, case by case, against one thread's records.
  auto db = SessionLocal();
  {
    ImageRecord r;
    r.thread_id = first;
    r.res_url = "x";
    r.image_url = "https://cdn.5chan.jp/file/plane/Ab_12.jpg";
    db->add(r);
    ImageRecord l;
    l.thread_id = first;
    l.res_url = "x";
    l.image_url = "https://legmemory.net/bbs/photo/img/123_456.jpg";
    db->add(l);
    db->commit();
  }
  CrawlerService service(*db);
  const std::string thread_url = "http://" + BOARD + "/t/3.html";
  struct Case {
    std::string url;
    bool saved;
  };
  // Expected answers for the first thread. The disp URL with id Ab_12 matches the stored file
  // Ab_12.jpg, and the smartthumb form ab_12.jpg also matches it despite the letter case. Zz_99
  // does not match. On the legmemory side, img2 and img with the same number 123_456 match, while
  // 123_457 does not.
  const Case cases[] = {
      {media("a.png"), true},
      {"https://img.5chan.jp/disp/Ab_12", true},
      {"https://cdn2.5chan.jp/file/smartthumb/ab_12.jpg", true},
      {"https://img.5chan.jp/disp/Zz_99", false},
      {"https://legmemory.net/bbs/photo/img2/123_456.jpg", true},
      {"https://legmemory.net/bbs/photo/img2/123_457.jpg", false},
      {media("other.png"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(service.url_already_saved(first, c.url, thread_url), c.saved) << c.url;
  // The same URL is not saved for the second thread, because the rule looks only at the given
  // thread's records.
  EXPECT_FALSE(service.url_already_saved(second, "https://img.5chan.jp/disp/Ab_12", thread_url));
}

TEST_F(CrawlTest, FailedThreadIsRecordedAndPausesFollowEveryThreadButBetweenFastLegmemory) {
  server_.serve_on(BOARD, "/ok/1.html", FakeReply::html(thread_page("ok", {"なし"})));
  server_.serve_on(BOARD, "/gone.html", FakeReply::status_only(404));
  add_thread("/ok/1.html");
  const auto failing = add_thread("/gone.html");
  server_.serve_on(BOARD, "/ok/2.html", FakeReply::html(thread_page("ok2", {"なし"})));
  add_thread("/ok/2.html");
  const auto result = pass();
  // Only the two threads that loaded count as checked; the 404 thread appears in errors instead.
  EXPECT_EQ(result.checked, 2);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0].thread_id, failing);
  EXPECT_NE(result.errors[0].error.find("gone.html"), std::string::npos) << result.errors[0].error;
  // Three threads give two thread pauses, one between each pair, whether a thread failed or not.
  EXPECT_EQ(pauses_, (std::vector<std::string>{"thread", "thread"}));
  // A failed thread keeps no check time.
  EXPECT_FALSE(SessionLocal()->get_thread(failing)->last_checked_at);

  // Fast legmemory threads follow each other without a pause (failures included).
  {
    auto db = SessionLocal();
    // Ids up to failing are the first two threads; both become fast legmemory. No pause falls
    // between them, but one still precedes the generic third thread, hence a single "thread".
    db->execute("UPDATE threads SET board_type = 'legmemory', fast_mode = 1 WHERE id <= ?", {failing});
    db->commit();
  }
  pauses_.clear();
  pass();
  EXPECT_EQ(pauses_, (std::vector<std::string>{"thread"}));
}

TEST_F(CrawlTest, SchedulerChainsPassesAndSkipsWhileTheLockIsHeld) {
  write_config(BASE_CONFIG + "  check_interval_min: 1\n  check_interval_max: 1\n");
  server_.serve_on(BOARD, "/t/chain.html", FakeReply::html(thread_page("chain", {"なし"})));
  add_thread("/t/chain.html");
  // restart clears the io_context's stopped state so it can run again after an earlier run ended.
  auto& loop = event_loop();
  loop.restart();
  start_scheduler();
  EXPECT_TRUE(scheduler().has_job("crawler_next"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Runs the loop one handler at a time, for at most 100 ms each, until the chained passes have
  // fetched the page twice or 15 s pass.
  while (server_.count("GET", "/t/chain.html") < 2 && std::chrono::steady_clock::now() < deadline)
    loop.run_one_for(std::chrono::milliseconds(100));
  EXPECT_GE(server_.count("GET", "/t/chain.html"), 2);
  while (crawl_lock().locked()) loop.run_one_for(std::chrono::milliseconds(50));

  // A pass that finds the lock taken skips its work, and the next one is still planned.
  {
    CrawlLockGuard held;
    const int before = server_.count("GET", "/t/chain.html");
    // With the lock held, the wrapper skips its work: the page count does not move, yet the next
    // job stays planned.
    run_task(crawler_wrapper());
    EXPECT_EQ(server_.count("GET", "/t/chain.html"), before);
    EXPECT_TRUE(scheduler().has_job("crawler_next"));
  }
  EXPECT_EQ(get_status().last_message, "自動監視チェック中 完了");
  stop_scheduler();
  // Stopping the scheduler removes the planned job.
  EXPECT_FALSE(scheduler().has_job("crawler_next"));
}

}  // namespace
}  // namespace hotami
