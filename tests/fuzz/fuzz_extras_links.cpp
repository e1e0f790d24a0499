// Arbitrary bytes as a bookmarked page and as a link to open outside: the video search may
// find nothing, never crash; a link judged safe is always an http(s) URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/bookmarks.hpp"
#include "app/external_link.hpp"
#include "app/text_util.hpp"
#include "platform/html.hpp"

using namespace hotami;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (is_safe_external_url(bytes)) {
    const auto lower = to_lower_ascii(bytes.substr(0, 8));
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) std::abort();
  }
  const html::Document page(sanitize_utf8(bytes));
  if (auto found = detail::_find_video_url(page, "http://example.com/dir/page.html"); found && found->empty()) std::abort();
  return 0;
}
