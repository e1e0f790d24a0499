#pragma once
// The page readers of the thread adapters: pure functions of a page's text and its URLs,
// kept apart from the requests so they can be tested and fuzzed alone. Malformed,
// truncated or wrongly encoded pages never fail: they give fewer posts or none.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/crawler/fetcher.hpp"

namespace hotami::adapter_pages {

// Generic boards: posts from dl/dt/dd, else every element whose class mentions post,
// res or comment, numbered from since_res + 1.
ThreadData parse_generic_page(std::string_view html, std::string_view url, std::int64_t since_res);

// A 5ch thread page: dl posts with link targets and image sources in their bodies.
ThreadData parse_5ch_page(std::string_view html, std::string_view url, std::int64_t since_res);

// A 5chan page: article posts above since_res.
PageResult parse_5chan_page(std::string_view html, std::string_view thread_base, std::int64_t since_res);
// Pagination links made absolute against the thread base, without fragment, that
// contain the thread id; in document order.
std::vector<std::string> parse_5chan_pagination(std::string_view html, std::string_view thread_base,
                                                std::string_view thread_id);

// A legmemory board page: post tables with their original media links.
PageResult parse_legmemory_page(std::string_view html, std::string_view page_url, std::string_view board_base,
                                std::int64_t since_res, bool full_backfill);
// The largest number after "page=" in any link's href; 0 without one.
std::int64_t legmemory_highest_offset(std::string_view html);

// A peta2 page, already decoded: every post block with a comment id.
PageResult parse_peta2_page(std::string_view text, std::string_view page_url);
// The highest N of "_N_DESC.html" in the pagination links; at least 1.
std::int64_t peta2_highest_page(std::string_view text);

// Media sources of a 5chan display page, each list in document order.
struct DispPageSources {
  std::vector<std::string> video_srcs;   // non-empty src of video elements, as written
  std::vector<std::string> source_srcs;  // non-empty src of source elements under "/file/plane/" or of videos
  std::vector<std::string> image_srcs;   // entry images without "icon" in their src
};
DispPageSources read_5chan_disp_page(std::string_view html);

// Shared by the readers and adapters.
std::string join_lines(const std::vector<std::string>& lines);
std::size_t char_count(std::string_view utf8);  // code points
// One post per number above since_res, the one met later winning, ascending by number.
std::vector<Post> merge_later_wins(std::vector<Post> posts_in_page_order, std::int64_t since_res);
// The first non-empty title of the pages, in fetch order.
void take_title(ThreadData& data, const PageResult& page);

}  // namespace hotami::adapter_pages
