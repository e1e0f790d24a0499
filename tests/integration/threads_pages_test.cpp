// Thread registration, switches, rescan, deletion and the board overview over real HTTP,
// with a fake board on loopback for the rescan's check.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/post.hpp>

#include "app/crawler/board.hpp"
#include "app/db.hpp"
#include "app/jobs.hpp"
#include "app/media_ref.hpp"
#include "app/paths.hpp"
#include "app/site_hosts.hpp"
#include "fake_server.hpp"
#include "platform/event_loop.hpp"
#include "webui_seed.hpp"

namespace hotami::testing {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Fixture over the running pages server: helpers post the thread forms through the logged-in
// client and read the results back through fresh database sessions.
class ThreadsPagesTest : public PagesServerTest {
 protected:
  // Sets each crawler image and page delay bound to 0 for the rescan test below, which fetches the
  // fake board before it answers.
  std::string extra_config() const override {
    return "crawler:\n  image_delay_min: 0\n  image_delay_max: 0\n  page_delay_min: 0\n  page_delay_max: 0\n";
  }
  ClientResponse add(const std::string& url, const std::string& fast_mode = "") {
    return client().post_form("/threads/add", {{"url", url}, {"fast_mode", fast_mode}});
  }
  std::vector<Thread> threads() { return SessionLocal()->threads(); }
  // Counts the processed_responses rows of one thread: deletion must drop these rows and a rescan
  // must rebuild them.
  std::int64_t processed_rows(std::int64_t thread_id) {
    return SessionLocal()->scalar_int("SELECT COUNT(*) FROM processed_responses WHERE thread_id = ?", {thread_id});
  }
  // Runs `f` on the server's event loop, where the crawl lock lives, and waits for it.
  void on_server_loop(std::function<void()> f) {
    // f and done are captured by reference; they outlive the handler because the wait below
    // returns only after set_value. A failing ASSERT inside f returns from f alone, so set_value
    // still runs and the wait cannot hang on it.
    std::promise<void> done;
    asio::post(event_loop(), [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
};

// Each case is one registration, checked by its stored url, board type and fast flag.
TEST_F(ThreadsPagesTest, RegistrationTrimsNormalisesAndRefusesNonHttp) {
  const std::string fivechan = "https://" + std::string(FIVECHAN_DOMAIN) + "/t/123";
  const std::string legmemory = "https://" + std::string(LEGMEMORY_HOST) + "/bbs/talk/joyfulyy.cgi";
  struct Case {
    std::string url;
    std::string fast_mode;
    std::string stored_url;
    std::string board;
    bool fast;
  };
  // Worked cases: surrounding spaces and CR/LF are cut; "httpfoo" is accepted as a generic thread;
  // a 5chan thread is stored with "/all" appended and ignores fast_mode "1"; for legmemory, "1"
  // sets fast while "on" and empty do not.
  const Case cases[] = {
      {"  http://board.example/a \r\n", "", "http://board.example/a", "generic", false},
      {"httpfoo", "", "httpfoo", "generic", false},
      {fivechan, "1", fivechan + "/all", "5chan_jp", false},
      {legmemory + "?a", "1", legmemory + "?a", "legmemory", true},
      {legmemory + "?b", "on", legmemory + "?b", "legmemory", false},
      {legmemory + "?c", "", legmemory + "?c", "legmemory", false},
  };
  for (const auto& c : cases) {
    auto r = add(c.url, c.fast_mode);
    EXPECT_EQ(r.status, 303) << c.url;
    EXPECT_EQ(r.header("Location"), "/threads");
    auto stored = SessionLocal()->threads("WHERE url = ?", {c.stored_url});
    ASSERT_EQ(stored.size(), 1u) << c.url;
    EXPECT_EQ(stored[0].board_type, c.board) << c.url;
    EXPECT_EQ(stored[0].fast_mode, c.fast) << c.url;
    EXPECT_TRUE(stored[0].enabled);
    EXPECT_EQ(stored[0].last_res_no, 0);
  }
  // The same 5chan thread with its "/all" ending is the thread already stored.
  const auto count = threads().size();
  // Re-adding the stored "/all" form and a trailing-slash form both still answer 303, yet the
  // count check shows neither added a row.
  EXPECT_EQ(add(fivechan + "/all").status, 303);
  EXPECT_EQ(add(fivechan + "/").status, 303);
  EXPECT_EQ(threads().size(), count);

  // An uppercase scheme, another scheme and an all-space value are refused with the form page
  // again (200 plus the error text), and nothing is stored.
  for (const char* refused : {"HTTP://board.example/x", "ftp://board.example/x", "   "}) {
    auto r = add(refused);
    EXPECT_EQ(r.status, 200) << refused;
    EXPECT_TRUE(contains(r.body, "有効なURLを入力してください")) << refused;
  }
  EXPECT_EQ(threads().size(), count);
  // An empty url field gets 422 rather than the 200 error page the all-space value above gets.
  EXPECT_EQ(add("").status, 422);
}

// Toggle flips enabled on each call, so two calls restore it; fast changes nothing on a generic
// thread and turns fast mode on for a legmemory one.
TEST_F(ThreadsPagesTest, TogglesAndFastModeOnlyForLegmemory) {
  auto generic = seed_thread("http://board.example/g");
  auto leg = seed_thread("https://" + std::string(LEGMEMORY_HOST) + "/bbs/talk/joyfulyy.cgi", "legmemory");

  EXPECT_EQ(client().post_form("/threads/" + std::to_string(generic) + "/toggle", {}).status, 303);
  EXPECT_FALSE(load_thread(generic)->enabled);
  client().post_form("/threads/" + std::to_string(generic) + "/toggle", {});
  EXPECT_TRUE(load_thread(generic)->enabled);

  client().post_form("/threads/" + std::to_string(generic) + "/fast", {});
  EXPECT_FALSE(load_thread(generic)->fast_mode);
  client().post_form("/threads/" + std::to_string(leg) + "/fast", {});
  EXPECT_TRUE(load_thread(leg)->fast_mode);

  // An unknown id gets the same 303 to /threads for all four actions, not a 404; only a
  // non-numeric id is refused, with 422.
  for (const char* action : {"toggle", "fast", "delete", "rescan"}) {
    auto r = client().post_form(std::string("/threads/9999/") + action, {});
    EXPECT_EQ(r.status, 303) << action;
    EXPECT_EQ(r.header("Location"), "/threads") << action;
  }
  EXPECT_EQ(client().post_form("/threads/x/toggle", {}).status, 422);
}

// Deleting a thread removes its row, image records, processed rows, loose file, thumbnail and
// archive member. A record of another thread that points at the member's loose source keeps both
// its record and that file.
TEST_F(ThreadsPagesTest, DeletionTakesEveryRecordAndFileOfTheThread) {
  auto doomed = seed_thread("http://board.example/doomed");
  auto kept = seed_thread("http://board.example/kept");
  auto file = [&](const std::string& name) {
    auto p = paths().data_dir / "images" / name;
    write_file(p, name);
    return p.string();
  };
  auto loose = file("a.icvault");
  auto thumb = file("a_thumb.icvault");
  auto member_source = file("b.icvault");
  // Stores b.icvault as member res_2/b.icvault of the doomed thread's archive and returns the
  // media ref a record keeps; the source file stays on disk.
  auto member = add_file_to_thread_archive(doomed, "res_2/b.icvault", member_source);
  seed_image(doomed, {.status = ImageStatus::FAVORITE, .file_path = loose, .thumb_path = thumb});
  seed_image(doomed, {.rare = true, .file_path = member});
  seed_image(doomed, {.status = ImageStatus::LEGENDARY, .file_path = std::nullopt});
  auto other = seed_image(kept, {.file_path = member_source});
  {
    auto db = SessionLocal();
    ProcessedResponse p;
    p.thread_id = doomed;
    p.res_no = 1;
    db->add(p);
    db->commit();
  }

  EXPECT_EQ(client().post_form("/threads/" + std::to_string(doomed) + "/delete", {}).status, 303);
  EXPECT_FALSE(load_thread(doomed).has_value());
  EXPECT_EQ(SessionLocal()->scalar_int("SELECT COUNT(*) FROM images WHERE thread_id = ?", {doomed}), 0);
  EXPECT_EQ(processed_rows(doomed), 0);
  EXPECT_FALSE(std::filesystem::exists(loose));
  EXPECT_FALSE(std::filesystem::exists(thumb));
  EXPECT_FALSE(media_exists(member));
  EXPECT_EQ(load_image(other).thread_id, kept);
  EXPECT_TRUE(std::filesystem::exists(member_source));
}

// A rescan resets the thread's progress and crawls it before answering, unless a crawl holds the
// lock, in which case it changes nothing.
TEST_F(ThreadsPagesTest, RescanStartsTheThreadOverAndChecksItAtOnce) {
  FakeServer board;
  auto png = make_png();
  ASSERT_FALSE(png.empty());
  // The fake board serves one post, numbered 1, whose body links the PNG on the same server.
  board.serve("/pic.png", FakeReply::bytes(png, "image/png"));
  board.serve(
      "/thread.html",
      FakeReply::html("<html><head><title>板のスレ</title></head><body><dl><dt>1 名無し 2024/05/01 12:00:00</dt>"
                      "<dd>見て " +
                      board.url("/pic.png") + "</dd></dl></body></html>"));
  // The seeded state is what the rescan must undo: an old image record, last_res_no 5,
  // full_scan_done and a processed row for post 1.
  auto t = seed_thread(board.url("/thread.html"));
  auto before = seed_image(t, {.image_url = "http://img.example/old.jpg"});
  {
    auto db = SessionLocal();
    auto thread = *db->get_thread(t);
    thread.last_res_no = 5;
    thread.full_scan_done = true;
    db->update(thread);
    ProcessedResponse p;
    p.thread_id = t;
    p.res_no = 1;
    db->add(p);
    db->commit();
  }

  // While a crawl holds the lock nothing happens.
  on_server_loop([] { ASSERT_TRUE(crawl_lock().try_acquire()); });
  // The refused rescan still answers 303; last_res_no staying at 5 and zero requests to the fake
  // board are the proof that it did nothing.
  EXPECT_EQ(client().post_form("/threads/" + std::to_string(t) + "/rescan", {}).status, 303);
  on_server_loop([] { crawl_lock().release(); });
  EXPECT_EQ(load_thread(t)->last_res_no, 5);
  EXPECT_EQ(board.total_requests(), 0);

  auto r = client().post_form("/threads/" + std::to_string(t) + "/rescan", {});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/threads");
  auto thread = *load_thread(t);
  // The page has one post, so last_res_no goes from 5 back to 1, the title comes from <title>, and
  // post 1 is recorded again as the only processed row.
  EXPECT_EQ(thread.last_res_no, 1);
  EXPECT_EQ(thread.title.value_or(""), "板のスレ");
  EXPECT_EQ(processed_rows(t), 1);
  // The old record keeps its id, so existing records survive the rescan; the new record for the
  // PNG is already saved when the request returns.
  auto records = SessionLocal()->images("WHERE thread_id = ? ORDER BY id", {t});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, before);
  EXPECT_EQ(records[1].image_url, board.url("/pic.png"));
  EXPECT_EQ(records[1].save_status, SaveStatus::SAVED) << records[1].error_message.value_or("");
  EXPECT_EQ(get_status().last_message, "スレッド再スキャン中... 完了");
  on_server_loop([] { EXPECT_FALSE(crawl_lock().locked()); });
}

// A thread of board type direct is left as it is by rescan, and the thread list shows its title
// with the direct-URL label.
TEST_F(ThreadsPagesTest, PseudoThreadsAreNeverRescanned) {
  auto direct = seed_thread("direct://single-import", "direct", "単体取得");
  EXPECT_EQ(client().post_form("/threads/" + std::to_string(direct) + "/rescan", {}).status, 303);
  EXPECT_EQ(load_thread(direct)->board_type, "direct");
  EXPECT_TRUE(contains(client().get("/threads").body, "単体取得（URL直接）"));
}

// busy has five records at minutes 1 to 5. The count of 4 leaves out the DELETED record at minute
// 5 but keeps the FAILED and PENDING ones. The preview is minute 2's thumbnail, not the newer
// DELETED record's.
TEST_F(ThreadsPagesTest, BoardsCountLiveRecordsAndPreviewTheNewestThumbnail) {
  auto thumb = paths().data_dir / "images" / "thumb.icvault";
  write_file(thumb, "webp");
  auto busy = seed_thread("http://board.example/busy", "generic", "賑やかなスレ");
  auto quiet = seed_thread("http://board.example/quiet", "5ch", "静かなスレ");
  seed_image(busy, {.thumb_path = thumb.string(), .minute = 1});
  auto newest_thumb = seed_image(busy, {.thumb_path = thumb.string(), .minute = 2});
  seed_image(busy, {.save = SaveStatus::FAILED, .file_path = std::nullopt, .minute = 3});
  seed_image(busy, {.save = SaveStatus::PENDING, .minute = 4});
  seed_image(busy, {.status = ImageStatus::DELETED, .thumb_path = thumb.string(), .minute = 5});
  // quiet has only a DELETED record, so it shows a count of 0 and the no-image placeholder.
  seed_image(quiet, {.status = ImageStatus::DELETED, .thumb_path = thumb.string()});

  auto r = client().get("/boards");
  ASSERT_EQ(r.status, 200);
  auto quiet_at = r.body.find("静かなスレ");
  auto busy_at = r.body.find("賑やかなスレ");
  ASSERT_NE(quiet_at, std::string::npos);
  ASSERT_NE(busy_at, std::string::npos);
  EXPECT_LT(quiet_at, busy_at);  // newest registration first
  EXPECT_TRUE(contains(r.body, "<strong>4</strong> 件"));
  EXPECT_TRUE(contains(r.body, "<strong>0</strong> 件"));
  EXPECT_TRUE(contains(r.body, "src=\"/thumb/" + std::to_string(newest_thumb) + "\""));
  EXPECT_TRUE(contains(r.body, "画像なし"));
  EXPECT_TRUE(contains(r.body, "href=\"/?thread_id=" + std::to_string(busy) + "\""));
}

}  // namespace
}  // namespace hotami::testing
