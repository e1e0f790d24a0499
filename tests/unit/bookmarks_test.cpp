#include "app/bookmarks.hpp"

#include <gtest/gtest.h>

#include "platform/html.hpp"

namespace hotami {
namespace {

// A page inside a directory, so relative links resolve under /dir/ and root-relative ones under
// the host only.
constexpr const char* BASE = "http://example.com/dir/page.html";

std::optional<std::string> video_of(const std::string& markup) {
  html::Document page(markup);
  return detail::_find_video_url(page, BASE);
}

TEST(FindVideoUrl, FirstHitOfTheThreeSearches) {
  struct Case {
    const char* what;
    const char* markup;
    std::optional<std::string> expected;
  };
  // Order of searches: a video's own src, else its first source child's src; then any element's
  // src; and only then a hrefs. Empty values are passed over, and only the first source of a video
  // is tried. The last two searches test the ending after cutting the query, fragment included:
  // .mp4 and .mov pass in any case, while a .webm link, a .gif src and a.mp4.html do not. A
  // protocol-relative src takes the base's http scheme.
  const Case cases[] = {
      {"source child of a video without src, letters as written",
       R"(<video><source src="clip.MP4?x=1"></video>)", "http://example.com/dir/clip.MP4?x=1"},
      {"a video's own src, whatever its ending", R"(<video src="/stream/42"></video><a href="a.mp4">a</a>)",
       "http://example.com/stream/42"},
      {"video elements without a usable src are passed over",
       R"(<video src=""><source src=""></video><video><source src="second.webm"></video>)",
       "http://example.com/dir/second.webm"},
      {"only the first source of a video counts",
       R"(<video><source src=""><source src="late.webm"></video><a href="link.mov">l</a>)",
       "http://example.com/dir/link.mov"},
      {"an a link to a .mov", R"(<p><a href="movie.mov">movie</a></p>)", "http://example.com/dir/movie.mov"},
      {"a fragment is part of the ending", R"(<a href="movie.mov#t=5">movie</a>)", std::nullopt},
      {"any element's src comes before every a link", R"(<a href="first.mp4">a</a><img src="later.mp4">)",
       "http://example.com/dir/later.mp4"},
      {"the query is cut before the test", R"(<embed src="//cdn.example.net/v.MOV?token=a.b">)",
       "http://cdn.example.net/v.MOV?token=a.b"},
      {"absolute links stay as they are", R"(<a href="https://other.example/x/y.mp4">v</a>)",
       "https://other.example/x/y.mp4"},
      {"other endings are not video links", R"(<a href="a.mp4.html">a</a><img src="b.gif"><a href="c.webm">c</a>)",
       std::nullopt},
      {"links without href or src are skipped", R"(<a name="x.mp4">x</a><a href="y.mp4">y</a>)",
       "http://example.com/dir/y.mp4"},
      {"broken markup still yields its links", R"(<div><a href='broken.mp4'>unclosed <p><video)",
       "http://example.com/dir/broken.mp4"},
      {"nothing at all", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(video_of(c.markup), c.expected) << c.what;
}

}  // namespace
}  // namespace hotami
