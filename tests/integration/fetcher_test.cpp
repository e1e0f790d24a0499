// The thread fetcher against a fake board server that answers for the site hosts.
#include "app/crawler/fetcher.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "fake_server.hpp"
#include "platform/http_client.hpp"
#include "run_task.hpp"
#include "test_env.hpp"

namespace hotami {
namespace {

using testing::FakeReply;
using testing::FakeServer;
using testing::run_task;

// SetUp maps each of these hosts to server_, so every request the fetcher makes reaches the fake
// server.
const std::vector<std::string> HOSTS = {"example.org", "may.2chan.net", "mi.5ch.net", "5chan.jp", "legmemory.net",
                                        "board.peta2.jp"};

// Keeps the order of data.posts, so comparing vectors also checks that posts are sorted.
std::vector<std::int64_t> numbers(const ThreadData& data) {
  std::vector<std::int64_t> out;
  for (const auto& p : data.posts) out.push_back(p.res_no);
  return out;
}

const Post& post(const ThreadData& data, std::int64_t number) {
  for (const auto& p : data.posts) {
    if (p.res_no == number) return p;
  }
  // Throwing turns a missing post into a test failure instead of a dangling reference.
  throw std::runtime_error("no post " + std::to_string(number));
}

class FetcherTest : public testing::AppDirTest {
 protected:
  void SetUp() override {
    AppDirTest::SetUp();
    write_config("crawler:\n  request_timeout: 5\n  user_agent: FetcherTest/2.0\n");
    std::vector<std::string> entries;
    for (const auto& host : HOSTS) entries.push_back(server_.connect_to_entry(host));
    http::test_set_connect_to(entries);
    // The sleeper records only the kind of pause and finishes at once, so tests run without delays
    // and can count "page" pauses.
    pacing_.test_sleeper = [this](std::string_view kind, double) -> Task<void> {
      pauses_.emplace_back(kind);
      co_return;
    };
  }
  void TearDown() override {
    // Clears the host mapping so later tests do not inherit the fake server.
    http::test_set_connect_to({});
    AppDirTest::TearDown();
  }

  void serve(const std::string& host, const std::string& target, const std::string& fixture,
             const std::string& content_type = "text/html; charset=utf-8") {
    server_.serve_fixture(host, target, "boards/" + fixture, content_type);
  }

  // Each call uses a new ThreadFetcher, shares pacing_, and runs the task to completion through
  // run_task.
  ThreadData fetch(const std::string& url, std::int64_t since_res = 0, bool full_backfill = false) {
    ThreadFetcher fetcher(pacing_);
    return run_task(fetcher.fetch_thread(url, since_res, full_backfill));
  }

  int gets(const std::string& target) const { return server_.count("GET", target); }

  FakeServer server_;
  PacingContext pacing_;
  std::vector<std::string> pauses_;
};

// --- generic boards ------------------------------------------------------------------

TEST_F(FetcherTest, GenericPageReadsFirstPairOfEachDefinitionList) {
  serve("example.org", "/thread/1.html", "generic/dl_posts.html");
  const std::string url = "http://example.org/thread/1.html";
  ThreadData data = fetch(url);
  EXPECT_EQ(data.title, "画像スレ & その他");
  EXPECT_EQ(numbers(data), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(post(data, 1).body, " 最初の投稿 \nhttps://i.example.com/one.jpg");
  EXPECT_EQ(post(data, 1).datetime, make_datetime(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(post(data, 1).res_url, url + "#1");
  EXPECT_EQ(post(data, 2).body, "二番目");
  EXPECT_EQ(post(data, 2).datetime, make_datetime(2024, 1, 3, 10, 20, 30));
  EXPECT_EQ(post(data, 3).body, "three");  // numbered in full-width digits
  EXPECT_EQ(post(data, 3).datetime, std::nullopt);
  EXPECT_TRUE(pauses_.empty());

  auto seen = server_.requests();
  // A single GET, carrying the configured User-Agent and no Referer.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("User-Agent"), "FetcherTest/2.0");
  EXPECT_EQ(seen[0].header("Referer"), "");
}

TEST_F(FetcherTest, GenericPageFallsBackToPostLikeElementsWhenNoNewDlPost) {
  serve("example.org", "/thread/1.html", "generic/dl_posts.html");
  // With since_res 2, only post 3 of the definition-list posts is newer.
  EXPECT_EQ(numbers(fetch("http://example.org/thread/1.html", 2)), (std::vector<std::int64_t>{3}));

  // With since_res 3, no definition-list post is newer, so post 4 comes from the post-like
  // elements instead.
  ThreadData fallback = fetch("http://example.org/thread/1.html", 3);
  ASSERT_EQ(fallback.posts.size(), 1u);
  EXPECT_EQ(fallback.posts[0].res_no, 4);
  EXPECT_EQ(fallback.posts[0].body, "dlがあるので使われない");
  EXPECT_EQ(fallback.posts[0].datetime, std::nullopt);
  EXPECT_EQ(fallback.posts[0].res_url, "http://example.org/thread/1.html#4");
}

TEST_F(FetcherTest, FutabaThreadIsReadByTheGenericRule) {
  serve("may.2chan.net", "/b/res/100.htm", "generic/class_fallback.html");
  const std::string url = "http://may.2chan.net/b/res/100.htm";
  // The URL is detected as futaba, yet the posts below are read by the generic rule.
  EXPECT_EQ(ThreadFetcher::detect_board_type(url), "futaba");
  // since_res 10 keeps posts 11 to 14.
  ThreadData data = fetch(url, 10);
  EXPECT_EQ(data.title, "futaba thread");
  EXPECT_EQ(numbers(data), (std::vector<std::int64_t>{11, 12, 13, 14}));
  EXPECT_EQ(post(data, 11).body, "本文 \n100.jpg");
  EXPECT_EQ(post(data, 12).body, "\n\n返信 https://i.example.com/two.png");  // text nodes "\n" and the quote
  EXPECT_EQ(post(data, 13).body, "入れ子");
  EXPECT_EQ(post(data, 14).body, "入れ子");
  EXPECT_EQ(post(data, 14).res_url, url + "#14");
}

// --- 5ch -----------------------------------------------------------------------------

TEST_F(FetcherTest, FivechBodiesCarryLinkTargetsAndImageSources) {
  serve("mi.5ch.net", "/test/read.cgi/news4vip/1700000000/", "fivech/thread.html");
  const std::string url = "http://mi.5ch.net/test/read.cgi/news4vip/1700000000/";
  ThreadData data = fetch(url);
  EXPECT_EQ(data.title, "【画像】テストスレ Part1");
  EXPECT_EQ(numbers(data), (std::vector<std::int64_t>{1, 2, 3}));
  // The expected text pins the exact spacing and the joining of link text with link targets, so
  // any change to text extraction shows up here.
  EXPECT_EQ(post(data, 1).body,
            " 見て https://img.example.com/a.jpghttps://img.example.com/a.jpg   "
            "http://mi.5ch.net/test/read.cgi/news4vip/test/read.cgi/x/1/2>>2"
            "\nhttp://mi.5ch.net/thumbs/b.png");
  EXPECT_EQ(post(data, 1).datetime, make_datetime(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(post(data, 2).body, "画像 https://i.example.com/c.gif です");
  EXPECT_EQ(post(data, 3).body, "\nhttps://i.example.com/d.webp");
  EXPECT_EQ(post(data, 3).res_url, url + "/3");  // a stored trailing slash gives "//3"
  // The thread page is fetched once.
  EXPECT_EQ(gets("/test/read.cgi/news4vip/1700000000/"), 1);
  EXPECT_TRUE(pauses_.empty());

  // A second fetch with since_res 2 returns only post 3.
  EXPECT_EQ(numbers(fetch(url, 2)), (std::vector<std::int64_t>{3}));
}

TEST_F(FetcherTest, FivechListOfAllPostsInOneDlYieldsOnlyTheFirst) {
  serve("mi.5ch.net", "/test/read.cgi/old/1/", "fivech/one_dl.html");
  ThreadData data = fetch("http://mi.5ch.net/test/read.cgi/old/1/");
  // Only the first post is read when every post sits in one definition list.
  EXPECT_EQ(numbers(data), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(post(data, 1).body, "一番目 https://i.example.com/1.jpg");
}

// --- 5chan ---------------------------------------------------------------------------

class FivechanFetchTest : public FetcherTest {
 protected:
  void SetUp() override {
    FetcherTest::SetUp();
    // Three pages of one thread; page 1 is the base URL itself.
    serve("5chan.jp", "/board/12345/all", "fivechan/page1.html");
    serve("5chan.jp", "/board/12345/all/2", "fivechan/page2.html");
    serve("5chan.jp", "/board/12345/all/3", "fivechan/page3.html");
  }
  const std::string base_ = "http://5chan.jp/board/12345/all";
};

TEST_F(FivechanFetchTest, FirstVisitWalksThePaginationAndMergesAllPages) {
  // The request counts show that "/?from=list" is never sent: the three targets get 2 each, and
  // 2+2+2 equals the total of 6.
  ThreadData data = fetch(base_ + "/?from=list");
  EXPECT_EQ(data.title, "5chanのスレ");
  EXPECT_EQ(numbers(data), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  // Each page once by the walk and once to be read; the other thread's link is not followed.
  EXPECT_EQ(gets("/board/12345/all"), 2);
  EXPECT_EQ(gets("/board/12345/all/2"), 2);
  EXPECT_EQ(gets("/board/12345/all/3"), 2);
  EXPECT_EQ(server_.total_requests(), 6);
  // Four "page" pauses for six requests, and no pause of any other kind.
  EXPECT_EQ(pauses_, (std::vector<std::string>(4, "page")));

  EXPECT_EQ(post(data, 1).body,
            "1\n名無し\n2024/02/03(土) 04:05:06\n"
            "http://cdn.5chan.jp/file/smartthumb/abc123.jpg\n"
            "https://cdn2.5chan.jp/file/moviesumb/smartthumb/vid777.jpg\n"
            "https://cdn.5chan.jp/file/plane/vid777.mp4\n"
            "http://5chan.jp/file/plane/vid777.mov\n"
            "https://img.5chan.jp/disp/abc123");
  EXPECT_EQ(post(data, 1).datetime, make_datetime(2024, 2, 3, 4, 5, 6));
  EXPECT_EQ(post(data, 1).res_url, base_ + "/1");
  // Three header lines and one thumbnail.
  EXPECT_EQ(post(data, 2).body, "No.2\n一行目\n二行目\nhttps://cdn.5chan.jp/file/smartthumb/def456.png");
  EXPECT_EQ(post(data, 2).datetime, make_datetime(2024, 2, 3, 4, 6, 0));
  EXPECT_EQ(post(data, 3).body, "三番 (二頁目)");  // the later page in sorted order wins
  EXPECT_EQ(post(data, 4).body, "四番\nhttp://5chan.jp/img/ghi789.jpg");
  EXPECT_EQ(post(data, 5).datetime, make_datetime(2024, 2, 4, 7, 8, 0));
}

TEST_F(FivechanFetchTest, LaterVisitRequestsTheThreadBaseTwiceAndNothingElse) {
  // Only the base is read (twice), so post 3 is page one's copy and no pause is taken.
  ThreadData data = fetch(base_, 1);
  EXPECT_EQ(numbers(data), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(post(data, 3).body, "三番 (一頁目)");
  EXPECT_EQ(gets("/board/12345/all"), 2);
  EXPECT_EQ(server_.total_requests(), 2);
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(FivechanFetchTest, FailedPageEndsTheFetchWithTheUrlAndStatus) {
  // serve_on replaces page 3 with a bare 503 answer.
  server_.serve_on("5chan.jp", "/board/12345/all/3", FakeReply::status_only(503));
  try {
    fetch(base_);
    FAIL() << "a 503 page must fail the fetch";
  } catch (const http::StatusError& e) {
    // The StatusError carries the status, and its message names the failing page URL.
    EXPECT_EQ(e.status, 503);
    EXPECT_NE(std::string(e.what()).find(base_ + "/3"), std::string::npos) << e.what();
  }
}

// --- legmemory -----------------------------------------------------------------------

class LegmemoryFetchTest : public FetcherTest {
 protected:
  void SetUp() override {
    FetcherTest::SetUp();
    serve("legmemory.net", "/bbs/photo/joyfulyy.cgi", "legmemory/photo_page0.html");
    serve("legmemory.net", "/bbs/photo/joyfulyy.cgi?page=5", "legmemory/photo_page5.html");
    serve("legmemory.net", "/bbs/photo/joyfulyy.cgi?page=10", "legmemory/photo_page10.html");
    serve("legmemory.net", "/bbs/photo/joyfulyy.cgi?page=15", "legmemory/photo_page15.html");
  }
  const std::string base_ = "http://legmemory.net/bbs/photo/joyfulyy.cgi";
  const std::string img2_ = "http://legmemory.net/bbs/photo/img2/";
};

TEST_F(LegmemoryFetchTest, FirstVisitReadsEveryOffsetAndKeepsTheLongerCopy) {
  // The "?mode=view" query is dropped: the base goes out twice without it, then offsets 5, 10 and
  // 15 follow.
  ThreadData data = fetch(base_ + "?mode=view");
  EXPECT_EQ(server_.request_lines(),
            (std::vector<std::string>{"GET /bbs/photo/joyfulyy.cgi", "GET /bbs/photo/joyfulyy.cgi",
                                      "GET /bbs/photo/joyfulyy.cgi?page=5", "GET /bbs/photo/joyfulyy.cgi?page=10",
                                      "GET /bbs/photo/joyfulyy.cgi?page=15"}));
  // One pause before each of the three offset pages.
  EXPECT_EQ(pauses_, (std::vector<std::string>(3, "page")));
  EXPECT_EQ(data.title, "写真掲示板");
  // Posts from all four pages, merged and sorted by number.
  EXPECT_EQ(numbers(data), (std::vector<std::int64_t>{95, 100, 110, 119, 120}));
  // Originals only: no thumbnails, no clip icons, no img copies on a photo board, no query.
  EXPECT_EQ(post(data, 120).body, img2_ + "120_1.jpg\n" + img2_ + "120_2.PNG");
  EXPECT_EQ(post(data, 120).datetime, make_datetime(2024, 3, 4, 5, 6, 7));
  EXPECT_EQ(post(data, 120).res_url, base_ + "#No.120");
  EXPECT_EQ(post(data, 119).body, img2_ + "119_1.jpg\n" + img2_ + "119_2.jpg");  // longer copy of page 5
  EXPECT_EQ(post(data, 110).body, img2_ + "110_1.jpg");                          // equal length: first met
  EXPECT_EQ(post(data, 95).res_url, base_ + "#No.95");
}

TEST_F(LegmemoryFetchTest, OrdinaryVisitReadsOnlyTheFirstPageAboveSinceRes) {
  // since_res 115 reads only the base (twice) with no pause, so post 119 has the single image
  // shown on page 0 rather than page 5's longer copy.
  ThreadData data = fetch(base_, 115);
  EXPECT_EQ(server_.request_lines(),
            (std::vector<std::string>{"GET /bbs/photo/joyfulyy.cgi", "GET /bbs/photo/joyfulyy.cgi"}));
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(numbers(data), (std::vector<std::int64_t>{119, 120}));
  EXPECT_EQ(post(data, 119).body, img2_ + "119_1.jpg");
}

TEST_F(LegmemoryFetchTest, FullBackfillReadsEveryPageAndEveryPost) {
  // full_backfill overrides since_res 500: every post comes back after 5 requests.
  ThreadData data = fetch(base_, 500, true);
  EXPECT_EQ(numbers(data), (std::vector<std::int64_t>{95, 100, 110, 119, 120}));
  EXPECT_EQ(server_.total_requests(), 5);
}

TEST_F(LegmemoryFetchTest, OffsetsStepByFiveUpToTheHighestLinked) {
  struct Case {
    std::string links;
    std::vector<std::string> pages;
  };
  // Links to page 12 and page 3 give offsets 5 and 10, in steps of five up to 12, so 15 is not
  // fetched; with no page link only the base is read; a full-width ５ counts as 5.
  const std::vector<Case> cases = {
      {"<a href='joyfulyy.cgi?page=12'>x</a><a href='joyfulyy.cgi?page=3'>y</a>", {"", "?page=5", "?page=10"}},
      {"<a href='joyfulyy.cgi'>top</a>", {""}},
      {"<a href='joyfulyy.cgi?page=５'>全角</a>", {"", "?page=5"}},
  };
  for (const auto& c : cases) {
    // Clearing the log makes each case compare only its own requests.
    server_.clear_log();
    server_.serve_on("legmemory.net", "/bbs/talk/joyfulyy.cgi", FakeReply::html("<title>t</title>" + c.links));
    for (int k = 5; k <= 15; k += 5) {
      server_.serve_on("legmemory.net", "/bbs/talk/joyfulyy.cgi?page=" + std::to_string(k), FakeReply::html("<p>"));
    }
    fetch("http://legmemory.net/bbs/talk/joyfulyy.cgi");
    // The base is always requested once more than the listed pages, whose "" entry is the base
    // again.
    std::vector<std::string> expected = {"GET /bbs/talk/joyfulyy.cgi"};
    for (const auto& p : c.pages) expected.push_back("GET /bbs/talk/joyfulyy.cgi" + p);
    EXPECT_EQ(server_.request_lines(), expected) << c.links;
  }
}

TEST_F(LegmemoryFetchTest, MovieBoardKeepsOnlyTheVideosOfAPostThatHasAny) {
  serve("legmemory.net", "/bbs/movie/joyfulyy.cgi", "legmemory/movie_page0.html");
  ThreadData data = fetch("http://legmemory.net/bbs/movie/joyfulyy.cgi");
  const std::string dir = "http://legmemory.net/bbs/movie/";
  // Post 7 has a video, so only the MP4 remains.
  EXPECT_EQ(post(data, 7).body, dir + "img/7_2.MP4");
  // Post 6 has no video, so its pictures from both img and img2 are kept.
  EXPECT_EQ(post(data, 6).body, dir + "img/6_1.jpg\n" + dir + "img2/6_2.png");
}

TEST_F(LegmemoryFetchTest, PagesReadInOneFetchAreBounded) {
  // The link to page 100000 would mean 20000 offsets; the walk stops at MAX_THREAD_PAGES.
  server_.serve_on("legmemory.net", "/bbs/huge/joyfulyy.cgi",
                   FakeReply::html("<a href='joyfulyy.cgi?page=100000'>last</a>"));
  for (int k = 5; k <= 5 * static_cast<int>(MAX_THREAD_PAGES); k += 5) {
    server_.serve_on("legmemory.net", "/bbs/huge/joyfulyy.cgi?page=" + std::to_string(k), FakeReply::html("<p>"));
  }
  fetch("http://legmemory.net/bbs/huge/joyfulyy.cgi");
  // The base counts twice, and offsets 5 to 5*(MAX_THREAD_PAGES-1) add MAX_THREAD_PAGES-1 more:
  // with a limit of 3 that is 4 requests, for offsets 5 and 10, and 15 is not fetched.
  EXPECT_EQ(server_.total_requests(), static_cast<int>(MAX_THREAD_PAGES) + 1);
  EXPECT_EQ(gets("/bbs/huge/joyfulyy.cgi?page=" + std::to_string(5 * (MAX_THREAD_PAGES - 1))), 1);
  EXPECT_EQ(gets("/bbs/huge/joyfulyy.cgi?page=" + std::to_string(5 * MAX_THREAD_PAGES)), 0);
}

TEST(LegmemoryTextTest, PostNumbersAndPageOffsets) {
  // Spaces after "No." are allowed, and an unreadable "No.abc" is skipped for the next match.
  EXPECT_EQ(ThreadFetcher::_extract_legmemory_res_no("No. 123 投稿者"), 123);
  EXPECT_EQ(ThreadFetcher::_extract_legmemory_res_no("No.123"), 123);
  EXPECT_EQ(ThreadFetcher::_extract_legmemory_res_no("No.abc No.7"), 7);
  // Only the exact case "No." is matched, so "NO.5 no.6" gives nothing.
  EXPECT_EQ(ThreadFetcher::_extract_legmemory_res_no("NO.5 no.6"), std::nullopt);
  // The digits after "page=" stop at '#'; a URL without page= gives offset 0.
  EXPECT_EQ(ThreadFetcher::_legmemory_page_num("x.cgi?page=15#a"), 15);
  EXPECT_EQ(ThreadFetcher::_legmemory_page_num("x.cgi"), 0);
}

// --- peta2 ---------------------------------------------------------------------------

class Peta2FetchTest : public FetcherTest {
 protected:
  void SetUp() override {
    FetcherTest::SetUp();
    // The pages are Shift_JIS whatever the server claims.
    for (const char* page : {"12345.html", "12345_2_DESC.html", "12345_3_DESC.html", "12345_4_DESC.html"}) {
      // Each page is served with a UTF-8 content type even though its bytes are not UTF-8.
      serve("board.peta2.jp", std::string("/") + page, std::string("peta2/") + page, "text/html; charset=UTF-8");
    }
  }
  const std::string host_ = "http://board.peta2.jp";
};

TEST_F(Peta2FetchTest, FirstVisitReadsEveryPageFromTheThreadsFirstPage) {
  // Starting from page 3 with a query, the fetcher reads the thread's first page twice, then pages
  // 2, 3 and 4, and drops the query.
  ThreadData data = fetch(host_ + "/12345_3_DESC.html?sort=old");
  EXPECT_EQ(server_.request_lines(), (std::vector<std::string>{"GET /12345.html", "GET /12345.html",
                                                               "GET /12345_2_DESC.html", "GET /12345_3_DESC.html",
                                                               "GET /12345_4_DESC.html"}));
  EXPECT_EQ(pauses_, (std::vector<std::string>(3, "page")));
  EXPECT_EQ(data.title, "ぺたぺたスレ 1頁");
  EXPECT_EQ(numbers(data), (std::vector<std::int64_t>{201, 202, 203, 204, 205}));
  EXPECT_EQ(post(data, 205).body,
            "二枚です\nよろしく\nhttp://board.peta2.jp/img/205a.jpg\nhttps://img.peta2.jp/p/205b.png");
  EXPECT_EQ(post(data, 205).datetime, make_datetime(2024, 5, 6, 7, 8, 0));
  EXPECT_EQ(post(data, 205).res_url, host_ + "/12345.html#205");
  EXPECT_EQ(post(data, 204).body, "\xEF\xBF\xBD" "@ bad");  // undecodable bytes become U+FFFD
  EXPECT_EQ(post(data, 203).body, "二頁目の投稿\nhttp://board.peta2.jp/pic/203.gif");
  // res_url names the page on which the post was found.
  EXPECT_EQ(post(data, 203).res_url, host_ + "/12345_2_DESC.html#203");
}

TEST_F(Peta2FetchTest, LaterVisitMakesExactlyOneRequest) {
  ThreadData data = fetch(host_ + "/12345.html", 203);
  // A later visit needs exactly one request, where the first visit needed two requests for the
  // first page alone.
  EXPECT_EQ(server_.request_lines(), (std::vector<std::string>{"GET /12345.html"}));
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(numbers(data), (std::vector<std::int64_t>{204, 205}));
}

TEST_F(Peta2FetchTest, ThreadWithoutPaginationIsReadFromPageOneTwice) {
  // 777.html serves page 3's content; the test expects only 777.html itself to be requested,
  // twice.
  serve("board.peta2.jp", "/777.html", "peta2/12345_3_DESC.html");
  ThreadData data = fetch(host_ + "/777.html");
  EXPECT_EQ(server_.request_lines(), (std::vector<std::string>{"GET /777.html", "GET /777.html"}));
  EXPECT_EQ(numbers(data), (std::vector<std::int64_t>{202}));
  EXPECT_EQ(data.title, std::nullopt);  // its only title is empty
}

// --- failures ------------------------------------------------------------------------

TEST_F(FetcherTest, NetworkFailuresAndTimeOutsEndTheFetch) {
  // A 0.3 s timeout against a reply delayed by 1 s.
  write_config("crawler:\n  request_timeout: 0.3\n");
  FakeReply slow = FakeReply::html("<dl><dt>1</dt><dd>x</dd></dl>");
  slow.delay = std::chrono::milliseconds(1000);
  server_.serve_on("example.org", "/slow.html", slow);
  try {
    fetch("http://example.org/slow.html");
    FAIL() << "the time-out must fail the fetch";
  } catch (const http::ClientError& e) {
    EXPECT_EQ(e.failure, http::ClientFailure::timeout);
    // The ClientError names the URL that timed out.
    EXPECT_NE(std::string(e.what()).find("http://example.org/slow.html"), std::string::npos) << e.what();
  }

  // Only port 80 of example.org is mapped, to a loopback port from free_port; the test expects a
  // refused connection there.
  http::test_set_connect_to({"example.org:80:127.0.0.1:" + std::to_string(testing::free_port())});
  try {
    fetch("http://example.org/any.html");
    FAIL() << "a refused connection must fail the fetch";
  } catch (const http::ClientError& e) {
    EXPECT_EQ(e.failure, http::ClientFailure::connect);
  }
}

}  // namespace
}  // namespace hotami
