/*
 * Tests is_safe_external_url and the browser launching in external_link. detail::_find_browser
 * picks the most preferred installed browser together with its private-window flag.
 * open_in_private_window runs that browser with the flag followed by the URL, and without one it
 * runs xdg-open and returns false. FakeBrowsers, owned by each FindBrowserTest, places fake
 * programs either on the search path or at absolute locations mapped under its root(). Tests read
 * the program name and arguments each started program recorded, one per line, via wait_for_lines
 * and lines().
 */
#include "app/external_link.hpp"

#include <gtest/gtest.h>

#include "extras_fixtures.hpp"
#include "test_env.hpp"

namespace hotami {
namespace {

using testing::FakeBrowsers;

// A URL counts as safe only with scheme http or https, in any letter case, followed by '//' and a
// nonempty host; userinfo, a port and a bracketed IPv6 host are allowed. Leading whitespace, zero
// or one slash, an empty host before a port or after userinfo, and an unclosed bracket are all
// refused.
TEST(IsSafeExternalUrl, OnlyHttpAndHttpsWithAHost) {
  struct Case {
    const char* url;
    bool safe;
  };
  const Case cases[] = {
      {"http://example.com/", true},
      {"https://example.com/a?b=c#d", true},
      {"HTTPS://Example.COM/x", true},
      {"http://user@example.com:8080/p", true},
      {"http://[::1]:8080/", true},
      {"javascript:alert(1)", false},
      {"JavaScript://example.com/%0Aalert(1)", false},
      {"file:///etc/passwd", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"mailto:someone@example.com", false},
      {"ftp://example.com/file", false},
      {"/relative/path", false},
      {"relative.html", false},
      {"//example.com/no-scheme", false},
      {"http:/one-slash", false},
      {"http:no-slashes", false},
      {"http://", false},
      {"http://:80/", false},
      {"http://user@/", false},
      {" http://example.com/", false},
      {"http://[::1/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_external_url(c.url), c.safe) << c.url;
}

class FindBrowserTest : public ::testing::Test {
 protected:
  FakeBrowsers browsers_;
};

TEST_F(FindBrowserTest, NothingInstalledFindsNothing) { EXPECT_FALSE(detail::_find_browser()); }

// A browser at a fixed install location outranks candidates found only on the search path, and its
// args hold just the private-window flag.
TEST_F(FindBrowserTest, ChromeAtItsInstallLocationWinsOverEdgeOnPath) {
  browsers_.on_path("microsoft-edge");
  browsers_.on_path("firefox");
  auto chrome = browsers_.installed_at("/opt/google/chrome/google-chrome");
  auto found = detail::_find_browser();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->executable, chrome);
  EXPECT_EQ(found->args, std::vector<std::string>{"--incognito"});
}

TEST_F(FindBrowserTest, OrderOfPreference) {
  // Installed one after another from the least preferred: each new one takes over.
  struct Step {
    const char* name;
    bool on_path;
    const char* flag;
  };
  // Each step adds a candidate preferred over every earlier one, so reading the list bottom-up
  // gives the preference order, and the newest entry must be the one found.
  const Step steps[] = {
      {"firefox", true, "-private-window"},
      {"chromium", true, "--incognito"},
      {"google-chrome", true, "--incognito"},
      {"/opt/microsoft/msedge/msedge", false, "--inprivate"},
      {"/opt/microsoft/msedge/microsoft-edge", false, "--inprivate"},
      {"microsoft-edge", true, "--inprivate"},
      {"/usr/bin/google-chrome-stable", false, "--incognito"},
      {"/opt/google/chrome/google-chrome", false, "--incognito"},
  };
  for (const auto& step : steps) {
    // Both helpers return the full path of the fake executable, which found->executable must
    // equal.
    auto path = step.on_path ? browsers_.on_path(step.name) : browsers_.installed_at(step.name);
    auto found = detail::_find_browser();
    ASSERT_TRUE(found) << step.name;
    EXPECT_EQ(found->executable, path) << step.name;
    EXPECT_EQ(found->args, std::vector<std::string>{step.flag}) << step.name;
  }
}

// The top-ranked location holds a file without execute permission, so the search moves on to the
// next candidate.
TEST_F(FindBrowserTest, FilesThatCannotRunAreSkipped) {
  auto firefox = browsers_.on_path("firefox");
  auto not_executable = browsers_.root() / "opt/google/chrome/google-chrome";
  testing::write_file(not_executable, "not a program");  // mode 0644
  auto found = detail::_find_browser();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->executable, firefox);
}

// The URL arrives as one argument, spaces and '&' included, right after the flag.
TEST_F(FindBrowserTest, OpensThePrivateWindowWithFlagThenUrl) {
  browsers_.on_path("xdg-open");
  browsers_.on_path("firefox");
  EXPECT_TRUE(open_in_private_window("https://example.com/a b?c=1&d=2"));
  EXPECT_EQ(browsers_.wait_for_lines(3),
            (std::vector<std::string>{"firefox", "-private-window", "https://example.com/a b?c=1&d=2"}));
}

// false here means the default opener was used instead of a private window.
TEST_F(FindBrowserTest, WithoutAPrivateBrowserTheDefaultOneOpens) {
  browsers_.on_path("xdg-open");
  EXPECT_FALSE(open_in_private_window("http://example.com/"));
  EXPECT_EQ(browsers_.wait_for_lines(2), (std::vector<std::string>{"xdg-open", "http://example.com/"}));
}

// A candidate that is found but fails to start also ends in xdg-open and false.
TEST_F(FindBrowserTest, ABrowserThatFailsToStartFallsBackToTheDefault) {
  browsers_.on_path("xdg-open");
  browsers_.broken_at("/opt/google/chrome/google-chrome");
  EXPECT_FALSE(open_in_private_window("http://example.com/"));
  EXPECT_EQ(browsers_.wait_for_lines(2), (std::vector<std::string>{"xdg-open", "http://example.com/"}));
}

// Each refused URL returns false before any program starts.
TEST_F(FindBrowserTest, UnsafeLinksOpenNothing) {
  browsers_.on_path("xdg-open");
  browsers_.on_path("firefox");
  for (const char* url : {"javascript:alert(1)", "file:///etc/passwd", "mailto:a@example.com", "/local"})
    EXPECT_FALSE(open_in_private_window(url)) << url;
  // A safe link afterwards is the only thing any program ever received.
  EXPECT_TRUE(open_in_private_window("http://example.com/ok"));
  // Waiting for the three expected lines first means any earlier launch would already be recorded
  // when lines() is compared.
  browsers_.wait_for_lines(3);
  EXPECT_EQ(browsers_.lines(), (std::vector<std::string>{"firefox", "-private-window", "http://example.com/ok"}));
}

}  // namespace
}  // namespace hotami
