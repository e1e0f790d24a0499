// The home page and its chunks over real HTTP against a real store.
#include <gtest/gtest.h>

#include "app/db.hpp"
#include "webui_seed.hpp"

namespace hotami::testing {
namespace {

using Ids = std::vector<std::int64_t>;

// Plain substring test; the tests below use it on whole HTML bodies, so a match anywhere in the
// page counts.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Many records in one commit, newest last.
Ids seed_many(std::int64_t thread_id, int count) {
  // All records share one session and one commit. Ids are collected only after that commit, in
  // seeding order, so the returned list is oldest first.
  auto db = SessionLocal();
  std::vector<ImageRecord> records(count);
  for (int i = 0; i < count; ++i) {
    records[i].thread_id = thread_id;
    records[i].res_no = i + 1;
    records[i].res_url = "http://board.example/t#" + std::to_string(i);
    records[i].image_url = "http://img.example/many/" + std::to_string(i) + ".jpg";
    records[i].discovered_at = seed_time(i);
    records[i].save_status = SaveStatus::SAVED;
    // This path names no file, so these cards must render from the record alone.
    records[i].file_path = "/nonexistent/" + std::to_string(i);
    records[i].file_size = 100;
    records[i].content_type = "image/png";
    db->add(records[i]);
  }
  db->commit();
  Ids ids;
  for (const auto& r : records) ids.push_back(r.id);
  return ids;
}

// Only SAVED, non-deleted records are listed: the DELETED one (minute 3) and the FAILED one
// (minute 4) are left out. The remaining two come newest first, so video (minute 2) precedes image
// (minute 1).
TEST_F(PagesServerTest, HomePageShowsTheListWithItsFiguresAndEscapesCrawledText) {
  auto t = seed_thread("http://board.example/t", "generic", "<script>alert(1)</script>スレ");
  auto image = seed_image(t, {.size = 2048, .minute = 1});
  auto video = seed_image(t, {.content_type = "video/mp4", .size = 1024, .minute = 2});
  seed_image(t, {.status = ImageStatus::DELETED, .minute = 3});
  seed_image(t, {.save = SaveStatus::FAILED, .file_path = std::nullopt, .minute = 4});

  auto r = client().get("/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(card_ids(r.body), (Ids{video, image}));
  EXPECT_EQ(attribute_value(r.body, "data-total"), "2");
  // The crawled thread title must reach the page entity-escaped, never as live markup.
  EXPECT_TRUE(contains(r.body, "&lt;script&gt;alert(1)&lt;/script&gt;スレ"));
  EXPECT_FALSE(contains(r.body, "<script>alert(1)"));
  EXPECT_TRUE(contains(r.body, "画像 <span class=\"count\">1</span>"));
  EXPECT_TRUE(contains(r.body, "動画 <span class=\"count\">1</span>"));
  // The counted size sums only the listed records: 2048 + 1024 = 3072 bytes, shown as 3.0 KB.
  EXPECT_TRUE(contains(r.body, "2 / 2 件 ・ 3.0 KB"));  // saved of counted, with their size
  // Cards lead to the viewer of the same list.
  EXPECT_TRUE(contains(r.body, "href=\"/view/" + std::to_string(video) + "\""));
}

// The status value in the query matches both the favorite and the legendary records but not the
// plain one, and a valid thread_id is kept alongside it.
TEST_F(PagesServerTest, FiltersTravelIntoLinksAndTheChunkRoute) {
  auto t = seed_thread("http://board.example/t");
  auto fav = seed_image(t, {.status = ImageStatus::FAVORITE, .minute = 1});
  auto legend = seed_image(t, {.status = ImageStatus::LEGENDARY, .minute = 2});
  seed_image(t, {.minute = 3});

  const std::string query = "?status=%E3%81%8A%E6%B0%97%E3%81%AB%E5%85%A5%E3%82%8A&thread_id=" + std::to_string(t);
  // Unrecognised media, sort and save values are appended to check that they are dropped rather
  // than rejected.
  auto page = client().get("/" + query + "&media=gif&sort=name&save=failed");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(card_ids(page.body), (Ids{legend, fav}));
  // Cleaned filters: the bad media, sort and save values are gone from every link.
  const auto escaped = "?status=%E3%81%8A%E6%B0%97%E3%81%AB%E5%85%A5%E3%82%8A&amp;thread_id=" + std::to_string(t);
  // Inside HTML attributes the ampersand between kept parameters is written as &amp;.
  EXPECT_EQ(attribute_value(page.body, "data-query"), escaped);
  EXPECT_TRUE(contains(page.body, "href=\"/view/" + std::to_string(legend) + escaped + "\""));

  // The chunk route takes the same raw query. Offset 1 skips the first card of the filtered list,
  // and card numbers are 1-based, so the returned card is numbered 2.
  auto chunk = client().get("/api/images/chunk" + query + "&offset=1");
  ASSERT_EQ(chunk.status, 200);
  EXPECT_EQ(card_ids(chunk.body), (Ids{fav}));
  EXPECT_TRUE(contains(chunk.body, "data-card-no=\"2\""));
}

// An unknown thread id on the page is treated as no filter: every card shows, no board banner
// appears, and data-query stays empty.
TEST_F(PagesServerTest, AThreadThatDoesNotExistShowsTheWholeCollection) {
  auto t = seed_thread("http://board.example/t", "generic", "見出し");
  auto a = seed_image(t, {.minute = 1});
  auto b = seed_image(t, {.minute = 2});

  auto page = client().get("/?thread_id=9999");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(card_ids(page.body), (Ids{b, a}));
  EXPECT_FALSE(contains(page.body, "class=\"board-filter\""));
  EXPECT_EQ(attribute_value(page.body, "data-query"), "");

  auto limited = client().get("/?thread_id=" + std::to_string(t));
  EXPECT_TRUE(contains(limited.body, "class=\"board-filter\""));
  EXPECT_TRUE(contains(limited.body, "見出し"));

  // The chunk route does not drop the unknown id; it filters by it and so returns no cards.
  auto chunk = client().get("/api/images/chunk?thread_id=9999");
  ASSERT_EQ(chunk.status, 200);
  EXPECT_TRUE(card_ids(chunk.body).empty());
}

// 105 records split into a first page of 100 and a chunk of 5. Card numbering continues at 101,
// and an offset at the end yields nothing.
TEST_F(PagesServerTest, ChunksNumberTheirCardsAndStopAtTheEnd) {
  auto t = seed_thread("http://board.example/t");
  auto ids = seed_many(t, 105);
  Ids newest_first(ids.rbegin(), ids.rend());

  auto page = client().get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(card_ids(page.body), Ids(newest_first.begin(), newest_first.begin() + 100));
  EXPECT_EQ(attribute_value(page.body, "data-total"), "105");
  EXPECT_EQ(attribute_value(page.body, "data-chunk"), "100");

  auto second = client().get("/api/images/chunk?offset=100");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(card_ids(second.body), Ids(newest_first.begin() + 100, newest_first.end()));
  EXPECT_EQ(attribute_value(second.body, "data-card-no"), "101");

  EXPECT_EQ(card_ids(client().get("/api/images/chunk?offset=105").body), Ids{});
  // A limit of 200 is above the default chunk size, so one request returns all 105 records.
  EXPECT_EQ(card_ids(client().get("/api/images/chunk?offset=0&limit=200").body).size(), 105u);
}

// Each target breaks a bound or a type: a limit outside 1..200, a negative offset, a non-integer
// thread_id, a non-boolean rare, or a non-integer fetch_ok. Each must get a 422 whose JSON body
// has a detail field.
TEST_F(PagesServerTest, ParametersOutOfBoundsOrOfTheWrongTypeAre422) {
  for (const char* target : {"/api/images/chunk?limit=201", "/api/images/chunk?limit=0", "/api/images/chunk?offset=-1",
                             "/api/images/chunk?thread_id=abc", "/?rare=maybe", "/?thread_id=1.5", "/?fetch_ok=x"}) {
    auto r = client().get(target);
    EXPECT_EQ(r.status, 422) << target;
    EXPECT_TRUE(r.json().contains("detail")) << target;
  }
  EXPECT_EQ(client().get("/api/images/chunk?limit=200").status, 200);
  EXPECT_EQ(client().get("/?rare=true").status, 200);
}

TEST_F(PagesServerTest, PagesNeedALogin) {
  // A fresh client on the same port carries no login session, unlike client().
  WebClient anonymous(port_);
  for (const char* target : {"/", "/api/images/chunk", "/boards", "/threads", "/view/1", "/thumb/1", "/original/1"}) {
    auto r = anonymous.get(target);
    EXPECT_EQ(r.status, 303) << target;
    EXPECT_EQ(r.header("Location"), "/login") << target;
  }
}

// The message from fetch_msg is shown escaped, with a link to the fetched record's viewer.
// fetch_error gets a fixed prefix, and without either parameter no banner is drawn.
TEST_F(PagesServerTest, DirectFetchOutcomeIsShownAsABanner) {
  auto t = seed_thread("http://board.example/t");
  auto id = seed_image(t);
  auto ok = client().get("/?fetch_ok=" + std::to_string(id) + "&fetch_msg=%E4%BF%9D%E5%AD%98%3Cb%3E");
  EXPECT_TRUE(contains(ok.body, "保存&lt;b&gt;"));
  EXPECT_TRUE(contains(ok.body, "href=\"/view/" + std::to_string(id) + "\">表示する"));
  auto failed = client().get("/?fetch_error=%E5%A4%B1%E6%95%97");
  EXPECT_TRUE(contains(failed.body, "取得できませんでした: 失敗"));
  EXPECT_FALSE(contains(client().get("/").body, "取得できませんでした"));
}

// Figures are recomputed on each request, so commits made through other sessions must show up on
// the next page.
TEST_F(PagesServerTest, FiguresFollowWritesMadeOutsideTheRoutes) {
  auto t = seed_thread("http://board.example/t");
  seed_image(t, {.minute = 1});
  EXPECT_EQ(attribute_value(client().get("/").body, "data-total"), "1");

  // A crawl pass commits through its own session; the next page must count its record.
  seed_image(t, {.minute = 2});
  EXPECT_EQ(attribute_value(client().get("/").body, "data-total"), "2");
  {
    auto db = SessionLocal();
    // Marks every image deleted directly in SQL, bypassing the routes, so the total must fall to
    // 0.
    db->execute("UPDATE images SET status = 'DELETED', deleted_at = '2024-05-01 13:00:00.000000'");
    db->commit();
  }
  auto page = client().get("/");
  EXPECT_EQ(attribute_value(page.body, "data-total"), "0");
  EXPECT_TRUE(contains(page.body, "0 / 0 件"));
}

TEST_F(PagesServerTest, KeptPagesFollowWritesAndTheRestoreClock) {
  auto t = seed_thread("http://board.example/t");
  auto a = seed_image(t, {.minute = 1});
  auto b = seed_image(t, {.minute = 2});
  // Repeating the same chunk request must give the same card.
  EXPECT_EQ(card_ids(client().get("/api/images/chunk?offset=1").body), (Ids{a}));
  EXPECT_EQ(card_ids(client().get("/api/images/chunk?offset=1").body), (Ids{a}));
  {
    auto db = SessionLocal();
    // Moving b's discovery far into the past makes it the oldest, so offset 1 must now return b.
    db->execute("UPDATE images SET discovered_at = '2000-01-01 00:00:00.000000' WHERE id = ?", {b});
    db->commit();
  }
  EXPECT_EQ(card_ids(client().get("/api/images/chunk?offset=1").body), (Ids{b}));

  // A deleted card's countdown moves with the clock although nothing is written.
  const auto deleted_at = now_utc();
  seed_image(t, {.status = ImageStatus::DELETED, .minute = 3, .deleted_at = deleted_at});
  const std::string deleted_list = "/?status=%E5%89%8A%E9%99%A4%E6%B8%88%E3%81%BF";
  // The countdown is 900 seconds from deleted_at. At 60, 90 and 899 seconds it shows 840, 810 and
  // 1.
  for (int seconds : {60, 90, 899}) {
    test_set_clock([=] { return deleted_at + std::chrono::seconds(seconds); });
    auto page = client().get(deleted_list);
    EXPECT_EQ(attribute_value(page.body, "data-seconds"), std::to_string(900 - seconds)) << seconds;
  }
  // At exactly 15 minutes the countdown is gone.
  test_set_clock([=] { return deleted_at + std::chrono::minutes(15); });
  EXPECT_FALSE(contains(client().get(deleted_list).body, "data-seconds"));
  // Resetting the clock override keeps later tests on real time.
  test_set_clock({});
}

}  // namespace
}  // namespace hotami::testing
