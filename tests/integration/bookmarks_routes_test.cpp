// Bookmarks against a local fake site: page detection, video downloads and their failures,
// and the five routes on the real server.
#include <gtest/gtest.h>

#include "app/bookmarks.hpp"
#include "app/config.hpp"
#include "app/db.hpp"
#include "app/media.hpp"
#include "app/paths.hpp"
#include "extras_fixtures.hpp"
#include "fake_server.hpp"
#include "run_task.hpp"
#include "web_client.hpp"

namespace hotami {
namespace {

using testing::FakeReply;
using testing::FakeServer;

// Each test has its own app directory with an initialised database. site_ is a local fake site
// that stands in for the bookmarked pages.
class BookmarkFunctionsTest : public testing::AppDirTest {
 protected:
  void SetUp() override {
    AppDirTest::SetUp();
    init_db();
  }

  // A stored bookmark whose video lies at `video_path` on the fake site.
  Bookmark stored(const std::string& video_path) {
    Bookmark b;
    b.url = site_.url("/page.html");
    b.video_url = site_.url(video_path);
    auto db = SessionLocal();
    db->add(b);
    db->commit();
    return b;
  }

  // download_bookmark_video updates the bookmark it is given; the updated copy is returned so the
  // tests can read the result fields.
  Bookmark download(Bookmark b) {
    testing::run_task(download_bookmark_video(b));
    return b;
  }

  FakeServer site_;
};

TEST_F(BookmarkFunctionsTest, PageInfoTitleAndVideoAgainstThePageUrlAsEntered) {
  // The page is reached through a redirect; its relative link still resolves against the
  // address that was entered.
  site_.serve("/entered/start", FakeReply::redirect("/elsewhere/deep/page.html"));
  site_.serve("/elsewhere/deep/page.html",
              FakeReply::html("<html><head><title>\n  動画ページ \n</title></head>"
                              "<body><video><source src=\"clip.mp4\"></video></body></html>"));
  auto info = testing::run_task(fetch_bookmark_info(site_.url("/entered/start")));
  EXPECT_EQ(info.title, "動画ページ");
  EXPECT_EQ(info.video_url, site_.url("/entered/clip.mp4"));
  auto seen = site_.requests();
  ASSERT_FALSE(seen.empty());
  // The first request sends the user agent set in the crawler config.
  EXPECT_EQ(seen.front().header("User-Agent"), config_string("crawler.user_agent"));
}

TEST_F(BookmarkFunctionsTest, PageInfoTitles) {
  site_.serve("/none", FakeReply::html("<p>no title here <a href=x.mov>v</a>"));
  site_.serve("/empty", FakeReply::html("<title></title>"));
  // The charset named in the Content-Type header is used to decode the title.
  FakeReply sjis = FakeReply::bytes("<title>\x93\xae\x89\xe6</title>", "text/html; charset=Shift_JIS");
  site_.serve("/sjis", sjis);

  // A page with no title element gives nullopt, while an empty title element gives "". A plain
  // link to a .mov file serves as the video URL.
  auto none = testing::run_task(fetch_bookmark_info(site_.url("/none")));
  EXPECT_EQ(none.title, std::nullopt);
  EXPECT_EQ(none.video_url, site_.url("/x.mov"));
  EXPECT_EQ(testing::run_task(fetch_bookmark_info(site_.url("/empty"))).title, "");
  EXPECT_EQ(testing::run_task(fetch_bookmark_info(site_.url("/sjis"))).title, "動画");
}

TEST_F(BookmarkFunctionsTest, PageInfoRaisesForAFailedFetch) {
  site_.serve("/gone", FakeReply::status_only(404));
  EXPECT_ANY_THROW(testing::run_task(fetch_bookmark_info(site_.url("/gone"))));
  // free_port gives a port with nothing listening on it, so the connection fails and the call
  // throws, just as a 404 does.
  EXPECT_ANY_THROW(testing::run_task(fetch_bookmark_info("http://127.0.0.1:" + std::to_string(testing::free_port()) + "/")));
}

TEST_F(BookmarkFunctionsTest, DownloadsTheVideoWithRefererIntoTheBookmarkDirectory) {
  const auto& video = testing::sample_mp4();
  site_.serve("/v/clip", FakeReply::bytes(video, "video/mp4"));
  auto b = download(stored("/v/clip"));

  EXPECT_EQ(b.video_error, std::nullopt);
  // The file is named <id>_<hash>.<extension> inside bookmark_dir. The request sends the page URL
  // as its Referer.
  const auto expected = bookmark_dir() / (std::to_string(b.id) + "_" + compute_hash(video) + ".mp4");
  EXPECT_EQ(b.video_file_path, expected.string());
  EXPECT_EQ(testing::read_file(expected), video);
  EXPECT_EQ(b.video_file_size, static_cast<std::int64_t>(video.size()));
  EXPECT_EQ(b.video_content_type, "video/mp4");
  EXPECT_TRUE(b.video_downloaded_at);
  auto seen = site_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Referer"), b.url);
  EXPECT_EQ(seen[0].header("User-Agent"), config_string("crawler.user_agent"));

  // The same content again: the same name, replaced.
  auto again = download(b);
  EXPECT_EQ(again.video_file_path, expected.string());
  EXPECT_EQ(again.video_error, std::nullopt);
}

TEST_F(BookmarkFunctionsTest, FailuresAreRecordedAsTexts) {
  // A limit of 1 MB is 1048576 bytes. A body of exactly that size passes, and one byte more fails.
  config()["crawler"]["max_file_size_mb"] = 1;
  const std::size_t limit = 1024 * 1024;
  FakeReply no_type;
  no_type.body = "<html>not a video</html>";
  no_type.headers.clear();
  FakeReply slow = FakeReply::bytes(testing::mp4_signature_bytes(64), "video/mp4");
  slow.delay = std::chrono::milliseconds(1500);
  FakeReply html_but_video = FakeReply::bytes(testing::mp4_signature_bytes(64), "text/html");

  site_.serve("/partial.mp4", FakeReply::bytes(testing::mp4_signature_bytes(100), "video/mp4", 206));
  site_.serve("/missing.mp4", FakeReply::status_only(404));
  site_.serve("/at-limit.mp4", FakeReply::bytes(testing::mp4_signature_bytes(limit), "video/mp4"));
  site_.serve("/over-limit.mp4", FakeReply::bytes(testing::mp4_signature_bytes(limit + 1), "video/mp4"));
  site_.serve("/no-type", no_type);
  site_.serve("/picture", FakeReply::bytes(testing::sample_png(), "image/png"));
  site_.serve("/html-type.mp4", html_but_video);
  site_.serve("/slow.mp4", slow);

  struct Case {
    const char* path;
    std::optional<std::string> error;
  };
  // A 206 answer counts as a failure. An HTML body with no type cannot be read as video. A picture
  // passes. A text/html header on MP4 bytes still passes, because the content is judged by its
  // bytes.
  const Case cases[] = {
      {"/partial.mp4", "HTTP 206"},
      {"/missing.mp4", "HTTP 404"},
      {"/at-limit.mp4", std::nullopt},
      {"/over-limit.mp4", "サイズ上限超過"},
      {"/no-type", "動画として読み込めない"},
      {"/picture", std::nullopt},          // pictures pass as well
      {"/html-type.mp4", std::nullopt},    // the bytes decide
  };
  for (const auto& c : cases) {
    auto b = download(stored(c.path));
    EXPECT_EQ(b.video_error, c.error) << c.path;
    EXPECT_EQ(b.video_file_path.has_value(), !c.error) << c.path;
  }

  // A 0.3 s timeout against a 1.5 s delay gives the timeout message.
  config()["crawler"]["request_timeout"] = 0.3;
  EXPECT_EQ(download(stored("/slow.mp4")).video_error, "タイムアウト");

  Bookmark refused = stored("/x.mp4");
  refused.video_url = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/x.mp4";
  auto b = download(refused);
  ASSERT_TRUE(b.video_error);
  EXPECT_FALSE(b.video_error->empty());
  // A connection error is stored as a non-empty text; the check allows at most 2000 bytes.
  EXPECT_LE(b.video_error->size(), 500u * 4);

  Bookmark without;
  // A bookmark with no video_url fails before any request is made.
  EXPECT_EQ(download(without).video_error, "動画URLが見つかりません");
}

TEST_F(BookmarkFunctionsTest, AFailedDownloadKeepsTheEarlierVideo) {
  site_.serve("/v.mp4", FakeReply::bytes(testing::mp4_signature_bytes(300), "video/mp4"));
  auto b = download(stored("/v.mp4"));
  ASSERT_TRUE(b.video_file_path);
  const auto path = *b.video_file_path;
  const auto at = b.video_downloaded_at;

  // A failed download sets the error but keeps the earlier path, time and size.
  site_.serve("/v.mp4", FakeReply::status_only(500));
  b = download(b);
  EXPECT_EQ(b.video_error, "HTTP 500");
  EXPECT_EQ(b.video_file_path, path);
  EXPECT_EQ(b.video_downloaded_at, at);
  EXPECT_EQ(b.video_file_size, 300);

  // A later success clears the error and points at the new content.
  site_.serve("/v.mp4", FakeReply::bytes(testing::mp4_signature_bytes(400), "video/quicktime"));
  b = download(b);
  EXPECT_EQ(b.video_error, std::nullopt);
  EXPECT_NE(b.video_file_path, path);
  EXPECT_TRUE(b.video_file_path->ends_with(".mov"));
  EXPECT_TRUE(std::filesystem::exists(path));  // the earlier file stays, unreferenced
}

class BookmarkRoutesTest : public testing::WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    start_server();
  }

  // All bookmarks, read directly from the store in id order.
  std::vector<Bookmark> all() { return SessionLocal()->bookmarks("ORDER BY id"); }

  FakeServer site_;
};

TEST_F(BookmarkRoutesTest, EveryRouteNeedsALogin) {
  testing::WebClient anonymous(port_);
  // Each route, GET or POST, sends an anonymous client to /login. The fake site is never contacted
  // and nothing is stored.
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/bookmarks"},
           {"POST", "/bookmarks/add"},
           {"POST", "/bookmarks/1/delete"},
           {"POST", "/bookmarks/1/download-video"},
           {"GET", "/bookmarks/1/video"}}) {
    auto r = method == "GET" ? anonymous.get(target) : anonymous.post_form(target, {{"url", site_.url("/")}});
    EXPECT_EQ(r.status, 303) << target;
    EXPECT_EQ(r.header("Location"), "/login") << target;
  }
  EXPECT_EQ(site_.total_requests(), 0);
  EXPECT_TRUE(all().empty());
}

TEST_F(BookmarkRoutesTest, AddStoresTitleNoteAndVideoLink) {
  site_.serve("/watch", FakeReply::html("<title>&lt;script&gt;alert(1)&lt;/script&gt;</title><a href=\"m.mov\">m</a>"));
  testing::WebClient client(port_);
  client.login();
  // The url field is stored without the spaces around it, and the title is stored with its HTML
  // entities decoded.
  auto r = client.post_form("/bookmarks/add", {{"url", "  " + site_.url("/watch") + "  "}, {"note", "メモ"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/bookmarks");
  auto r2 = client.post_form("/bookmarks/add", {{"url", site_.url("/watch")}});
  EXPECT_EQ(r2.status, 303);

  auto stored = all();
  ASSERT_EQ(stored.size(), 2u);  // the same page may be kept twice
  EXPECT_EQ(stored[0].url, site_.url("/watch"));
  EXPECT_EQ(stored[0].title, "<script>alert(1)</script>");
  EXPECT_EQ(stored[0].note, "メモ");
  EXPECT_EQ(stored[0].video_url, site_.url("/m.mov"));
  EXPECT_EQ(stored[1].note, std::nullopt);

  // The page escapes the stored title again, lists the newest bookmark first and gives each one
  // its own delete and download forms.
  auto page = client.get("/bookmarks");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("<script>alert(1)"), std::string::npos);
  EXPECT_NE(page.body.find("&lt;script&gt;alert(1)"), std::string::npos);
  EXPECT_NE(page.body.find("メモ"), std::string::npos);
  EXPECT_NE(page.body.find("action=\"/bookmarks/" + std::to_string(stored[0].id) + "/delete\""), std::string::npos);
  EXPECT_NE(page.body.find("action=\"/bookmarks/" + std::to_string(stored[0].id) + "/download-video\""),
            std::string::npos);
  // Newest first.
  EXPECT_LT(page.body.find("bookmark-" + std::to_string(stored[1].id)),
            page.body.find("bookmark-" + std::to_string(stored[0].id)));
}

TEST_F(BookmarkRoutesTest, AddRefusesWhatIsNoWebAddress) {
  testing::WebClient client(port_);
  client.login();
  // A scheme other than a web address gives the form back with 200 and an error message; an empty
  // url gives 422.
  auto r = client.post_form("/bookmarks/add", {{"url", "ftp://example.com/"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("有効なURLを入力してください"), std::string::npos);
  EXPECT_EQ(client.post_form("/bookmarks/add", {{"url", ""}}).status, 422);
  EXPECT_TRUE(all().empty());
}

TEST_F(BookmarkRoutesTest, APageThatCannotBeFetchedStillMakesABookmark) {
  site_.serve("/broken", FakeReply::status_only(500));
  testing::WebClient client(port_);
  client.login();
  // A page that fails to load still becomes a bookmark, with no title and no video link, and the
  // failure is written to the log.
  EXPECT_EQ(client.post_form("/bookmarks/add", {{"url", site_.url("/broken")}}).status, 303);
  auto stored = all();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].title, std::nullopt);
  EXPECT_EQ(stored[0].video_url, std::nullopt);
  EXPECT_NE(log_text().find("Bookmark info fetch failed: " + site_.url("/broken")), std::string::npos);
}

TEST_F(BookmarkRoutesTest, DownloadPlayAndDelete) {
  const auto& video = testing::sample_mp4();
  site_.serve("/page", FakeReply::html("<title>p</title><video src=\"/media/v.mp4\"></video>"));
  site_.serve("/media/v.mp4", FakeReply::bytes(video, "video/mp4"));
  testing::WebClient client(port_);
  client.login();
  client.post_form("/bookmarks/add", {{"url", site_.url("/page")}});
  auto id = std::to_string(all().at(0).id);

  // The video route gives 404 until a download has set the file path.
  EXPECT_EQ(client.get("/bookmarks/" + id + "/video").status, 404);  // nothing downloaded yet
  auto r = client.post_form("/bookmarks/" + id + "/download-video", {});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/bookmarks");
  auto b = all().at(0);
  ASSERT_TRUE(b.video_file_path);
  EXPECT_NE(client.get("/bookmarks").body.find("src=\"/bookmarks/" + id + "/video\""), std::string::npos);

  auto whole = client.get("/bookmarks/" + id + "/video");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, video);
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
  // Range "bytes=10-19" returns the 10 bytes from offset 10, with the full size in Content-Range.
  auto part = client.get("/bookmarks/" + id + "/video", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, video.substr(10, 10));
  EXPECT_EQ(part.header("Content-Range"), "bytes 10-19/" + std::to_string(video.size()));

  // A path stored on the record gives 404 once its file is gone. Deleting the bookmark also
  // removes its video file.
  std::filesystem::remove(*b.video_file_path);
  EXPECT_EQ(client.get("/bookmarks/" + id + "/video").status, 404);

  testing::write_file(*b.video_file_path, video);
  EXPECT_EQ(client.post_form("/bookmarks/" + id + "/delete", {}).status, 303);
  EXPECT_TRUE(all().empty());
  EXPECT_FALSE(std::filesystem::exists(*b.video_file_path));
}

TEST_F(BookmarkRoutesTest, FailedDownloadIsShownAndUnknownIdsChangeNothing) {
  site_.serve("/page", FakeReply::html("<a href=\"/v.mp4\">v</a>"));
  site_.serve("/v.mp4", FakeReply::bytes(testing::mp4_signature_bytes(50), "video/mp4", 206));
  testing::WebClient client(port_);
  client.login();
  client.post_form("/bookmarks/add", {{"url", site_.url("/page")}});
  auto id = std::to_string(all().at(0).id);
  client.post_form("/bookmarks/" + id + "/download-video", {});
  EXPECT_EQ(all().at(0).video_error, "HTTP 206");
  EXPECT_NE(client.get("/bookmarks").body.find("HTTP 206"), std::string::npos);

  // Unknown ids on the POST routes still redirect and change nothing; the video route gives 404,
  // and an id that is not a number gives 422.
  EXPECT_EQ(client.post_form("/bookmarks/999/download-video", {}).status, 303);
  EXPECT_EQ(client.post_form("/bookmarks/999/delete", {}).status, 303);
  EXPECT_EQ(client.get("/bookmarks/999/video").status, 404);
  EXPECT_EQ(client.get("/bookmarks/abc/video").status, 422);
  EXPECT_EQ(all().size(), 1u);

  // A bookmark whose file was removed behind its back still deletes.
  auto db = SessionLocal();
  auto b = all().at(0);
  // Points the record at a file that does not exist; deleting the bookmark must still succeed.
  b.video_file_path = (paths().data_dir / "bookmarks" / "gone.mp4").string();
  db->update(b);
  db->commit();
  EXPECT_EQ(client.post_form("/bookmarks/" + id + "/delete", {}).status, 303);
  EXPECT_TRUE(all().empty());
}

}  // namespace
}  // namespace hotami
