/*
 * Tests the URL rules for three sites: file ids and display links for one; board names, media
 * kinds, thumbnail detection and post-link filtering for another; thread bases and page links for
 * the third. Hosts come from the shared host constants, so the cases follow any change to those
 * lists. Most tests are tables whose URLs are run through several related functions at once, so
 * one URL's id, media flag and rewritten link must agree.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/crawler/site_rules.hpp"
#include "app/site_hosts.hpp"

namespace hotami {
namespace {

// Turns the string_view host constants into std::string so they can be joined with +.
std::string S(std::string_view v) { return std::string(v); }

const std::string CDN1 = S(FIVECHAN_CDN_HOSTS[0]);
const std::string CDN2 = S(FIVECHAN_CDN_HOSTS[1]);
const std::string DISP = S(FIVECHAN_DISP_HOST);
const std::string LEG = S(LEGMEMORY_HOST);
const std::string PHOTO = S(LEGMEMORY_PHOTO_BOARDS[0]);
const std::string MOVIE = S(LEGMEMORY_MOVIE_BOARDS[0]);

// ASCII-only upper-casing: lower-case letters shift down by 32. It is used to show that host, path
// and extension matching ignores case.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return s;
}

// The loop ties four functions together. A URL counts as media exactly when an id is found, and
// the display link is rebuilt on the known display host from that id; a URL without an id comes
// back unchanged. Smart-thumbnail detection needs a known CDN host, but id extraction accepts any
// host with a plane, smartthumb or disp segment, as the mirror cases show.
TEST(FivechanRules, OneFileIdForThumbnailPlaneFileAndDisplayPage) {
  struct Case {
    std::string url;
    std::optional<std::string> id;
    bool smartthumb;
  };
  // Query strings, letter case and surrounding text leave the id unchanged. An empty id after
  // /disp/, or a display segment, gives no id.
  const Case cases[] = {
      {"https://" + CDN1 + "/file/smartthumb/Ab_12.jpg", "Ab_12", true},
      {"http://" + CDN2 + "/file/moviesumb/smartthumb/Ab_12.webp?x=1", "Ab_12", true},
      {"https://" + upper(CDN1) + "/FILE/SmartThumb/Ab_12.JPG", "Ab_12", true},
      {"https://" + CDN2 + "/file/plane/Ab_12.mp4", "Ab_12", false},
      {"https://" + DISP + "/disp/Ab_12", "Ab_12", false},
      {"see https://" + DISP + "/disp/Ab_12 and more", "Ab_12", false},
      // The extension after the id may be written in any script.
      {"https://" + CDN1 + "/file/plane/Ab_12.\xE7\x94\xBB", "Ab_12", false},
      // Any host with one of the three path markers.
      {"https://mirror.example/x/plane/zz9", "zz9", false},
      {"https://mirror.example/smartthumb/Q_1.png", "Q_1", false},
      {"https://other.example/disp/", std::nullopt, false},
      {"https://other.example/display/abc", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(extract_5chan_file_id(c.url), c.id);
    EXPECT_EQ(is_5chan_media_url(c.url), c.id.has_value());
    EXPECT_EQ(is_5chan_smartthumb_url(c.url), c.smartthumb);
    EXPECT_EQ(to_5chan_disp_url(c.url), c.id ? "https://" + DISP + "/disp/" + *c.id : c.url);
  }
}

// The display link comes first in the text, yet the id is taken from the smart-thumbnail link.
TEST(FivechanRules, SmartThumbnailIsPreferredOverAnEarlierDisplayLink) {
  const std::string text = "https://" + DISP + "/disp/first https://" + CDN1 + "/file/smartthumb/second.jpg";
  EXPECT_EQ(extract_5chan_file_id(text), "second");
}

TEST(FivechanRules, VideoSourcesByExtensionBeforeTheQuery) {
  EXPECT_TRUE(is_video_src("https://x.example/a/b.MP4?token=1"));
  EXPECT_TRUE(is_video_src("https://x.example/a/b.mov"));
  EXPECT_FALSE(is_video_src("https://x.example/a/b.mp4/more"));
  EXPECT_FALSE(is_video_src("https://x.example/a/b.jpg?f=.mp4"));
  EXPECT_FALSE(is_video_src(""));
}

TEST(LegmemoryRules, BoardNamesAndKinds) {
  const std::string base = "https://" + LEG + "/bbs/";
  struct Case {
    std::string url;
    bool legmemory;
    std::optional<std::string> board;
    bool board_url, photo, movie;
  };
  const Case cases[] = {
      {base + PHOTO + "/joyfulyy.cgi", true, PHOTO, true, true, false},
      {base + upper(MOVIE) + "/joyfulyy.cgi?mode=res&no=1", true, MOVIE, true, false, true},
      {"https://www." + LEG + "//bbs//other/", true, "other", true, false, false},
      {"https://" + LEG + "/BBS/" + PHOTO + "/joyfulyy.cgi", true, std::nullopt, true, false, false},
      {"https://" + LEG + "/bbs", true, std::nullopt, false, false, false},
      {"https://" + LEG + "/cgi/JOYFULYY.CGI", true, std::nullopt, true, false, false},
      {"https://" + LEG + "/img/1_2.jpg", true, std::nullopt, false, false, false},
      {"https://example.com/bbs/" + PHOTO + "/joyfulyy.cgi?" + LEG, false, std::nullopt, false, false, false},
      {"https://[" + LEG + "/bbs/x/", false, std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_legmemory_url(c.url), c.legmemory);
    EXPECT_EQ(legmemory_board_name(c.url), c.board);
    EXPECT_EQ(is_legmemory_board_url(c.url), c.board_url);
    EXPECT_EQ(is_legmemory_photo_board(c.url), c.photo);
    EXPECT_EQ(is_legmemory_movie_board(c.url), c.movie);
  }
}

// Normalising drops the query only from this site's media that is not a thumbnail; thumbnails and
// other sites keep theirs. A GIF under img also counts as a thumbnail. The file key is a name such
// as 123_456 under img or img2 on any host, never under image, and thumbnails have no key.
TEST(LegmemoryRules, ThumbnailsQueriesAndFileKeys) {
  struct Case {
    std::string url;
    bool thumbnail;
    std::string normalized;
    std::optional<std::string> key;
  };
  const std::string host = "https://" + LEG;
  const Case cases[] = {
      {host + "/img/123_456.jpg?1700000000", false, host + "/img/123_456.jpg", "123_456"},
      {host + "/img2/123_456.JPG", false, host + "/img2/123_456.JPG", "123_456"},
      {host + "/thumb/123_456.jpg?x", true, host + "/thumb/123_456.jpg?x", std::nullopt},
      {host + "/img/clip.gif?1", true, host + "/img/clip.gif?1", std::nullopt},
      {host + "/sumb/9_9.jpg", true, host + "/sumb/9_9.jpg", std::nullopt},
      // Thumbnail detection looks at the whole text of any site.
      {"https://example.com/thumbnails/a.jpg?x=1", true, "https://example.com/thumbnails/a.jpg?x=1", std::nullopt},
      {"https://thumbs.example.com/a.jpg?x=1", true, "https://thumbs.example.com/a.jpg?x=1", std::nullopt},
      {"https://example.com/img/1_2.png?x=1", false, "https://example.com/img/1_2.png?x=1", "1_2"},
      {host + "/image/1_2.jpg", false, host + "/image/1_2.jpg", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_legmemory_thumbnail_url(c.url), c.thumbnail);
    EXPECT_EQ(normalize_legmemory_media_url(c.url), c.normalized);
    EXPECT_EQ(legmemory_file_key(c.url), c.key);
  }
}

// The board kind chooses what survives. A photo board keeps only img2 links, in any case. A movie
// board keeps its video links, or all images when there is no video. Links are normalised, then
// duplicates are dropped keeping the first, along with thumbnails, board pages and names with a
// non-media ending. Links to other sites pass through with their query, and the output keeps input
// order.
TEST(LegmemoryRules, PostLinksAreFilteredByBoardKind) {
  const std::string host = "https://" + LEG;
  const std::string photo_board = host + "/bbs/" + PHOTO + "/joyfulyy.cgi";
  const std::string movie_board = host + "/bbs/" + MOVIE + "/joyfulyy.cgi";
  const std::string other_board = host + "/bbs/talk/joyfulyy.cgi";
  struct Case {
    const char* what;
    std::vector<std::string> urls;
    std::string board;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"photo board keeps /img2/ only",
       {host + "/img/1_2.jpg", host + "/img2/1_2.jpg?77", host + "/IMG2/3_4.png"},
       photo_board,
       {host + "/img2/1_2.jpg", host + "/IMG2/3_4.png"}},
      {"movie board keeps the video",
       {host + "/img/1_2.jpg", host + "/img/1_3.mp4?9"},
       movie_board,
       {host + "/img/1_3.mp4"}},
      {"movie board without video keeps images", {host + "/img/1_2.jpg", host + "/img/1_5.gif"}, movie_board,
       {host + "/img/1_2.jpg", host + "/img/1_5.gif"}},
      {"duplicates after normalisation, thumbnails and pages are dropped",
       {host + "/img/1_2.jpg?a", host + "/img/1_2.jpg?b", host + "/thumb/1_2.jpg", host + "/bbs/talk/joyfulyy.cgi?no=1",
        host + "/img/1_2.jpeg.txt"},
       other_board,
       {host + "/img/1_2.jpg"}},
      {"other sites pass through with their query", {"https://example.com/a.png?x=1"}, other_board,
       {"https://example.com/a.png?x=1"}},
      {"empty", {}, photo_board, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(filter_legmemory_post_urls(c.urls, c.board), c.expected);
  }
}

TEST(Peta2Rules, HostsThreadBasesAndPages) {
  const std::string dom = S(PETA2_DOMAIN);
  const std::string img = S(PETA2_IMG_HOST);
  struct Case {
    std::string url;
    bool board, image;
    std::optional<std::string> base;
  };
  const Case cases[] = {
      {"https://b1." + dom + "/123.html", true, false, "https://b1." + dom + "/123.html"},
      {"https://B1." + upper(dom) + "/123_3_DESC.html?x=1#r5", true, false, "https://B1." + upper(dom) + "/123.html"},
      {"http://b1." + dom + "/board/4567_12_DESC.html", true, false, "http://b1." + dom + "/4567.html"},
      {"https://b1." + dom + "/index.html", true, false, std::nullopt},
      {"https://b1." + dom + "/123.HTML", true, false, std::nullopt},
      {"https://" + img + "/123.html", false, true, "https://" + img + "/123.html"},
      {"https://" + dom + "/123.html", false, false, "https://" + dom + "/123.html"},
      {"https://b1." + dom + ":8080/123.html", false, false, "https://b1." + dom + ":8080/123.html"},
      {"https://evil" + dom + "/1.html", false, false, "https://evil" + dom + "/1.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_peta2_board_url(c.url), c.board);
    EXPECT_EQ(is_peta2_image_url(c.url), c.image);
    EXPECT_EQ(peta2_thread_base(c.url), c.base);
  }
  const std::string base = "https://b1." + dom + "/123.html";
  // Page numbers up to 1 give the base itself. From 2 on, the number and the _DESC suffix go
  // before .html, so page 15 of 123.html is 123_15_DESC.html.
  EXPECT_EQ(peta2_page_url(base, -1), base);
  EXPECT_EQ(peta2_page_url(base, 0), base);
  EXPECT_EQ(peta2_page_url(base, 1), base);
  EXPECT_EQ(peta2_page_url(base, 2), "https://b1." + dom + "/123_2_DESC.html");
  EXPECT_EQ(peta2_page_url(base, 15), "https://b1." + dom + "/123_15_DESC.html");
  EXPECT_EQ(peta2_page_url("abc", 2), "_2_DESC.html");
}

}  // namespace
}  // namespace hotami
