/*
 * Tests URL splitting and reference resolution, the normalisation of found links, and the mapping
 * of board thumbnails to original media URLs. It then tests extract_image_urls, which scans a post
 * body for bare URLs and for img src and a href attributes, and returns the accepted media URLs in
 * order. CDN1, DISP and LEG take their hosts from the site_hosts constants, so the expectations
 * follow those constants. The extraction tests run under AppDirTest; the pure URL tests use no
 * fixture.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/crawler/extract.hpp"
#include "app/crawler/site_rules.hpp"
#include "app/site_hosts.hpp"
#include "app/url_parts.hpp"
#include "test_env.hpp"

namespace hotami {
namespace {

using testing::AppDirTest;
using Urls = std::vector<std::string>;

// Only the first CDN host is exercised by these tests.
const std::string CDN1(FIVECHAN_CDN_HOSTS[0]);
const std::string DISP(FIVECHAN_DISP_HOST);
const std::string LEG(LEGMEMORY_HOST);

class ExtractTest : public AppDirTest {};

// split_url keeps case, spaces, non-ASCII text and bad percent escapes as written. It leaves
// ';p=1' and the fragment out of path and query, and accepts relative and empty input. It returns
// nothing only for an unclosed IPv6 bracket or a space in the host.
TEST(UrlParts, SplitsAsWrittenAndToleratesMalformedLinks) {
  struct Case {
    std::string url;
    bool ok;
    std::string netloc, path, query;
  };
  const Case cases[] = {
      {"HTTPS://User@Host.Example:8080/a/B.jpg;p=1?q=2#f", true, "User@Host.Example:8080", "/a/B.jpg", "q=2"},
      {"//cdn.example/x.png", true, "cdn.example", "/x.png", ""},
      {"relative/path.jpg?x", true, "", "relative/path.jpg", "x"},
      {"https://例え.jp/画像 1.jpg?a=b c", true, "例え.jp", "/画像 1.jpg", "a=b c"},
      {"https://host/%zz/a.jpg", true, "host", "/%zz/a.jpg", ""},
      {"http://[::1]:80/a", true, "[::1]:80", "/a", ""},
      {"http://[::1/a", false, "", "", ""},
      {"http://ho st/a", false, "", "", ""},
      {"", true, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parts = split_url(c.url);
    ASSERT_EQ(parts.has_value(), c.ok);
    if (!parts) continue;
    EXPECT_EQ(parts->netloc, c.netloc);
    EXPECT_EQ(parts->path, c.path);
    EXPECT_EQ(parts->query, c.query);
  }
  // Unlike split_url, url_netloc lowercases the whole netloc, userinfo included.
  EXPECT_EQ(url_netloc("HTTPS://User@Host.Example:8080/"), "user@host.example:8080");
}

// A relative path resolves against the base's directory, '..' climbs one level, and a leading '/'
// or '?' replaces the path or the query. A scheme-relative reference takes the base's https, and
// non-ASCII characters and spaces are percent-encoded as their UTF-8 bytes.
TEST(UrlParts, ResolvesReferencesAgainstABase) {
  const std::string base = "https://board.example/b/res/123.htm?x=1";
  struct Case {
    std::string ref, expected;
  };
  const Case cases[] = {
      {"src/1.jpg", "https://board.example/b/res/src/1.jpg"},
      {"../src/1.jpg", "https://board.example/b/src/1.jpg"},
      {"/img/1.jpg", "https://board.example/img/1.jpg"},
      {"?page=2", "https://board.example/b/res/123.htm?page=2"},
      {"//cdn.example/1.jpg", "https://cdn.example/1.jpg"},
      {"ftp://files.example/1.jpg", "ftp://files.example/1.jpg"},
      {"画像/1 2.jpg", "https://board.example/b/res/%E7%94%BB%E5%83%8F/1%202.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_url_reference(base, c.ref), c.expected) << c.ref;
  // A base that does not parse, or an empty one, leaves the reference unchanged instead of
  // failing.
  EXPECT_EQ(resolve_url_reference("not a base", "a.jpg"), "a.jpg");
  EXPECT_EQ(resolve_url_reference("", "a.jpg"), "a.jpg");
}

// Trailing ')', '.', ',', ';' and ':' are cut, so ':::' becomes empty. A scheme-relative link
// always becomes https, even against an http base. Other relative links are resolved only when a
// base is given. Anything starting with 'http', uppercase 'HTTPS' included, is left as it is.
TEST(NormalizeUrl, TrimsTrailingPunctuationAndMakesLinksAbsolute) {
  struct Case {
    std::string url, base, expected;
  };
  const Case cases[] = {
      {"https://a.example/x.jpg).,;:", "", "https://a.example/x.jpg"},
      {"https://a.example/x.jpg", "https://b.example/t/", "https://a.example/x.jpg"},
      {"//a.example/x.jpg.", "", "https://a.example/x.jpg"},
      {"//a.example/x.jpg", "http://b.example/", "https://a.example/x.jpg"},
      {"src/x.jpg", "https://b.example/t/1.htm", "https://b.example/t/src/x.jpg"},
      {"src/x.jpg", "", "src/x.jpg"},
      {"httpfoo/x.jpg", "https://b.example/t/1.htm", "httpfoo/x.jpg"},  // begins with "http": left alone
      {"HTTPS://a.example/x.jpg", "https://b.example/t/", "HTTPS://a.example/x.jpg"},
      {":::", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_url(c.url, c.base), c.expected) << c.url;
}

// A smartthumb or plane file on CDN1 maps to the disp page of its id on DISP, dropping folder and
// extension. On LEG, the query is dropped under /img/ but kept under /thumb/, and any other URL
// passes through unchanged.
TEST(OriginalMediaUrl, MapsBoardThumbnailsToTheRecordedUrl) {
  struct Case {
    std::string url, expected;
  };
  const Case cases[] = {
      {"https://" + CDN1 + "/file/smartthumb/AB12.jpg", "https://" + DISP + "/disp/AB12"},
      {"https://" + CDN1 + "/file/plane/AB12.mp4", "https://" + DISP + "/disp/AB12"},
      {"https://" + LEG + "/img/1_2.jpg?99", "https://" + LEG + "/img/1_2.jpg"},
      {"https://" + LEG + "/thumb/1_2.jpg?99", "https://" + LEG + "/thumb/1_2.jpg?99"},
      {"https://example.com/a.jpg?x=1", "https://example.com/a.jpg?x=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_original_media_url(c.url), c.expected) << c.url;
}

// Results keep first-acceptance order with duplicates dropped, and a CDN1 thumbnail and its DISP
// page count as one medium. A link missing its leading 'h' is repaired, and a capital-scheme link
// is found but then refused, with or without a base. The NG domain, archives and programs are
// refused, as are bare relative paths in text and page links without media. A known image host
// passes without an extension, and hrefs count only when they name a media file, matched
// regardless of case.
TEST_F(ExtractTest, BodiesGiveMediaInOrderOfFirstAcceptance) {
  const std::string thread = "https://board.example/b/res/1.htm";
  struct Case {
    const char* what;
    std::string body, base;
    Urls expected;
  };
  const Case cases[] = {
      {"empty", "", thread, {}},
      {"trailing punctuation",
       "see https://a.example/1.jpg, and (https://a.example/2.png). https://a.example/3.gif.",
       "",
       {"https://a.example/1.jpg", "https://a.example/2.png", "https://a.example/3.gif"}},
      {"duplicates kept once at first place",
       "https://a.example/1.jpg\nhttps://a.example/2.jpg\nhttps://a.example/1.jpg",
       "",
       {"https://a.example/1.jpg", "https://a.example/2.jpg"}},
      {"5chan thumbnail and display page are one medium",
       "https://" + CDN1 + "/file/smartthumb/Zx9.jpg\nhttps://" + DISP + "/disp/Zx9",
       "",
       {"https://" + DISP + "/disp/Zx9"}},
      {"scheme-relative and missing h",
       "//cdn.example/a.webp ttp://cdn.example/b.jpg",
       "",
       {"https://cdn.example/a.webp", "https://cdn.example/b.jpg"}},
      {"capital scheme is found then refused", "HTTPS://a.example/1.jpg", "", {}},
      {"capital scheme with a base is refused too", "HTTPS://a.example/1.jpg", thread, {}},
      {"NG domain, archives and programs refused",
       "https://twitter.com/a.jpg https://a.example/x.zip https://a.example/setup.exe https://a.example/ok.jpg",
       "",
       {"https://a.example/ok.jpg"}},
      {"known image host without extension",
       "https://imgur.com/gallery/AbC https://example.com/gallery/AbC",
       "",
       {"https://imgur.com/gallery/AbC"}},
      {"relative img src resolved against the thread",
       R"(<img class="t" src="/src/9.jpg"> <IMG alt=x src='thumb/9s.png'>)",
       thread,
       {"https://board.example/src/9.jpg", "https://board.example/b/res/thumb/9s.png"}},
      {"bare relative path in text is never found", "src/9.jpg images/1.png", thread, {}},
      {"href to a media file", R"(<a href="../src/7.MP4">video</a> <a href="../page.htm">x</a>)", thread,
       {"https://board.example/b/src/7.MP4"}},
      {"bare URL wins over the same img src",
       R"(<img src="https://a.example/1.jpg"> https://a.example/2.jpg)",
       "",
       {"https://a.example/1.jpg", "https://a.example/2.jpg"}},
      {"page links without media are ignored", "https://example.com/thread/1 https://example.com/", "", {}},
  };
  // SCOPED_TRACE labels each failure with the short case name instead of the long body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(extract_image_urls(c.body, c.base), c.expected);
  }
}

// The body links one post three ways: /img/ with a query, /thumb/, and /img2/ twice with different
// queries. On a board listed in LEGMEMORY_PHOTO_BOARDS only the /img2/ link survives. On 'talk'
// the /img/ and /img2/ links survive without the thumbnail. Queries are dropped on both boards, so
// the two /img2/ links collapse into one.
TEST_F(ExtractTest, LegmemoryPostsLoseQueriesAndFollowTheBoardKind) {
  const std::string host = "https://" + LEG;
  const std::string photo_thread = host + "/bbs/" + std::string(LEGMEMORY_PHOTO_BOARDS[1]) + "/joyfulyy.cgi";
  const std::string body = "<a href=\"" + host + "/img/5_6.jpg?1\"><img src=\"" + host + "/thumb/5_6.jpg\"></a>\n" +
                           host + "/img2/5_6.jpg?1\n" + host + "/img2/5_6.jpg?2";
  EXPECT_EQ(extract_image_urls(body, photo_thread), Urls{host + "/img2/5_6.jpg"});
  EXPECT_EQ(extract_image_urls(body, host + "/bbs/talk/joyfulyy.cgi"),
            (Urls{host + "/img/5_6.jpg", host + "/img2/5_6.jpg"}));
  // Without the board as base the thumbnail is a medium like any other.
  EXPECT_EQ(extract_image_urls(body),
            (Urls{host + "/img/5_6.jpg", host + "/thumb/5_6.jpg", host + "/img2/5_6.jpg"}));
}

// Invalid UTF-8, control bytes, an embedded NUL, 5000 '<' and 3000 quotes, and a broken base must
// neither throw nor produce a URL off a.example, while at least one link is still found.
TEST_F(ExtractTest, HostileTextNeverBreaksExtraction) {
  std::string junk = "https://a.example/\xff\xfe.jpg <img src='\x80'> ";
  junk += std::string(5000, '<') + "img src=" + std::string(3000, '"');
  junk.push_back('\0');
  junk += "https://a.example/\x01x.jpg";
  auto urls = extract_image_urls(junk, "https://b.example/\xc3");
  for (const auto& u : urls) EXPECT_TRUE(u.starts_with("https://a.example/")) << u;
  EXPECT_FALSE(urls.empty());
}

}  // namespace
}  // namespace hotami
