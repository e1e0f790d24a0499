// The album list and pages, and the external-link opener, on the real server.
#include <gtest/gtest.h>

#include <chrono>

#include "app/db.hpp"
#include "app/paths.hpp"
#include "app/web/album_routes.hpp"
#include "extras_fixtures.hpp"
#include "web_client.hpp"

namespace hotami {
namespace {

using namespace std::chrono_literals;

// Which of a record's two files add() writes to disk; by default it writes both.
struct Files {
  bool original = true;
  bool thumb = true;
};

class AlbumTest : public testing::WebServerTest {
 protected:
  // The server starts and the client logs in before the thread is stored; db->add gives thread_
  // its id, which add() then uses.
  void SetUp() override {
    WebServerTest::SetUp();
    start_server();
    client_.emplace(port_);
    client_->login();
    auto db = SessionLocal();
    thread_.url = "http://board.example/t/1";
    db->add(thread_);
    db->commit();
  }

  // A record discovered `age` ago, with the files it is given.
  std::int64_t add(ImageStatus status, std::chrono::minutes age, Files files = {}, SaveStatus save = SaveStatus::SAVED,
                   bool rare = false, std::string content_type = "image/png") {
    ImageRecord r;
    r.thread_id = thread_.id;
    // made_ goes up once per record and gives a unique res_no, image URL and file names. The third
    // call, for example, gives res_no 3, "3_original.bin" and "3_thumb.webp".
    r.res_no = ++made_;
    r.res_url = thread_.url;
    r.image_url = "http://img.example/" + std::to_string(made_) + ".png";
    // A smaller age means a newer record, and newer records come earlier in the album list.
    r.discovered_at = now_utc() - age;
    r.status = status;
    r.save_status = save;
    r.is_rare = rare;
    r.content_type = content_type;
    // Both paths are always set under data_dir/media; Files decides only which of them exist on
    // disk.
    const auto media = paths().data_dir / "media";
    r.file_path = (media / (std::to_string(made_) + "_original.bin")).string();
    r.thumb_path = (media / (std::to_string(made_) + "_thumb.webp")).string();
    if (files.original) testing::write_file(*r.file_path, "o");
    if (files.thumb) testing::write_file(*r.thumb_path, "t");
    auto db = SessionLocal();
    db->add(r);
    db->commit();
    return r.id;
  }

  // Returns the ids in the order the album API lists them; a status other than 200 fails the test
  // but still returns what was parsed.
  std::vector<std::int64_t> ids(const std::string& query) {
    auto r = client_->get("/api/nuki/images" + query);
    EXPECT_EQ(r.status, 200);
    std::vector<std::int64_t> out;
    for (const auto& item : r.json()) out.push_back(item.at("id").get<std::int64_t>());
    return out;
  }

  Thread thread_;
  int made_ = 0;
  std::optional<testing::WebClient> client_;
};

// The default and "favorite" filters list favourite and legendary records, "rare" lists rare
// records, and "all" lists every status except deleted. An unknown filter acts like "all". Records
// that are failed or pending are never listed.
TEST_F(AlbumTest, FiltersSelectSavedUndeletedRecordsNewestFirst) {
  auto favourite = add(ImageStatus::FAVORITE, 10min);
  auto legendary = add(ImageStatus::LEGENDARY, 5min);
  auto confirmed = add(ImageStatus::CONFIRMED, 1min);
  auto rare = add(ImageStatus::UNCONFIRMED, 20min, {}, SaveStatus::SAVED, true);
  add(ImageStatus::DELETED, 2min, {}, SaveStatus::SAVED, true);  // deleted: never listed
  add(ImageStatus::FAVORITE, 3min, {}, SaveStatus::FAILED);       // not saved
  add(ImageStatus::FAVORITE, 4min, {}, SaveStatus::PENDING);

  // legendary, 5 minutes old, comes before favourite, 10 minutes old: newest first.
  EXPECT_EQ(ids(""), (std::vector<std::int64_t>{legendary, favourite}));
  EXPECT_EQ(ids("?filter=favorite"), (std::vector<std::int64_t>{legendary, favourite}));
  EXPECT_EQ(ids("?filter=rare"), (std::vector<std::int64_t>{rare}));
  EXPECT_EQ(ids("?filter=all"), (std::vector<std::int64_t>{confirmed, legendary, favourite, rare}));
  EXPECT_EQ(ids("?filter=anything"), ids("?filter=all"));
}

TEST_F(AlbumTest, ItemsNeedTheirOriginalOrTheirThumbnail) {
  auto both_gone = add(ImageStatus::FAVORITE, 1min, {false, false});
  auto thumb_only = add(ImageStatus::FAVORITE, 2min, {false, true});
  auto original_only = add(ImageStatus::FAVORITE, 3min, {true, false});
  auto db = SessionLocal();
  auto archived = *db->get_image(add(ImageStatus::FAVORITE, 4min, {false, false}));
  // A "zip:" path into an archive that does not exist counts as missing, so this record drops out
  // along with both_gone.
  archived.file_path = "zip:" + (paths().data_dir / "archives" / "missing.zip").string() + "#res_1/x";
  db->update(archived);
  db->commit();

  auto listed = ids("");
  // A record stays listed while at least one of its original and its thumbnail exists.
  EXPECT_EQ(listed, (std::vector<std::int64_t>{thumb_only, original_only}));
  EXPECT_EQ(std::count(listed.begin(), listed.end(), both_gone), 0);
}

TEST_F(AlbumTest, VideoFlagFollowsTheAllowedVideoTypes) {
  auto quicktime = add(ImageStatus::FAVORITE, 1min, {}, SaveStatus::SAVED, false, "video/quicktime");
  auto webm = add(ImageStatus::FAVORITE, 2min, {}, SaveStatus::SAVED, false, "video/webm");
  auto mp4 = add(ImageStatus::FAVORITE, 3min, {}, SaveStatus::SAVED, false, "video/mp4; charset=binary");
  // Each item carries only id and is_video. quicktime, and mp4 with a parameter after ';', count
  // as video; webm does not.
  auto r = client_->get("/api/nuki/images");
  EXPECT_EQ(r.json(), nlohmann::json::parse(R"([{"id":)" + std::to_string(quicktime) + R"(,"is_video":true},{"id":)" +
                                            std::to_string(webm) + R"(,"is_video":false},{"id":)" +
                                            std::to_string(mp4) + R"(,"is_video":true}])"));
}

TEST_F(AlbumTest, TheLimitAppliesBeforeTheFileCheck) {
  // 600 minutes old, so it is older than every one of the ALBUM_LIMIT records below, which are
  // aged 0 to ALBUM_LIMIT-1 minutes.
  add(ImageStatus::FAVORITE, 600min);  // has its files, but is the 501st
  {
    // 500 newer favourites whose files are all gone fill the selection.
    auto db = SessionLocal();
    std::vector<ImageRecord> records(web::ALBUM_LIMIT);
    for (int i = 0; i < web::ALBUM_LIMIT; ++i) {
      auto& r = records[i];
      r.thread_id = thread_.id;
      r.res_no = 1000 + i;
      r.res_url = thread_.url;
      r.image_url = "http://img.example/gone/" + std::to_string(i) + ".png";
      r.discovered_at = now_utc() - std::chrono::minutes(i);
      r.status = ImageStatus::FAVORITE;
      r.save_status = SaveStatus::SAVED;
      r.file_path = "/nonexistent/" + std::to_string(i);
      db->add(r);
    }
    db->commit();
  }
  // The limit takes the newest ALBUM_LIMIT records before files are checked. All of those records
  // have missing files, so nothing is left to list.
  EXPECT_TRUE(ids("").empty());
  // None of the records is rare, so the rare filter is empty as well.
  EXPECT_EQ(ids("?filter=rare"), std::vector<std::int64_t>{});
}

TEST_F(AlbumTest, PagesAndLogin) {
  auto page = client_->get("/album");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("album-grid"), std::string::npos);
  EXPECT_NE(page.body.find("/static/album.js"), std::string::npos);

  testing::WebClient anonymous(port_);
  // The old /nuki address redirects permanently to /album even without a login; the album routes
  // and /go send an anonymous client to /login.
  auto old = anonymous.get("/nuki");
  EXPECT_EQ(old.status, 301);
  EXPECT_EQ(old.header("Location"), "/album");
  for (const char* target : {"/album", "/api/nuki/images", "/go?url=http%3A%2F%2Fexample.com%2F"}) {
    auto r = anonymous.get(target);
    EXPECT_EQ(r.status, 303) << target;
    EXPECT_EQ(r.header("Location"), "/login") << target;
  }
}

TEST_F(AlbumTest, GoOpensSafeLinksAndReturnsToTheReferer) {
  testing::FakeBrowsers browsers;
  // Fake browsers on the PATH record their command lines. Both xdg-open and firefox exist, and the
  // recorded line shows firefox was chosen.
  browsers.on_path("xdg-open");
  browsers.on_path("firefox");

  // A mailto link opens nothing; the redirect goes back to the Referer instead of to "/".
  auto mail = client_->get("/go?url=" + http::url_encode("mailto:a@example.com"), {{"Referer", "/bookmarks"}});
  EXPECT_EQ(mail.status, 303);
  EXPECT_EQ(mail.header("Location"), "/bookmarks");
  // Script, file and data schemes, a relative path and an empty value are all turned away with a
  // redirect to "/", and no browser is started for them.
  for (const char* unsafe : {"javascript:alert(1)", "file:///etc/passwd", "data:text/html,x", "/view/1", ""}) {
    auto r = client_->get("/go?url=" + http::url_encode(unsafe));
    EXPECT_EQ(r.status, 303) << unsafe;
    EXPECT_EQ(r.header("Location"), "/") << unsafe;
  }

  auto ok = client_->get("/go?url=" + http::url_encode("https://example.com/watch?v=1&t=2"));
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.header("Location"), "/");
  // Only the safe link reached a browser.
  browsers.wait_for_lines(3);
  EXPECT_EQ(browsers.lines(), (std::vector<std::string>{"firefox", "-private-window", "https://example.com/watch?v=1&t=2"}));
  EXPECT_NE(log_text().find("Opened in private window: https://example.com/watch?v=1&t=2 (firefox)"), std::string::npos);

  // A missing url parameter gives 422.
  EXPECT_EQ(client_->get("/go").status, 422);
}

}  // namespace
}  // namespace hotami
