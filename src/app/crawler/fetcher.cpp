/*
 * ThreadFetcher chooses an adapter by board type and gives all adapters the same request helpers:
 * one client per fetch with the configured time-out, GETs that send the User-Agent and throw on a
 * non-2xx status, and "page" pauses. The adapter_pages helpers join body lines, count characters,
 * merge posts from several pages, and keep the first title found. Configuration is copied at
 * construction, and the pacing context is held by pointer.
 */
#include "app/crawler/fetcher.hpp"

#include <algorithm>
#include <map>

#include "app/config.hpp"
#include "app/crawler/adapter_pages.hpp"
#include "app/crawler/board.hpp"
#include "platform/http_client.hpp"

namespace hotami {

ThreadFetcher::ThreadFetcher(PacingContext& pacing)
    : timeout_(config_double("crawler.request_timeout")),
      user_agent_(config_string("crawler.user_agent")),
      pacing_(&pacing) {}

http::Params ThreadFetcher::_headers() const { return {{"User-Agent", user_agent_}}; }

std::string_view ThreadFetcher::detect_board_type(std::string_view url) { return hotami::detect_board_type(url); }

std::string ThreadFetcher::normalize_url(std::string_view url) { return normalize_thread_url(url); }

std::optional<std::int64_t> ThreadFetcher::_extract_res_no(std::string_view text) { return detail::extract_res_no(text); }

std::optional<DateTime> ThreadFetcher::_parse_datetime(std::string_view text) { return detail::parse_datetime(text); }

// Futaba and generic URLs both reach _fetch_generic. full_backfill is passed only to the legmemory
// adapter.
Task<ThreadData> ThreadFetcher::fetch_thread(std::string url, std::int64_t since_res, bool full_backfill) {
  std::string_view type = detect_board_type(url);
  if (type == BOARD_LEGMEMORY) co_return co_await _fetch_legmemory(std::move(url), since_res, full_backfill);
  if (type == BOARD_5CHAN_JP) co_return co_await _fetch_5chan_jp(std::move(url), since_res);
  if (type == BOARD_5CH) co_return co_await _fetch_5ch(std::move(url), since_res);
  if (type == BOARD_PETA2) co_return co_await _fetch_peta2(std::move(url), since_res);
  co_return co_await _fetch_generic(std::move(url), since_res);
}

// Only the time-out is set; all other client options keep their defaults.
http::HttpClient ThreadFetcher::make_client() const {
  http::ClientOptions options;
  options.timeout = std::chrono::duration<double>(timeout_);
  return http::HttpClient(options);
}

// Returns the raw body, where get_text returns the decoded text.
Task<std::string> ThreadFetcher::get_bytes(http::HttpClient& client, const std::string& url) {
  // Named, not braced in the co_await: GCC 12 destroys such temporaries twice.
  http::FetchOptions options{_headers(), std::nullopt};
  http::FetchResult r = co_await client.get(url, std::move(options));
  r.raise_for_status();
  co_return std::move(r.body);
}

Task<std::string> ThreadFetcher::get_text(http::HttpClient& client, const std::string& url) {
  // Named, not braced in the co_await: GCC 12 destroys such temporaries twice.
  http::FetchOptions options{_headers(), std::nullopt};
  http::FetchResult r = co_await client.get(url, std::move(options));
  r.raise_for_status();
  co_return r.text();
}

Task<void> ThreadFetcher::page_pause() { co_await human_pause(*pacing_, "page"); }

namespace adapter_pages {

// Joins with "\n" and adds no trailing newline; an empty list gives "".
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives code points for valid
// UTF-8. For example, "aé" is 3 bytes and counts as 2.
std::size_t char_count(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A later post with the same number replaces the earlier one, and the std::map returns posts in
// ascending number order. For example, numbers 5, 3, 5 with since_res 3 give a single post 5, the
// later of the two.
std::vector<Post> merge_later_wins(std::vector<Post> posts_in_page_order, std::int64_t since_res) {
  std::map<std::int64_t, Post> merged;
  for (auto& post : posts_in_page_order) {
    if (post.res_no <= since_res) continue;
    merged.insert_or_assign(post.res_no, std::move(post));
  }
  std::vector<Post> out;
  out.reserve(merged.size());
  for (auto& [n, post] : merged) out.push_back(std::move(post));
  return out;
}

// The first non-empty page title is kept; later pages cannot replace it.
void take_title(ThreadData& data, const PageResult& page) {
  if ((!data.title || data.title->empty()) && page.title && !page.title->empty()) data.title = page.title;
}

}  // namespace adapter_pages

}  // namespace hotami
