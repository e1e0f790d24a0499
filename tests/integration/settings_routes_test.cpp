// The settings page and its maintenance actions over real HTTP against the real server.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app/db.hpp"
#include "app/jobs.hpp"
#include "app/paths.hpp"
#include "app/storage.hpp"
#include "web_client.hpp"

namespace hotami::testing {
namespace {
namespace fs = std::filesystem;

// Distinct credential values, so finding either in a page body cannot happen by chance.
const std::string PASSWORD = "Pw-4f9c2e7d-unique";
const std::string SECRET_KEY = "sk-0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e";

// Each value lies outside its allowed range, or is empty or a checkbox token, so a save shows how
// every field is bounded.
http::Params full_form() {
  return {{"check_interval_min", "30"}, {"check_interval_max", "45"}, {"image_delay_min", "0.2"},
          {"image_delay_max", "500"},   {"thread_delay_min", "200"},  {"thread_delay_max", "1000"},
          {"page_delay_min", "0.1"},    {"page_delay_max", "0.2"},    {"max_file_size_mb", "5000"},
          {"unconfirmed_days", "0"},    {"confirmed_days", "14"},     {"archive_auto_enabled", "on"},
          {"archive_auto_days", ""}};
}

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so each encoded character counts
// once: a three-byte kana adds 1, as does an ASCII letter.
std::size_t code_points(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The text of the element marked data-error="<kind>", after its lead-in, entities decoded.
std::string error_shown(const std::string& page, const std::string& kind, const std::string& lead_in) {
  // Returns an empty string when no element of that kind carries the lead-in.
  const std::string marker = "data-error=\"" + kind + "\">" + lead_in;
  auto start = page.find(marker);
  if (start == std::string::npos) return "";
  start += marker.size();
  // If no </p> follows, find gives npos and substr takes the rest of the page.
  std::string text = page.substr(start, page.find("</p>", start) - start);
  // &amp; is decoded last, so an escaped entity such as &amp;lt; ends as the text &lt; instead of
  // <.
  for (auto [entity, plain] :
       {std::pair{"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    // Searching on from at + 1 skips the character just written, so a replacement is never
    // rescanned as the start of the same entity.
    for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
      text.replace(at, std::string(entity).size(), plain);
  }
  return text;
}

// Fixture running the real server with known credentials and a client that is already logged in.
class SettingsRoutesTest : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    // The file holds only the auth section; everything else comes from defaults, which the save
    // test relies on.
    write_config("auth:\n  username: admin\n  password: " + PASSWORD + "\n  secret_key: " + SECRET_KEY + "\n");
    start_server();
    client_ = WebClient(port_);
    client_.login();
  }

  std::int64_t add_thread() {
    auto db = SessionLocal();
    Thread t;
    // The counter keeps each thread URL unique.
    t.url = "https://board.example/t/" + std::to_string(++threads_);
    db->add(t);
    db->commit();
    return t.id;
  }

  WebClient client_{0};
  int threads_ = 0;
};

TEST_F(SettingsRoutesTest, PageShowsTheCurrentValuesAndNeverTheLoginSecrets) {
  // A client that never logged in is redirected to the login page.
  WebClient stranger(port_);
  auto refused = stranger.get("/settings");
  EXPECT_EQ(refused.status, 303);
  EXPECT_EQ(refused.header("Location"), "/login");

  auto page = client_.get("/settings");
  ASSERT_EQ(page.status, 200);
  // The defaults appear in the rendered inputs; the archive checkbox carries value 1.
  for (const char* field :
       {R"(name="check_interval_min" step="1" required value="120")",
        R"(name="image_delay_min" step="any" required value="2.0")",
        R"(name="max_file_size_mb" step="1" required value="500")", R"(name="archive_auto_enabled" value="1" checked)",
        R"(name="archive_auto_days" step="1" value="30")"})
    EXPECT_NE(page.body.find(field), std::string::npos) << field;
  EXPECT_NE(page.body.find(R"(id="archive-stats")"), std::string::npos);
  EXPECT_EQ(page.body.find(PASSWORD), std::string::npos);
  EXPECT_EQ(page.body.find(SECRET_KEY), std::string::npos);
  // The saved notice appears only after a POST.
  EXPECT_EQ(page.body.find("設定を保存しました"), std::string::npos);
}

TEST_F(SettingsRoutesTest, SavingBoundsTheValuesAndWritesTheWholeFile) {
  // Bounds as the expectations show: 30 and 45 rise to 60, delays below their minimum rise and
  // above their maximum fall (500 to 120, 1000 to 300), 5000 MB falls to 2048, and zero
  // unconfirmed days becomes 1.
  auto r = client_.post_form("/settings", full_form());
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("設定を保存しました"), std::string::npos);
  // The re-rendered page already shows the bounded value.
  EXPECT_NE(r.body.find(R"(name="check_interval_min" step="1" required value="60")"), std::string::npos);
  EXPECT_EQ(r.body.find(PASSWORD), std::string::npos);

  const nlohmann::json expected_crawler = {
      {"check_interval_min", 60}, {"check_interval_max", 60},  {"image_delay_min", 1.0},
      {"image_delay_max", 120.0}, {"thread_delay_min", 120.0}, {"thread_delay_max", 300.0},
      {"page_delay_min", 0.5},    {"page_delay_max", 0.5},     {"max_file_size_mb", 2048}};
  const auto on_disk = load_config();
  // Memory and the file on disk must hold the same bounded values.
  for (const auto& cfg : {config(), on_disk}) {
    for (const auto& [key, value] : expected_crawler.items()) EXPECT_EQ(cfg["crawler"][key], value) << key;
    EXPECT_EQ(cfg["retention"]["unconfirmed_days"], 1);
    EXPECT_EQ(cfg["retention"]["confirmed_days"], 14);
    // The form sent on, yet the stored flag is false; the page's checkbox submits 1. The empty day
    // count leaves 30.
    EXPECT_EQ(cfg["archive"]["auto_enabled"], false);
    EXPECT_EQ(cfg["archive"]["auto_days"], 30);
  }
  // The rest of the mapping is written back untouched.
  EXPECT_EQ(on_disk["auth"]["password"], PASSWORD);
  EXPECT_EQ(on_disk["auth"]["secret_key"], SECRET_KEY);
  // 180 is not in the file written by SetUp, so the saved file carries default values as well.
  EXPECT_EQ(on_disk["crawler"]["request_timeout"], 180);
}

TEST_F(SettingsRoutesTest, MissingOrMalformedFieldsChangeNothing) {
  // Snapshots of the raw file and the in-memory mapping, taken before the bad posts.
  const auto file_before = read_file(paths().config_path);
  const auto config_before = config();
  http::Params missing = full_form();
  std::erase_if(missing, [](const auto& kv) { return kv.first == "page_delay_max"; });
  http::Params malformed = full_form();
  for (auto& [k, v] : malformed)
    if (k == "check_interval_max") v = "soon";
  // A missing field and a non-numeric one are both rejected with 422, with memory and file left as
  // they were.
  for (const auto& form : {missing, malformed}) {
    auto r = client_.post_form("/settings", form);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(config(), config_before);
    EXPECT_EQ(read_file(paths().config_path), file_before);
  }
}

TEST_F(SettingsRoutesTest, AConfigurationFileThatCannotBeWrittenGivesTheErrorAnswer) {
  fs::remove(paths().config_path);
  fs::create_directory(paths().config_path);  // a directory cannot be written as a file
  auto r = client_.post_form("/settings", full_form());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.find("設定を保存しました"), std::string::npos);
  // The new values reach memory before the file write fails, so memory and disk now differ.
  EXPECT_EQ(config()["crawler"]["check_interval_min"], 60) << "memory keeps the new values";
  // Removes the directory left in place of the configuration file.
  fs::remove(paths().config_path);
}

TEST_F(SettingsRoutesTest, ArchiveNowWithZeroDaysArchivesMediaOlderThanOneDay) {
  // The records share one post directory and differ only in discovery time.
  const auto thread = add_thread();
  const auto post_dir = get_post_dir(thread, 1);
  auto add = [&](const std::string& name, DateTime discovered) {
    const auto file = post_dir / name;
    write_file(file, "medium " + name);
    auto db = SessionLocal();
    ImageRecord r;
    r.thread_id = thread;
    r.res_no = 1;
    r.image_url = "https://img.example/" + name;
    r.file_path = file.string();
    r.save_status = SaveStatus::SAVED;
    r.discovered_at = discovered;
    db->add(r);
    db->commit();
    return r.id;
  };
  const auto old_id = add("old.icvault", now_utc() - std::chrono::hours(26));
  const auto new_id = add("new.icvault", now_utc() - std::chrono::hours(20));

  // Zero days acts as one: the 26-hour-old medium is archived and the 20-hour-old one is not.
  auto r = client_.post_form("/settings/archive", {{"archive_days", "0"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"(data-result="archive")"), std::string::npos);
  auto db = SessionLocal();
  // An archived record's path turns into a zip: reference.
  EXPECT_TRUE(db->get_image(old_id)->file_path->starts_with("zip:"));
  EXPECT_FALSE(db->get_image(new_id)->file_path->starts_with("zip:"));
  const auto status = get_status();
  EXPECT_FALSE(status.busy);
  // The job has finished and left its completion message.
  EXPECT_EQ(status.last_message, "ZIPアーカイブ中... 完了");
}

TEST_F(SettingsRoutesTest, RepairWhoseSecondPhaseFailsShowsTheFiguresAndTheCutError) {
  const auto thread = add_thread();
  {
    auto db = SessionLocal();
    ImageRecord broken;
    broken.thread_id = thread;
    broken.res_no = 1;
    // Never fetched: the run fails on its first write.
    broken.image_url = "http://127.0.0.1:9/never.jpg";
    broken.save_status = SaveStatus::FAILED;
    db->add(broken);
    // The re-download's first write (the record back to PENDING) is refused by the store.
    db->execute(
        "CREATE TRIGGER refuse_pending BEFORE UPDATE ON images WHEN NEW.save_status = 'PENDING' "
        "BEGIN SELECT RAISE(ABORT, '" +
        std::string(600, 'E') + "'); END");
    db->commit();
  }
  // Earlier phases finish and show their figures; the re-download phase then aborts on the
  // trigger.
  auto r = client_.post_form("/settings/repair", {});
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"(data-result="repair")"), std::string::npos);
  EXPECT_NE(r.body.find("ディスク上のファイル"), std::string::npos);
  EXPECT_EQ(r.body.find("<tr><th>元画像の再取得</th>"), std::string::npos) << "no upgrade figures after its failure";
  const auto error = error_shown(r.body, "repair", "ストレージ修復でエラーが発生しました: ");
  // The shown error is cut to 500 characters, counted as code points, from a message longer than
  // 600.
  EXPECT_EQ(code_points(error), 500u) << error;
  EXPECT_NE(error.find("EEEE"), std::string::npos);
  // The job still ends with its completion message, and the failure reaches the log.
  EXPECT_EQ(get_status().last_message, "ストレージを修復中... 完了");
  EXPECT_NE(log_text().find("Storage repair failed"), std::string::npos);
}

TEST_F(SettingsRoutesTest, ActionsWithNothingToDoShowTheirEmptyFigures) {
  struct Case {
    const char* path;
    const char* result;
    const char* job;
  };
  // Three maintenance actions run on a database with no records for them to touch.
  const Case cases[] = {
      {"/settings/rare-scan", "rare-scan", "レア画像をスキャン中... 完了"},
      {"/settings/redownload", "redownload", "元画像を再取得中... 完了"},
      {"/settings/repair", "repair", "ストレージを修復中... 完了"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = client_.post_form(c.path, {});
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(std::string("data-result=\"") + c.result + "\""), std::string::npos);
    EXPECT_EQ(r.body.find("data-error="), std::string::npos);
    EXPECT_EQ(get_status().last_message, c.job);
  }
}

TEST_F(SettingsRoutesTest, CrawlNowGivesWayToARunningPass) {
  // The test itself holds the lock, as a scheduled pass would.
  ASSERT_TRUE(crawl_lock().try_acquire());  // a scheduled pass is running
  auto r = client_.post_form("/crawl-now", {});
  // Released only after the response, so the request saw the lock held.
  crawl_lock().release();
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/");
  // The empty message shows that no job ran.
  EXPECT_EQ(get_status().last_message, "") << "no job was started";

  auto again = client_.post_form("/crawl-now", {});
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(again.header("Location"), "/");
  // With the lock free the crawl runs through, releases the lock and logs a manual run.
  EXPECT_EQ(get_status().last_message, "スレッドをチェック中... 完了");
  EXPECT_FALSE(crawl_lock().locked());
  EXPECT_NE(log_text().find("Manual crawl: "), std::string::npos);
}

}  // namespace
}  // namespace hotami::testing
