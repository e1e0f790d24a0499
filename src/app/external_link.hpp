#pragma once
// Opening a link outside the application's own window: in a private window of an
// installed browser when there is one, else in the default browser.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hotami {

enum class BrowserLookup { FILE, SEARCH_PATH };

// One row of the browser search: an executable at a fixed location or a name looked up on
// PATH, and the flag that opens a private window.
struct BrowserCandidate {
  BrowserLookup lookup;
  std::string location;  // absolute path (FILE) or program name (SEARCH_PATH)
  std::string private_flag;
};

// Tried in this order: Chrome at its install locations, Edge on PATH and at its install
// locations, Chrome (or Chromium) on PATH, Firefox on PATH.
const std::vector<BrowserCandidate>& browser_candidates();

struct FoundBrowser {
  std::filesystem::path executable;
  std::vector<std::string> args;  // the private-window flag; the URL goes after it
};

// True for an http or https URL (scheme in any letter case) that names a host; false for
// anything else (script, mail and file links, relative paths, unparsable text).
bool is_safe_external_url(std::string_view url);

// Opens the URL in a private window and returns true; when no private-window browser is
// found or it does not start, opens the default browser instead and returns false. Opens
// nothing (false) for a URL that is not safe. Never waits for the browser.
bool open_in_private_window(const std::string& url);

namespace detail {
// The first candidate of browser_candidates() that exists.
std::optional<FoundBrowser> _find_browser();
}  // namespace detail

// Tests re-root the fixed locations under a directory of fake installations ("" restores).
void test_set_browser_install_root(std::filesystem::path root);

}  // namespace hotami
