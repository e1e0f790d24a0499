// The list query builder, its filters, orders and figures, against a real SQLite store.
#include "app/web/image_list.hpp"

#include <gtest/gtest.h>

#include "app/db.hpp"
#include "app/web/viewer_routes.hpp"
#include "test_env.hpp"
#include "webui_seed.hpp"

namespace hotami::web {
namespace {

using hotami::testing::ImageSpec;
using hotami::testing::seed_image;
using hotami::testing::seed_thread;
using hotami::testing::seed_time;
using Ids = std::vector<std::int64_t>;

TEST(ListQuery, WritesOnlySetFiltersInFixedOrder) {
  struct Case {
    ListFilters filters;
    std::string expected;
  };
  // The fourth case shows that values outside the accepted sets (gif, name, failed) are dropped,
  // not written, and the fifth that thread 0 counts as unset. The non-ASCII label and the reserved
  // characters come out percent-encoded, with a space as %20 and not '+'. Together the cases fix
  // the order status, media, thread_id, sort, save, show that rare_only replaces the status
  // parameter with rare=1, and show that an empty result carries no '?'.
  const Case cases[] = {
      {{}, ""},
      {{.status_filter = "お気に入り", .rare_only = true}, "?rare=1"},
      {{.status_filter = "お気に入り",
        .media_filter = "video",
        .thread_id = 5,
        .sort = "size",
        .save_filter = "pending"},
       "?status=%E3%81%8A%E6%B0%97%E3%81%AB%E5%85%A5%E3%82%8A&media=video&thread_id=5&sort=size&save=pending"},
      {{.media_filter = "gif", .sort = "name", .save_filter = "failed"}, ""},
      {{.thread_id = 0}, ""},
      {{.status_filter = "a/b c&d=e"}, "?status=a%2Fb%20c%26d%3De"},
      {{.media_filter = "image", .thread_id = 12}, "?media=image&thread_id=12"},
  };
  for (const auto& c : cases) EXPECT_EQ(list_query(c.filters), c.expected) << c.expected;
}

// Only the displayed labels map to statuses: the enum member name and the empty string both give
// an empty list. The favourites label expands to two statuses, so a favourites filter also lists
// legendary records.
TEST(ListQuery, StatusFilterValuesTakeLabelsOnly) {
  using S = ImageStatus;
  EXPECT_EQ(detail::_status_filter_values("お気に入り"), (std::vector<S>{S::FAVORITE, S::LEGENDARY}));
  EXPECT_EQ(detail::_status_filter_values("殿堂入り"), (std::vector<S>{S::LEGENDARY}));
  EXPECT_EQ(detail::_status_filter_values("削除済み"), (std::vector<S>{S::DELETED}));
  EXPECT_TRUE(detail::_status_filter_values("FAVORITE").empty());
  EXPECT_TRUE(detail::_status_filter_values("").empty());
}

// Each clean-up is an exact, case-sensitive match against its accepted set and gives an empty
// string for anything else. 'VIDEO' is refused here, although the list query matches content types
// in any case.
TEST(ListQuery, CleanUpKeepsOnlyAcceptedValues) {
  EXPECT_EQ(clean_media_filter("video"), "video");
  EXPECT_EQ(clean_media_filter("VIDEO"), "");
  EXPECT_EQ(clean_sort("size"), "size");
  EXPECT_EQ(clean_sort("name"), "");
  EXPECT_EQ(clean_save_filter("pending"), "pending");
  EXPECT_EQ(clean_save_filter("failed"), "");
}

// One collection with a record of every kind the filters tell apart.
class ImageListTest : public hotami::testing::AppDirTest {
 protected:
  // The minute sets each record's time, so the default newest-first order follows the minutes.
  // deleted_late has minute 0 but the later deletion time, so its creation order and deletion
  // order disagree.
  void SetUp() override {
    AppDirTest::SetUp();
    init_db();
    t1 = seed_thread("http://board.example/t1");
    t2 = seed_thread("http://board.example/t2");
    using S = ImageStatus;
    unconfirmed = seed_image(t1, {.size = 300, .minute = 1});
    favourite = seed_image(t1, {.status = S::FAVORITE, .size = 100, .minute = 2});
    legendary = seed_image(t2, {.status = S::LEGENDARY, .size = 500, .minute = 3});
    video = seed_image(t2, {.content_type = "VIDEO/MP4", .size = 900, .minute = 4});
    untyped = seed_image(t1, {.content_type = std::nullopt, .size = std::nullopt, .minute = 5});
    deleted_early = seed_image(t1, {.status = S::DELETED, .size = 50, .minute = 6, .deleted_at = seed_time(100)});
    deleted_late = seed_image(t2, {.status = S::DELETED, .size = 700, .minute = 0, .deleted_at = seed_time(200)});
    rare_deleted = seed_image(t2, {.status = S::DELETED, .rare = true, .size = 10, .minute = 7});
    rare_confirmed = seed_image(t1, {.status = S::CONFIRMED, .rare = true, .size = 20, .minute = 8});
    // A failed save with no file is the one non-deleted record the default list hides;
    // failed_with_file, which has a file, stays visible.
    failed_no_file = seed_image(t1, {.save = SaveStatus::FAILED, .file_path = std::nullopt, .minute = 9});
    failed_with_file = seed_image(t2, {.save = SaveStatus::FAILED, .size = 40, .minute = 10});
    // Pending has neither size nor file and still shows in the default list, where it ranks among
    // the unknown sizes in size order.
    pending =
        seed_image(t1, {.save = SaveStatus::PENDING, .size = std::nullopt, .file_path = std::nullopt, .minute = 11});
  }

  // Opens a fresh session per call and returns only ids, so each case checks order as well as
  // membership.
  Ids ids(const ListFilters& filters) {
    auto db = SessionLocal();
    return detail::_image_list_query(filters).ids(*db);
  }

  std::int64_t t1 = 0, t2 = 0;
  std::int64_t unconfirmed = 0, favourite = 0, legendary = 0, video = 0, untyped = 0, deleted_early = 0,
               deleted_late = 0, rare_deleted = 0, rare_confirmed = 0, failed_no_file = 0, failed_with_file = 0,
               pending = 0;
};

// The default list is newest first by minute, with deleted records and failed_no_file hidden. A
// non-empty status value that maps to no status, like the member name, drops both the status
// condition and the deleted exclusion, but failed_no_file stays hidden. The deleted label orders
// by deletion time, so rare_deleted, which has none, comes last. rare_only ignores the status
// filter, includes deleted records and keeps newest first.
TEST_F(ImageListTest, FiltersAndOrders) {
  struct Case {
    const char* name;
    ListFilters filters;
    Ids expected;
  };
  // In size order the unknown sizes follow the smallest known one, and of those two pending, the
  // later-seeded, comes first. The image filter takes every record whose type is not video, null
  // included.
  const Case cases[] = {
      {"default: newest first, no deleted, no failed without file",
       {},
       {pending, failed_with_file, rare_confirmed, untyped, video, legendary, favourite, unconfirmed}},
      {"favourites include legendary", {.status_filter = "お気に入り"}, {legendary, favourite}},
      {"legendary alone", {.status_filter = "殿堂入り"}, {legendary}},
      {"member name selects no status: everything, deleted included",
       {.status_filter = "FAVORITE"},
       {pending, failed_with_file, rare_confirmed, rare_deleted, deleted_early, untyped, video, legendary, favourite,
        unconfirmed, deleted_late}},
      {"deleted: most recently deleted first",
       {.status_filter = "削除済み"},
       {deleted_late, deleted_early, rare_deleted}},
      {"deleted by size: size wins",
       {.status_filter = "削除済み", .sort = "size"},
       {deleted_late, deleted_early, rare_deleted}},
      {"rare: any status, status ignored",
       {.status_filter = "お気に入り", .rare_only = true},
       {rare_confirmed, rare_deleted}},
      {"rare with deleted label keeps newest-first order",
       {.status_filter = "削除済み", .rare_only = true},
       {rare_confirmed, rare_deleted}},
      {"video matches any letter case", {.media_filter = "video"}, {video}},
      {"image includes records without a type",
       {.media_filter = "image"},
       {pending, failed_with_file, rare_confirmed, untyped, legendary, favourite, unconfirmed}},
      {"size order, unknown sizes last, ties by id",
       {.sort = "size"},
       {video, legendary, unconfirmed, favourite, failed_with_file, rare_confirmed, pending, untyped}},
      {"thread", {.thread_id = t2}, {failed_with_file, video, legendary}},
      {"thread 0 is no thread",
       {.thread_id = 0},
       {pending, failed_with_file, rare_confirmed, untyped, video, legendary, favourite, unconfirmed}},
      {"pending only", {.save_filter = "pending"}, {pending}},
      {"unknown thread gives nothing", {.thread_id = 9999}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.filters), c.expected) << c.name;
}

// For each status base, the image and video filters split the list with no overlap or gap. An
// unknown media value leaves the query unchanged rather than emptying it.
TEST_F(ImageListTest, MediaCountsAddUpToTheList) {
  auto db = SessionLocal();
  for (const auto& status : {"", "お気に入り", "FAVORITE", "削除済み"}) {
    auto base = detail::_image_list_query({.status_filter = status});
    EXPECT_EQ(
        detail::_apply_media_filter(base, "image").count(*db) + detail::_apply_media_filter(base, "video").count(*db),
        base.count(*db))
        << status;
    EXPECT_EQ(detail::_apply_media_filter(base, "gif").count(*db), base.count(*db)) << status;
  }
}

// Counts follow the list's rules, but only saved records add to the size. For example
// 300+100+500+900+20 is 1820: untyped adds nothing for its unknown size, and failed_with_file's 40
// is left out. The deleted label yields zeros, so deleted records are not counted here. In t2 only
// video and legendary are saved, giving 900+500=1400. The last label matches the three t1 records
// seeded without a status, one of them unsaved.
TEST_F(ImageListTest, StorageStats) {
  auto db = SessionLocal();
  struct Case {
    const char* status;
    std::optional<std::int64_t> thread;
    StorageStats expected;
  };
  const Case cases[] = {
      // Saved: unconfirmed 300, favourite 100, legendary 500, video 900, untyped (no size), rare_confirmed 20.
      {"", std::nullopt, {.total_count = 8, .total_size = 1820, .saved_count = 6}},
      {"お気に入り", std::nullopt, {.total_count = 2, .total_size = 600, .saved_count = 2}},
      {"削除済み", std::nullopt, {.total_count = 0, .total_size = 0, .saved_count = 0}},
      {"FAVORITE", std::nullopt, {.total_count = 8, .total_size = 1820, .saved_count = 6}},
      {"", t2, {.total_count = 3, .total_size = 1400, .saved_count = 2}},
      {"未確認", t1, {.total_count = 3, .total_size = 300, .saved_count = 2}},
  };
  for (const auto& c : cases) {
    auto stats = detail::_storage_stats(*db, c.status, c.thread);
    EXPECT_EQ(stats.to_json(), c.expected.to_json()) << c.status << " " << c.thread.value_or(0);
  }
}

// Offsets 0, 3, 6 and 9 with limit 3 read the eight rows as 3+3+2+0 and must reproduce ids()
// exactly, so rows() and ids() share one order. An offset past the end gives an empty page.
TEST_F(ImageListTest, RowsCarryTheirThreadAndFollowTheIdsInChunks) {
  auto db = SessionLocal();
  auto query = detail::_image_list_query({});
  auto all = query.ids(*db);
  Ids chunked;
  for (std::int64_t offset = 0; offset < 10; offset += 3)
    for (const auto& item : query.rows(*db, offset, 3)) {
      ASSERT_TRUE(item.thread.has_value());
      EXPECT_EQ(item.thread->id, item.image.thread_id);
      chunked.push_back(item.image.id);
    }
  EXPECT_EQ(chunked, all);
  EXPECT_TRUE(query.rows(*db, 100, 3).empty());
}

// Five records share the newest minute, so only the tie-break orders them. Both ids() and pages of
// 2, 2 and 1 return them in reverse seed order, so paging neither skips nor repeats a record.
TEST_F(ImageListTest, EqualTimesKeepOneOrderEverywhere) {
  std::vector<std::int64_t> same;
  for (int i = 0; i < 5; ++i) same.push_back(seed_image(t1, {.minute = 50}));
  auto db = SessionLocal();
  auto query = detail::_image_list_query({.thread_id = t1});
  auto ids = query.ids(*db);
  EXPECT_EQ(Ids(ids.begin(), ids.begin() + 5), Ids(same.rbegin(), same.rend()));
  Ids rows;
  for (std::int64_t offset = 0; offset < 5; offset += 2)
    for (const auto& item : query.rows(*db, offset, std::min<std::int64_t>(2, 5 - offset)))
      rows.push_back(item.image.id);
  EXPECT_EQ(rows, Ids(same.rbegin(), same.rend()));
}

// Navigation reads previous, next, 1-based position, total. A record outside the filtered list
// gets position 0, no neighbours and the list's total. viewer_list_filters keeps rare_only, which
// puts rare_deleted second in the rare list. It drops the save filter, so pending is first of the
// eight default rows.
TEST_F(ImageListTest, Navigation) {
  auto db = SessionLocal();
  struct Case {
    const char* name;
    std::int64_t id;
    ListFilters filters;
    ImageNavigation expected;
  };
  const Case cases[] = {
      {"first", legendary, {.status_filter = "お気に入り"}, {std::nullopt, favourite, 1, 2}},
      {"last", favourite, {.status_filter = "お気に入り"}, {legendary, std::nullopt, 2, 2}},
      {"alone", video, {.media_filter = "video"}, {std::nullopt, std::nullopt, 1, 1}},
      {"excluded by the filter", unconfirmed, {.status_filter = "お気に入り"}, {std::nullopt, std::nullopt, 0, 2}},
      {"middle", legendary, {.thread_id = t2}, {video, std::nullopt, 3, 3}},
      {"rare walks the rare list whatever the status",
       rare_deleted,
       viewer_list_filters({.status_filter = "未確認", .rare_only = true}),
       {rare_confirmed, std::nullopt, 2, 2}},
      {"the viewer never applies the pending filter",
       pending,
       viewer_list_filters({.save_filter = "pending"}),
       {std::nullopt, failed_with_file, 1, 8}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::_image_navigation(*db, c.id, c.filters).to_json(), c.expected.to_json()) << c.name;
}

}  // namespace
}  // namespace hotami::web
