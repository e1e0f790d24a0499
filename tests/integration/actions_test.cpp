// Status changes, favourite and legendary toggles, deletion, restore and retry over real
// HTTP against a real store.
#include <gtest/gtest.h>

#include "app/clock.hpp"
#include "app/db.hpp"
#include "app/jobs.hpp"
#include "fake_server.hpp"
#include "webui_seed.hpp"

namespace hotami::testing {
namespace {

using S = ImageStatus;

// Every test hangs its images on the one thread made in SetUp. Retries download from a local fake
// server, so the crawler's pauses between images are set to zero.
class ActionsTest : public PagesServerTest {
 protected:
  // Retries take their "image" pause; the tests need none.
  std::string extra_config() const override { return "crawler:\n  image_delay_min: 0\n  image_delay_max: 0\n"; }
  void SetUp() override {
    PagesServerTest::SetUp();
    // thread_ is filled before any test body runs; each seed_image call in the tests uses it as
    // the record's thread.
    thread_ = seed_thread("http://board.example/t");
  }
  // Form routes, which answer with redirects. For example, id 7 and "status" give
  // "/images/7/status".
  std::string path(std::int64_t id, const std::string& action) {
    return "/images/" + std::to_string(id) + "/" + action;
  }
  // JSON routes for the same actions. For example, id 7 and "favorite" give
  // "/api/images/7/favorite".
  std::string api(std::int64_t id, const std::string& action) {
    return "/api/images/" + std::to_string(id) + "/" + action;
  }
  // Posts the display label as the form field "status"; the tests then read the result back with
  // load_image.
  ClientResponse set_status(std::int64_t id, const std::string& label) {
    return client().post_form(path(id, "status"), {{"status", label}});
  }

  std::int64_t thread_ = 0;
};

TEST_F(ActionsTest, StatusFormFollowsLabelsAndProtection) {
  auto favourite = seed_image(thread_, {.status = S::FAVORITE});
  auto rare = seed_image(thread_, {.rare = true});
  auto plain = seed_image(thread_);
  const auto earlier = seed_time(5);
  auto deleted = seed_image(thread_, {.status = S::DELETED, .deleted_at = earlier});

  // The cases run in order on shared records, so each row starts from the status the previous row
  // left. plain stays UNCONFIRMED, then becomes CONFIRMED, then DANGEROUS.
  struct Case {
    std::int64_t id;
    std::string label;
    S expected;
  };
  // clang-format off
  const Case cases[] = {
      {favourite, "削除済み", S::FAVORITE},  // protected: silently kept
      {rare, "削除済み", S::UNCONFIRMED},
      {plain, "FAVORITE", S::UNCONFIRMED},  // member names are no labels
      {plain, "確認済み", S::CONFIRMED},
      {plain, "危険", S::DANGEROUS},
      {deleted, "未確認", S::UNCONFIRMED},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Even a label that is ignored, like a protected record or a member name, still answers with a
    // redirect to "/".
    auto r = set_status(c.id, c.label);
    EXPECT_EQ(r.status, 303) << c.label;
    EXPECT_EQ(r.header("Location"), "/") << c.label;
    EXPECT_EQ(load_image(c.id).status, c.expected) << c.label;
  }
  // Leaving DELETED through the form keeps the deletion time.
  EXPECT_EQ(load_image(deleted).deleted_at, earlier);

  // An unknown id gives 404, and an empty label gives 422.
  EXPECT_EQ(set_status(9999, "未確認").status, 404);
  EXPECT_EQ(client().post_form(path(plain, "status"), {{"status", ""}}).status, 422);

  // The clock stays at or after the login, so the session cookie stays valid.
  const auto frozen = now_utc();
  // A frozen clock makes the deletion time exact, so deleted_at can be compared for equality with
  // the frozen instant.
  test_set_clock([=] { return frozen; });
  EXPECT_EQ(set_status(plain, "削除済み").status, 303);
  EXPECT_EQ(load_image(plain).status, S::DELETED);
  EXPECT_EQ(load_image(plain).deleted_at, frozen);
  // An empty function gives the normal clock back, so later tests do not run on the frozen time.
  test_set_clock({});
}

TEST_F(ActionsTest, TogglesAnswerTheNewFlags) {
  struct Case {
    S before;
    bool rare;
    const char* action;
    S after;
    nlohmann::json answer;
  };
  // Each answer reports the flags after the toggle. LEGENDARY toggled by "favorite" drops to
  // UNCONFIRMED, so both flags are false. LEGENDARY toggled by "legendary" falls back to FAVORITE.
  // can_delete is false whenever the result is favourite or legendary, and also for the rare
  // record in the last row.
  const Case cases[] = {
      {S::LEGENDARY,
       false,
       "favorite",
       S::UNCONFIRMED,
       {{"ok", true}, {"is_favorite", false}, {"is_legendary", false}, {"can_delete", true}}},
      {S::LEGENDARY,
       false,
       "legendary",
       S::FAVORITE,
       {{"ok", true}, {"is_favorite", true}, {"is_legendary", false}, {"can_delete", false}}},
      {S::UNCONFIRMED,
       false,
       "legendary",
       S::LEGENDARY,
       {{"ok", true}, {"is_favorite", true}, {"is_legendary", true}, {"can_delete", false}}},
      {S::DELETED,
       false,
       "favorite",
       S::FAVORITE,
       {{"ok", true}, {"is_favorite", true}, {"is_legendary", false}, {"can_delete", false}}},
      {S::FAVORITE,
       true,
       "favorite",
       S::UNCONFIRMED,
       {{"ok", true}, {"is_favorite", false}, {"is_legendary", false}, {"can_delete", false}}},
  };
  for (const auto& c : cases) {
    // Each case seeds its own record, so the cases cannot affect each other.
    auto id = seed_image(thread_, {.status = c.before, .rare = c.rare});
    auto r = client().post_form(api(id, c.action), {});
    ASSERT_EQ(r.status, 200) << c.action;
    EXPECT_EQ(r.json(), c.answer) << name_of(c.before) << " " << c.action;
    EXPECT_EQ(load_image(id).status, c.after) << name_of(c.before) << " " << c.action;
  }
  // An unknown id gives a JSON 404 whose detail is "Not Found".
  auto missing = client().post_form(api(9999, "favorite"), {});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["detail"], "Not Found");
}

TEST_F(ActionsTest, JsonDeleteMovesOnWithinTheViewersList) {
  auto oldest = seed_image(thread_, {.minute = 1});
  auto middle = seed_image(thread_, {.minute = 2});
  auto newest = seed_image(thread_, {.minute = 3});
  auto video = seed_image(thread_, {.content_type = "video/mp4", .minute = 4});

  // With images at minutes 1, 2 and 3, deleting the middle one points to the oldest.
  // restore_seconds 900 is the fifteen-minute restore window tested below.
  auto r = client().post_form(api(middle, "delete"), {});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), (nlohmann::json{{"ok", true}, {"next_id", oldest}, {"restore_seconds", 900}}));
  EXPECT_EQ(load_image(middle).status, S::DELETED);

  // The last of the list goes back to the one before it.
  EXPECT_EQ(client().post_form(api(oldest, "delete") + "?media=image", {}).json()["next_id"], newest);
  // Alone in its list (or not in it at all): nowhere to go.
  EXPECT_TRUE(client().post_form(api(video, "delete") + "?media=video", {}).json()["next_id"].is_null());
  // newest is a PNG, so it is outside the list selected by media=video and save=pending, and
  // next_id is null.
  EXPECT_TRUE(client().post_form(api(newest, "delete") + "?media=video&save=pending", {}).json()["next_id"].is_null());
  EXPECT_EQ(client().post_form(api(9999, "delete"), {}).status, 404);
  // A rare value that is not a flag is refused with 422.
  EXPECT_EQ(client().post_form(api(newest, "delete") + "?rare=perhaps", {}).status, 422);
}

TEST_F(ActionsTest, JsonDeleteRefusesProtectedRecords) {
  struct Case {
    S status;
    bool rare;
    const char* detail;
  };
  // The favourite check comes before the rare check, so the rare LEGENDARY record gets the
  // favourite message.
  const Case cases[] = {
      {S::FAVORITE, false, "お気に入りは削除できません"},
      {S::LEGENDARY, true, "お気に入りは削除できません"},
      {S::CONFIRMED, true, "レア画像は削除できません"},
  };
  for (const auto& c : cases) {
    auto id = seed_image(thread_, {.status = c.status, .rare = c.rare});
    auto r = client().post_form(api(id, "delete"), {});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["detail"], c.detail);
    // A refused delete leaves the status as it was.
    EXPECT_EQ(load_image(id).status, c.status);
  }
}

TEST_F(ActionsTest, RestoreOnlyWithinFifteenMinutes) {
  // Times after the login, so the session cookie stays valid under the test clock.
  const auto deleted_at = now_utc();
  auto in_time = seed_image(thread_, {.status = S::DELETED, .deleted_at = deleted_at});
  auto too_late = seed_image(thread_, {.status = S::DELETED, .deleted_at = deleted_at});
  auto not_deleted = seed_image(thread_, {.status = S::CONFIRMED});
  EXPECT_EQ(client().post_form(path(9999, "restore"), {}).status, 404);

  // 14 minutes 59 seconds after deletion is still inside the window.
  test_set_clock([&] { return deleted_at + std::chrono::minutes(14) + std::chrono::seconds(59); });
  auto ok = client().post_form(path(in_time, "restore"), {});
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.header("Location"), "/");
  EXPECT_EQ(load_image(in_time).status, S::UNCONFIRMED);
  EXPECT_FALSE(load_image(in_time).deleted_at.has_value());

  // At exactly 15 minutes the restore is already refused, so the window's end is exclusive. A
  // record that was never deleted gets the same refusal text.
  test_set_clock([&] { return deleted_at + std::chrono::minutes(15); });
  for (auto id : {too_late, not_deleted}) {
    auto refused = client().post_form(path(id, "restore"), {});
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("復活期限（15分）が過ぎています"), std::string::npos);
  }
  EXPECT_EQ(load_image(too_late).status, S::DELETED);
  EXPECT_EQ(load_image(not_deleted).status, S::CONFIRMED);
  // Gives the normal clock back for later tests.
  test_set_clock({});
}

TEST_F(ActionsTest, RetryDownloadsOnlyFailedRecords) {
  FakeServer media;
  auto png = make_png();
  ASSERT_FALSE(png.empty());
  media.serve("/pic.png", FakeReply::bytes(png, "image/png"));

  auto failed =
      seed_image(thread_, {.save = SaveStatus::FAILED, .file_path = std::nullopt, .image_url = media.url("/pic.png")});
  {
    auto db = SessionLocal();
    auto record = *db->get_image(failed);
    record.error_message = "HTTP 500";
    record.status = S::CONFIRMED;
    db->update(record);
    db->commit();
  }
  auto saved = seed_image(thread_, {.image_url = media.url("/pic.png")});
  auto pending = seed_image(thread_, {.save = SaveStatus::PENDING, .image_url = media.url("/pic.png")});

  // A retry on a record that has not failed, or on an unknown id, still redirects but fetches
  // nothing; the request count stays at zero.
  for (auto id : {saved, pending, std::int64_t{9999}}) {
    auto r = client().post_form(path(id, "retry"), {});
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), "/");
  }
  EXPECT_EQ(media.count("GET", "/pic.png"), 0);
  EXPECT_EQ(load_image(pending).save_status, SaveStatus::PENDING);

  // Only the failed record is downloaded again. The retry finishes before the response, because
  // the checks that follow run without waiting.
  auto r = client().post_form(path(failed, "retry"), {});
  EXPECT_EQ(r.status, 303);
  auto after = load_image(failed);
  EXPECT_EQ(after.save_status, SaveStatus::SAVED) << after.error_message.value_or("");
  EXPECT_FALSE(after.error_message.has_value());
  EXPECT_EQ(after.status, S::CONFIRMED);
  ASSERT_TRUE(after.file_path.has_value());
  EXPECT_TRUE(std::filesystem::exists(*after.file_path));
  // The status message ends with the completion text of the retry.
  EXPECT_EQ(get_status().last_message, "画像を再ダウンロード中... 完了");
}

}  // namespace
}  // namespace hotami::testing
