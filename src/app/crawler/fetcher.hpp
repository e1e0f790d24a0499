#pragma once
// Turns a registered thread URL into its title and the posts above a given number, with
// one adapter per board family. Requests go out one at a time over one HTTP client per
// fetch, with "page" pauses between the pages of multi-page threads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/clock.hpp"
#include "app/crawler/pacing.hpp"
#include "platform/event_loop.hpp"
#include "platform/http_types.hpp"

namespace hotami {

namespace http {
class HttpClient;
}

struct Post {
  std::int64_t res_no = 0;
  std::string body;  // post text and/or media URLs, lines separated by "\n"
  std::optional<DateTime> datetime;  // as written on the page, no time-zone conversion
  std::string res_url;
};

struct ThreadData {
  std::optional<std::string> title;
  std::vector<Post> posts;
};

// One parsed page of a multi-page thread.
struct PageResult {
  std::optional<std::string> title;
  std::vector<Post> posts;
};

// The most pages one fetch reads; a thread that links more is read up to here, with a warning.
inline constexpr std::size_t MAX_THREAD_PAGES = 200;

class ThreadFetcher {
 public:
  // Copies crawler.request_timeout and crawler.user_agent. The pacing context belongs to
  // the calling task and must outlive the fetcher's calls.
  explicit ThreadFetcher(PacingContext& pacing);

  // Exactly one header: the configured User-Agent.
  http::Params _headers() const;

  static std::string_view detect_board_type(std::string_view url);
  static std::string normalize_url(std::string_view url);

  // Throws http::ClientError or http::StatusError when a request fails; no partial result.
  // full_backfill is read by the legmemory adapter only.
  Task<ThreadData> fetch_thread(std::string url, std::int64_t since_res = 0, bool full_backfill = false);

  Task<ThreadData> _fetch_generic(std::string url, std::int64_t since_res);
  Task<ThreadData> _fetch_5ch(std::string url, std::int64_t since_res);
  Task<ThreadData> _fetch_5chan_jp(std::string url, std::int64_t since_res);
  Task<ThreadData> _fetch_legmemory(std::string url, std::int64_t since_res, bool full_backfill = false);
  Task<ThreadData> _fetch_peta2(std::string url, std::int64_t since_res);

  Task<std::vector<std::string>> _discover_5chan_pages(http::HttpClient& client, std::string thread_base,
                                                       std::int64_t since_res);
  Task<std::vector<std::string>> _discover_all_5chan_pages(http::HttpClient& client, std::string thread_base);
  Task<PageResult> _parse_5chan_page(http::HttpClient& client, std::string page_url, std::string thread_base,
                                     std::int64_t since_res);

  Task<std::vector<std::string>> _discover_legmemory_pages(http::HttpClient& client, std::string board_base,
                                                           std::int64_t since_res, bool full_backfill = false);
  Task<std::vector<std::string>> _discover_all_legmemory_pages(http::HttpClient& client, std::string board_base);
  Task<PageResult> _parse_legmemory_page(http::HttpClient& client, std::string page_url, std::string board_base,
                                         std::int64_t since_res, bool full_backfill = false);

  Task<std::vector<std::string>> _discover_peta2_pages(http::HttpClient& client, std::string thread_base,
                                                       std::int64_t since_res);
  Task<PageResult> _parse_peta2_page(http::HttpClient& client, std::string page_url);

  static int _legmemory_page_num(std::string_view url);
  static std::optional<std::int64_t> _extract_legmemory_res_no(std::string_view text);
  static std::optional<std::int64_t> _extract_res_no(std::string_view text);
  static std::optional<DateTime> _parse_datetime(std::string_view text);

  double timeout() const { return timeout_; }
  const std::string& user_agent() const { return user_agent_; }

 private:
  http::HttpClient make_client() const;
  // GET with _headers(); throws StatusError on a status outside 2xx.
  Task<std::string> get_text(http::HttpClient& client, const std::string& url);
  Task<std::string> get_bytes(http::HttpClient& client, const std::string& url);
  Task<void> page_pause();

  double timeout_;
  std::string user_agent_;
  PacingContext* pacing_;
};

}  // namespace hotami
