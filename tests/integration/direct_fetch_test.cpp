// The direct fetch of one media URL against a local fake media host: the validation
// table, the rules for URLs already known, and the route's redirect to the home page.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/db.hpp"
#include "app/direct_fetch.hpp"
#include "app/jobs.hpp"
#include "app/media_ref.hpp"
#include "extras_fixtures.hpp"
#include "fake_server.hpp"
#include "run_task.hpp"
#include "web_client.hpp"

namespace hotami {
namespace {

using testing::FakeReply;
using testing::FakeServer;
namespace msg = direct_fetch_messages;

// A crawled thread with one record of the given URL and states.
ImageRecord crawled_record(Session& db, const std::string& url, ImageStatus status, SaveStatus save) {
  // The static counter gives each call a new thread URL. It keeps counting across tests in the
  // process, so URLs never repeat within one run.
  Thread thread;
  static int threads_made = 0;
  thread.url = "http://board.example/thread/" + std::to_string(++threads_made);
  db.add(thread);
  db.commit();
  ImageRecord record;
  record.thread_id = thread.id;
  record.res_no = 7;
  record.res_url = thread.url;
  record.image_url = url;
  record.status = status;
  record.save_status = save;
  // Failed records get an error message and deleted ones a deleted_at, as records left by a crawl
  // would have.
  if (save == SaveStatus::FAILED) record.error_message = "HTTP 500";
  if (status == ImageStatus::DELETED) record.deleted_at = now_utc();
  db.add(record);
  db.commit();
  // The returned copy carries the ids assigned at commit, which tests compare against later.
  return record;
}

class DirectFetchTest : public testing::AppDirTest {
 protected:
  void SetUp() override {
    AppDirTest::SetUp();
    init_db();
    db_ = SessionLocal();
  }

  // Runs fetch_direct_media to completion on the fixture's session.
  DirectFetchResult fetch(const std::string& url) { return testing::run_task(fetch_direct_media(*db_, url)); }

  std::unique_ptr<Session> db_;
  FakeServer site_;
};

TEST_F(DirectFetchTest, RefusalsInOrderWithoutAnyRequest) {
  struct Case {
    std::string url;
    std::string_view message;
  };
  const Case cases[] = {
      {"", msg::EMPTY},
      {" \t\n ", msg::EMPTY},
      {"HTTP://example.com/a.jpg", msg::BAD_SCHEME},
      {"ftp://example.com/a.jpg", msg::BAD_SCHEME},
      {"example.com/a.jpg", msg::BAD_SCHEME},
      {"https://x.com/media/a.jpg", msg::NOT_ALLOWED},  // NG domain
      {"http://example.com/page.html", msg::NOT_ALLOWED},  // allowed-URL test comes first
      {"http://example.com/setup.exe", msg::NOT_ALLOWED},
      {"http://example.com/gallery/12345", msg::NO_MEDIA_ENDING},
      {"https://i.imgur.com/abcdef", msg::NO_MEDIA_ENDING},
      {"http://example.com/a.jpg.txt", msg::NO_MEDIA_ENDING},
  };
  for (const auto& c : cases) {
    auto result = fetch(c.url);
    EXPECT_EQ(result.message, c.message) << c.url;
    EXPECT_FALSE(result.record) << c.url;
  }
  // Refusals create neither a record nor the pseudo thread.
  EXPECT_EQ(db_->scalar_int("SELECT COUNT(*) FROM images"), 0);
  EXPECT_EQ(db_->scalar_int("SELECT COUNT(*) FROM threads"), 0);
}

TEST_F(DirectFetchTest, ImportsGoIntoThePseudoThreadNumberedInOrder) {
  site_.serve("/a.png", FakeReply::bytes(testing::sample_png(), "image/png"));
  // The media ending is read before the query string, so ".jpg?size=large" is accepted; the
  // reply's PNG type does not make it fail.
  site_.serve("/b.jpg?size=large", FakeReply::bytes(testing::sample_png(), "image/png"));
  site_.serve("/c.mp4", FakeReply::bytes(testing::sample_mp4(), "text/plain"));

  auto first = fetch("  " + site_.url("/a.png") + "\t");
  auto second = fetch(site_.url("/b.jpg?size=large"));
  auto third = fetch(site_.url("/c.mp4"));
  EXPECT_EQ(first.message, msg::SAVED);
  EXPECT_EQ(second.message, msg::SAVED);
  EXPECT_EQ(third.message, msg::SAVED);

  auto threads = db_->threads();
  // All three imports share one pseudo thread, made on the first import and stored disabled.
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0].url, DIRECT_THREAD_URL);
  EXPECT_EQ(threads[0].title, "単体取得");
  EXPECT_EQ(threads[0].board_type, "direct");
  EXPECT_FALSE(threads[0].enabled);

  auto images = db_->images("ORDER BY id");
  ASSERT_EQ(images.size(), 3u);
  for (std::size_t i = 0; i < images.size(); ++i) {
    EXPECT_EQ(images[i].thread_id, threads[0].id);
    // res_no follows import order within the pseudo thread: 1, 2, 3.
    EXPECT_EQ(images[i].res_no, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(images[i].status, ImageStatus::FAVORITE);
    EXPECT_EQ(images[i].save_status, SaveStatus::SAVED);
    // There is no post, so res_url repeats the media URL and post_body stays empty.
    EXPECT_EQ(images[i].res_url, images[i].image_url);
    EXPECT_FALSE(images[i].post_body);
    EXPECT_TRUE(media_exists(images[i].file_path));
  }
  EXPECT_EQ(images[0].image_url, site_.url("/a.png"));  // stored trimmed
  EXPECT_TRUE(images[0].thumb_path && std::filesystem::exists(*images[0].thumb_path));
  // A media type outside the list is replaced by the one of the URL's ending.
  EXPECT_EQ(images[2].content_type, "video/mp4");
  EXPECT_EQ(first.record->id, images[0].id);
}

TEST_F(DirectFetchTest, KnownUrlsFollowTheirRecordsState) {
  site_.serve("/saved.png", FakeReply::bytes(testing::sample_png(), "image/png"));
  site_.serve("/legend.png", FakeReply::bytes(testing::sample_png(), "image/png"));
  site_.serve("/deleted.png", FakeReply::bytes(testing::sample_png(), "image/png"));
  site_.serve("/pending.png", FakeReply::bytes(testing::sample_png(), "image/png"));
  site_.serve("/failed.png", FakeReply::bytes(testing::sample_png(), "image/png"));
  // Each record gets its own crawled thread.
  auto saved = crawled_record(*db_, site_.url("/saved.png"), ImageStatus::CONFIRMED, SaveStatus::SAVED);
  auto legend = crawled_record(*db_, site_.url("/legend.png"), ImageStatus::LEGENDARY, SaveStatus::SAVED);
  auto deleted = crawled_record(*db_, site_.url("/deleted.png"), ImageStatus::DELETED, SaveStatus::SAVED);
  auto pending = crawled_record(*db_, site_.url("/pending.png"), ImageStatus::UNCONFIRMED, SaveStatus::PENDING);
  auto failed = crawled_record(*db_, site_.url("/failed.png"), ImageStatus::HIDDEN, SaveStatus::FAILED);

  auto r = fetch(site_.url("/saved.png"));
  EXPECT_EQ(r.message, msg::ALREADY_SAVED);
  ASSERT_TRUE(r.record);
  EXPECT_EQ(r.record->id, saved.id);
  // A known saved record is answered with its id and raised to FAVORITE in place.
  EXPECT_EQ(db_->get_image(saved.id)->status, ImageStatus::FAVORITE);

  EXPECT_EQ(fetch(site_.url("/legend.png")).message, msg::ALREADY_SAVED);
  EXPECT_EQ(db_->get_image(legend.id)->status, ImageStatus::LEGENDARY);  // not lowered

  r = fetch(site_.url("/deleted.png"));
  EXPECT_EQ(r.message, msg::DELETED_BEFORE);
  // A deleted record is not returned and stays deleted; no new record is made.
  EXPECT_FALSE(r.record);
  EXPECT_EQ(db_->get_image(deleted.id)->status, ImageStatus::DELETED);

  r = fetch(site_.url("/pending.png"));
  EXPECT_EQ(r.message, msg::IN_PROGRESS);
  ASSERT_TRUE(r.record);
  EXPECT_EQ(db_->get_image(pending.id)->save_status, SaveStatus::PENDING);

  // None of the four known URLs caused a request.
  EXPECT_EQ(site_.total_requests(), 0);

  // A failed record is retried in place, in its own thread.
  r = fetch(site_.url("/failed.png"));
  EXPECT_EQ(r.message, msg::SAVED);
  auto retried = db_->get_image(failed.id);
  EXPECT_EQ(retried->thread_id, failed.thread_id);
  EXPECT_EQ(retried->save_status, SaveStatus::SAVED);
  EXPECT_EQ(retried->status, ImageStatus::FAVORITE);
  EXPECT_EQ(retried->error_message, std::nullopt);
  EXPECT_EQ(site_.total_requests(), 1);
  EXPECT_EQ(db_->scalar_int("SELECT COUNT(*) FROM images"), 5);
}

TEST_F(DirectFetchTest, FailedDownloadsStayAndAreRetriedNextTime) {
  site_.serve("/thumb/a.jpg", FakeReply::bytes(testing::sample_png(), "image/png"));
  site_.serve("/later.png", FakeReply::status_only(404));

  // A thumbnail URL fails without a request but still leaves a FAILED record with res_no 1. That
  // is why the next import gets res_no 2.
  auto r = fetch(site_.url("/thumb/a.jpg"));
  EXPECT_EQ(r.message, "サムネイルURLのためスキップ");
  ASSERT_TRUE(r.record);
  EXPECT_EQ(r.record->save_status, SaveStatus::FAILED);
  EXPECT_EQ(site_.total_requests(), 0);

  EXPECT_EQ(fetch(site_.url("/later.png")).message, "404 Not Found");
  auto failed = db_->images("WHERE image_url = ?", {site_.url("/later.png")});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].save_status, SaveStatus::FAILED);
  EXPECT_EQ(failed[0].res_no, 2);

  // serve replaces the earlier 404 reply for the same path.
  site_.serve("/later.png", FakeReply::bytes(testing::sample_png(), "image/png"));
  r = fetch(site_.url("/later.png"));
  EXPECT_EQ(r.message, msg::SAVED);
  // The retry reuses the failed record's id, so the count stays at 2.
  EXPECT_EQ(r.record->id, failed[0].id);
  EXPECT_EQ(db_->scalar_int("SELECT COUNT(*) FROM images"), 2);
}

TEST_F(DirectFetchTest, BytesThatAreNoMediumFailWithTheirReason) {
  // HTML bytes under an image type fail as unreadable, not as a type mismatch.
  site_.serve("/fake.jpg", FakeReply::bytes("<html>login required</html>", "image/jpeg"));
  auto r = fetch(site_.url("/fake.jpg"));
  EXPECT_EQ(r.message, "画像として読み込めない");
  EXPECT_EQ(r.record->save_status, SaveStatus::FAILED);
}

class FetchUrlRouteTest : public testing::WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    start_server();
    client_.emplace(port_);
    // Logging in first keeps the route from redirecting to /login, as the anonymous test shows.
    client_->login();
  }

  testing::ClientResponse post(const std::string& url) { return client_->post_form("/fetch-url", {{"url", url}}); }

  FakeServer site_;
  std::optional<testing::WebClient> client_;
};

TEST_F(FetchUrlRouteTest, RedirectsWithTheOutcome) {
  site_.serve("/pic.png", FakeReply::bytes(testing::sample_png(), "image/png"));

  auto first = post(site_.url("/pic.png"));
  EXPECT_EQ(first.status, 303);
  auto id = SessionLocal()->images().at(0).id;
  // Location carries the new record's id and the URL-encoded success message.
  EXPECT_EQ(first.header("Location"), "/?fetch_ok=" + std::to_string(id) +
                                          "&fetch_msg=%E3%81%8A%E6%B0%97%E3%81%AB%E5%85%A5%E3%82%8A%E3%81%AB%E4%BF%9D"
                                          "%E5%AD%98%E3%81%97%E3%81%BE%E3%81%97%E3%81%9F");
  EXPECT_EQ(get_status().last_message, "URLから取得中... 完了");

  auto second = post(site_.url("/pic.png"));
  EXPECT_EQ(second.header("Location"), "/?fetch_ok=" + std::to_string(id) +
                                           "&fetch_msg=%E6%97%A2%E3%81%AB%E4%BF%9D%E5%AD%98%E6%B8%88%E3%81%BF%E3%81%A7"
                                           "%E3%81%99%EF%BC%88%E3%81%8A%E6%B0%97%E3%81%AB%E5%85%A5%E3%82%8A%EF%BC%89");
  // The second post is answered from the stored record; the medium was fetched only once.
  EXPECT_EQ(site_.count("GET", "/pic.png"), 1);

  // Slashes and spaces are encoded too.
  auto refused = post("HTTP://example.com/a.jpg");
  EXPECT_EQ(refused.status, 303);
  EXPECT_EQ(refused.header("Location"),
            "/?fetch_error=http%3A%2F%2F%20%E3%81%BE%E3%81%9F%E3%81%AF%20https%3A%2F%2F%20%E3%81%A7%E5%A7%8B%E3%81%BE%E3"
            "%82%8BURL%E3%82%92%E6%8C%87%E5%AE%9A%E3%81%97%E3%81%A6%E3%81%8F%E3%81%A0%E3%81%95%E3%81%84");

  // The home page's banner shows what the redirect carries.
  auto home = client_->get(second.header("Location"));
  EXPECT_EQ(home.status, 200);
  EXPECT_NE(home.body.find("既に保存済みです（お気に入り）"), std::string::npos);
  auto error_home = client_->get(refused.header("Location"));
  EXPECT_NE(error_home.body.find("http:// または https:// で始まるURLを指定してください"), std::string::npos);
}

TEST_F(FetchUrlRouteTest, FailuresAndRefusalsComeBackAsErrors) {
  site_.serve("/thumb/x.jpg", FakeReply::bytes(testing::sample_png(), "image/png"));
  auto thumb = post(site_.url("/thumb/x.jpg"));
  EXPECT_EQ(thumb.header("Location"), "/?fetch_error=" + http::url_encode("サムネイルURLのためスキップ"));

  auto empty = post("   ");
  EXPECT_EQ(empty.status, 303);
  EXPECT_EQ(empty.header("Location"), "/?fetch_error=" + http::url_encode("URLを入力してください"));
  // A post with no url field at all gets 422 instead of a redirect, unlike the blank field above.
  EXPECT_EQ(client_->request("POST", "/fetch-url", {{"Content-Type", "application/x-www-form-urlencoded"}}, "").status,
            422);
}

TEST_F(FetchUrlRouteTest, AFailureThatEscapesIsLoggedAndShown) {
  auto db = SessionLocal();
  // With the images table gone the fetch cannot complete. The route still redirects with a
  // non-empty error, logs the failure and leaves the status not busy.
  db->execute("DROP TABLE images");
  db->commit();
  auto r = post(site_.url("/pic.png"));
  EXPECT_EQ(r.status, 303);
  EXPECT_TRUE(r.header("Location").starts_with("/?fetch_error=")) << r.header("Location");
  EXPECT_GT(r.header("Location").size(), std::string("/?fetch_error=").size());
  EXPECT_NE(log_text().find("Direct fetch failed"), std::string::npos);
  EXPECT_FALSE(get_status().busy);
}

TEST_F(FetchUrlRouteTest, WithoutLoginNothingIsFetched) {
  site_.serve("/pic.png", FakeReply::bytes(testing::sample_png(), "image/png"));
  testing::WebClient anonymous(port_);
  auto r = anonymous.post_form("/fetch-url", {{"url", site_.url("/pic.png")}});
  EXPECT_EQ(r.status, 303);
  // Without a session the route sends the client to /login and fetches nothing.
  EXPECT_EQ(r.header("Location"), "/login");
  EXPECT_EQ(site_.total_requests(), 0);
  EXPECT_EQ(SessionLocal()->scalar_int("SELECT COUNT(*) FROM images"), 0);
}

}  // namespace
}  // namespace hotami
