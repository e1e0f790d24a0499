// Every URL rule takes text straight from crawled pages; none may crash or throw.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/crawler/board.hpp"
#include "app/crawler/site_rules.hpp"
#include "app/media.hpp"
#include "app/url_parts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  using namespace hotami;

  // A URL that yields a 5chan file id must also count as a 5chan media URL, its id must not be
  // empty, and rewriting it into the disp form must give back the same id; std::abort turns a
  // broken rule into a crash the fuzzer reports.
  if (auto id = extract_5chan_file_id(url)) {
    if (id->empty() || !is_5chan_media_url(url)) std::abort();
    if (extract_5chan_file_id(to_5chan_disp_url(url)) != id) std::abort();
  }
  (void)is_5chan_smartthumb_url(url);
  (void)is_video_src(url);
  (void)legmemory_board_name(url);
  (void)is_legmemory_board_url(url);
  (void)is_legmemory_photo_board(url);
  (void)is_legmemory_movie_board(url);
  // Normalising must be idempotent: a URL that has been normalised once must come back unchanged
  // when normalised again.
  std::string normalized = normalize_legmemory_media_url(url);
  if (normalize_legmemory_media_url(normalized) != normalized) std::abort();
  (void)legmemory_file_key(url);
  (void)filter_legmemory_post_urls({std::string(url), normalized}, url);
  // The page number comes from the input size, so it ranges over 0 to 4; a 7-byte input, for
  // example, asks for page 2.
  if (auto base = peta2_thread_base(url)) (void)peta2_page_url(*base, static_cast<int>(size % 5));
  (void)is_peta2_board_url(url);

  (void)is_allowed_url(url);
  (void)is_known_image_host(url);
  (void)infer_content_type_from_url(url);
  (void)resolve_url_reference(url, url.substr(size / 2));

  (void)detect_board_type(url);
  // Thread URL normalisation must be idempotent in the same way.
  std::string thread = normalize_thread_url(url);
  if (normalize_thread_url(thread) != thread) std::abort();
  (void)detail::extract_res_no(url);
  (void)detail::parse_datetime(url);
  return 0;
}
