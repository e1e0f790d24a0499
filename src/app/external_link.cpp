/*
 * Decides whether a link may leave the application and then launches it. is_safe_external_url
 * admits only http or https URLs with a non-empty host. _find_browser walks browser_candidates()
 * in order and takes the first executable it finds. open_in_private_window starts that browser
 * detached, passing its private-window flag and then the URL. Fixed-path candidates are resolved
 * through install_root, which stays empty in normal runs and is set only by
 * test_set_browser_install_root, so tests can point the search at fake installations.
 */
#include "app/external_link.hpp"

#include <unistd.h>

#include <system_error>

#include "app/logging.hpp"
#include "app/text_util.hpp"
#include "app/url_parts.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"

namespace hotami {
namespace {

std::filesystem::path& install_root() {
  static std::filesystem::path root;
  return root;
}

// With a root of /tmp/fake, /opt/google/chrome/google-chrome becomes
// /tmp/fake/opt/google/chrome/google-chrome; with no root the location is used exactly as written.
std::filesystem::path rooted(const std::string& location) {
  const auto& root = install_root();
  if (root.empty()) return location;
  return root / std::filesystem::path(location).relative_path();
}

bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// The host of an authority: user information and port removed.
std::string_view host_of(std::string_view netloc) {
  // rfind takes the last '@', so "a@b@host:8080" keeps "host:8080" and then yields "host". An IPv6
  // literal keeps its brackets; one with no closing ']' makes find return npos, npos + 1 wraps to
  // 0, the host comes out empty and the URL is refused.
  if (auto at = netloc.rfind('@'); at != std::string_view::npos) netloc.remove_prefix(at + 1);
  if (netloc.starts_with('[')) return netloc.substr(0, netloc.find(']') + 1);
  return netloc.substr(0, netloc.find(':'));
}

}  // namespace

const std::vector<BrowserCandidate>& browser_candidates() {
  static const std::vector<BrowserCandidate> table = {
      {BrowserLookup::FILE, "/opt/google/chrome/google-chrome", "--incognito"},
      {BrowserLookup::FILE, "/usr/bin/google-chrome-stable", "--incognito"},
      {BrowserLookup::SEARCH_PATH, "microsoft-edge", "--inprivate"},
      {BrowserLookup::FILE, "/opt/microsoft/msedge/microsoft-edge", "--inprivate"},
      {BrowserLookup::FILE, "/opt/microsoft/msedge/msedge", "--inprivate"},
      {BrowserLookup::SEARCH_PATH, "google-chrome", "--incognito"},
      {BrowserLookup::SEARCH_PATH, "chromium", "--incognito"},
      {BrowserLookup::SEARCH_PATH, "firefox", "-private-window"},
  };
  return table;
}

bool is_safe_external_url(std::string_view url) {
  auto parts = split_url(url);
  if (!parts) return false;
  const auto scheme = to_lower_ascii(parts->scheme);
  if (scheme != "http" && scheme != "https") return false;
  return parts->has_authority && !host_of(parts->netloc).empty();
}

namespace detail {

std::optional<FoundBrowser> _find_browser() {
  for (const auto& candidate : browser_candidates()) {
    std::optional<std::filesystem::path> found;
    if (candidate.lookup == BrowserLookup::FILE) {
      // Only FILE rows are re-rooted; SEARCH_PATH rows go to find_executable unchanged.
      if (auto path = rooted(candidate.location); is_executable_file(path)) found = path;
    } else {
      found = find_executable(candidate.location);
    }
    if (found) return FoundBrowser{*found, {candidate.private_flag}};
  }
  return std::nullopt;
}

}  // namespace detail

bool open_in_private_window(const std::string& url) {
  if (!is_safe_external_url(url)) return false;
  auto log = get_logger("app.external_link");
  if (auto browser = detail::_find_browser()) {
    try {
      auto args = browser->args;
      args.push_back(url);
      desktop::start_detached(browser->executable, args);
      log->info("Opened in private window: {} ({})", url, browser->executable.filename().string());
      return true;
    } catch (const std::exception&) {
      log_exception(*log, "Failed to launch private browser");
    }
  }
  // Reached both when no browser was found and when launching it threw; the result stays false
  // even when the default browser opens.
  try {
    desktop::open_in_default_browser(url);
  } catch (const std::exception&) {
    log_exception(*log, "Failed to open the default browser");
  }
  log->warn("Private browser not found, opened with default: {}", url);
  return false;
}

void test_set_browser_install_root(std::filesystem::path root) { install_root() = std::move(root); }

}  // namespace hotami
