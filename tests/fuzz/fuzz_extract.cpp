// Post bodies and thread URLs are hostile text: extraction must neither crash nor return
// anything but allowed, absolute http(s) URLs without duplicates.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "app/crawler/extract.hpp"
#include "app/media.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the base URL, the rest the body.
  std::size_t nl = input.find('\n');
  std::string_view base = nl == std::string_view::npos ? std::string_view{} : input.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? input : input.substr(nl + 1);

  auto urls = hotami::extract_image_urls(body, base);
  std::set<std::string> seen;
  for (const auto& url : urls) {
    if (!url.starts_with("http://") && !url.starts_with("https://")) std::abort();
    if (!seen.insert(url).second) std::abort();
  }
  (void)hotami::normalize_url(body, base);
  (void)hotami::to_original_media_url(body);
  return 0;
}
