// legmemory boards: one board script whose pages hold post tables linking to media.
#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "app/crawler/adapter_pages.hpp"
#include "app/crawler/board.hpp"
#include "app/crawler/site_rules.hpp"
#include "app/logging.hpp"
#include "app/text_util.hpp"
#include "app/url_parts.hpp"
#include "platform/html.hpp"
#include "platform/http_client.hpp"
#include "platform/regex.hpp"

namespace hotami {
namespace {

const Regex& page_offset_pattern() {
  // Finds "page=" followed by digits anywhere in a text, so "b.cgi?page=15" yields 15; it serves
  // both the highest offset and the page sort.
  static const Regex r(R"(page=(\d+))", REGEX_UNICODE);
  return r;
}

const Regex& legmemory_res_no_pattern() {
  // "No." with optional spaces before the digits, so "No. 42" and "No.42" both give 42.
  static const Regex r(R"(No\.\s*(\d+))", REGEX_UNICODE);
  return r;
}

std::string cut_at(std::string_view text, char c) { return std::string(text.substr(0, text.find(c))); }

}  // namespace

namespace adapter_pages {

PageResult parse_legmemory_page(std::string_view html_text, std::string_view page_url, std::string_view board_base,
                                std::int64_t since_res, bool full_backfill) {
  html::Document doc(html_text);
  PageResult page;
  page.title = doc.title();
  for (const auto& table : doc.find_all("table")) {
    std::string text = table.stripped_text(" ");
    // Only tables whose text contains "投稿者" are treated as posts.
    if (text.find("投稿者") == std::string::npos) continue;
    auto number = ThreadFetcher::_extract_legmemory_res_no(text);
    if (!number) continue;
    // With full_backfill every numbered post is kept whatever since_res says.
    if (!full_backfill && *number <= since_res) continue;
    std::vector<std::string> links;
    for (const auto& a : table.find_all("a")) {
      auto href = a.attr("href");
      // A link counts only when it matches LEGMEMORY_MEDIA_IN_URL and, compared
      // case-insensitively, does not contain "clip.gif".
      if (!href || !LEGMEMORY_MEDIA_IN_URL().contains(*href)) continue;
      if (to_lower_ascii(*href).find("clip.gif") != std::string::npos) continue;
      links.push_back(resolve_url_reference(page_url, *href));
    }
    // The resolved links are filtered once more against the board base before the emptiness check.
    links = filter_legmemory_post_urls(links, board_base);
    if (links.empty()) continue;  // posts without media are of no use here
    // The link uses the board base with "#No." and the number, so the same post read from two
    // pages gets the same link.
    page.posts.push_back(Post{*number, join_lines(links), detail::parse_datetime(text),
                              std::string(board_base) + "#No." + std::to_string(*number)});
  }
  return page;
}

std::int64_t legmemory_highest_offset(std::string_view html_text) {
  html::Document doc(html_text);
  std::int64_t highest = 0;
  for (const auto& a : doc.find_all("a")) {
    auto href = a.attr("href");
    if (!href) continue;
    for (const auto& m : page_offset_pattern().search_all(*href)) {
      // Every match in every href counts, and the result is the maximum; without any match it
      // stays 0.
      if (auto n = unicode_decimal_value(m.group(*href, 1))) highest = std::max(highest, *n);
    }
  }
  return highest;
}

}  // namespace adapter_pages

int ThreadFetcher::_legmemory_page_num(std::string_view url) {
  // A URL without "page=" is the base page and gets 0, so it sorts first.
  auto m = page_offset_pattern().search(url);
  if (!m) return 0;
  auto n = unicode_decimal_value(m->group(url, 1));
  // Numbers that are unreadable or too big for an int also give 0 instead of overflowing the cast.
  if (!n || *n > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(*n);
}

std::optional<std::int64_t> ThreadFetcher::_extract_legmemory_res_no(std::string_view text) {
  auto m = legmemory_res_no_pattern().search(text);
  if (!m) return std::nullopt;
  return unicode_decimal_value(m->group(text, 1));
}

Task<ThreadData> ThreadFetcher::_fetch_legmemory(std::string url, std::int64_t since_res, bool full_backfill) {
  // The board base is the URL without its query; fragments are not cut here.
  std::string board_base = cut_at(url, '?');
  http::HttpClient client = make_client();
  std::vector<std::string> pages = co_await _discover_legmemory_pages(client, board_base, since_res, full_backfill);
  get_logger("app.crawler.fetcher")
      ->info("legmemory {}: {} pages ({})", board_base, pages.size(),
             (full_backfill || since_res == 0) ? "全ページ" : "最新のみ");

  ThreadData data;
  // Keying by post number removes duplicates and makes the final order ascending by number.
  std::map<std::int64_t, Post> merged;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (i > 0) co_await page_pause();
    PageResult page = co_await _parse_legmemory_page(client, pages[i], board_base, since_res, full_backfill);
    adapter_pages::take_title(data, page);
    for (auto& post : page.posts) {
      // This repeats the filter of the page reader, so posts at or below since_res are left out
      // unless full_backfill is set.
      if (!full_backfill && post.res_no <= since_res) continue;
      auto it = merged.find(post.res_no);
      // The copy with more links wins; on a tie the first one met stays.
      if (it == merged.end()) {
        merged.emplace(post.res_no, std::move(post));
      } else if (adapter_pages::char_count(post.body) > adapter_pages::char_count(it->second.body)) {
        it->second = std::move(post);
      }
    }
  }
  // The map hands the posts over ascending by number.
  for (auto& [n, post] : merged) data.posts.push_back(std::move(post));
  co_return data;
}

Task<std::vector<std::string>> ThreadFetcher::_discover_legmemory_pages(http::HttpClient& client,
                                                                        std::string board_base, std::int64_t since_res,
                                                                        bool full_backfill) {
  // A first read or a backfill walks every offset page; otherwise only the base page is read.
  if (since_res == 0 || full_backfill) co_return co_await _discover_all_legmemory_pages(client, board_base);
  co_await get_bytes(client, board_base);
  co_return std::vector<std::string>{board_base};
}

Task<std::vector<std::string>> ThreadFetcher::_discover_all_legmemory_pages(http::HttpClient& client,
                                                                            std::string board_base) {
  std::string text = co_await get_text(client, board_base);
  std::int64_t highest = adapter_pages::legmemory_highest_offset(text);
  std::vector<std::string> pages;
  std::set<std::string> seen;
  auto add = [&](const std::string& page) {
    std::string clean = cut_at(page, '#');
    if (seen.insert(clean).second) pages.push_back(std::move(clean));
  };
  add(board_base);
  // Offsets go up in steps of 5 from 5 to the highest one linked: with highest 12 the pages are
  // the base, "?page=5" and "?page=10".
  for (std::int64_t k = 5; k <= highest; k += 5) {
    // The base page counts toward the cap, so at most MAX_THREAD_PAGES pages are listed in total.
    if (pages.size() >= MAX_THREAD_PAGES) {
      get_logger("app.crawler.fetcher")
          ->warn("legmemory {}: offsets up to {} linked; reading the first {} pages", board_base, highest,
                 MAX_THREAD_PAGES);
      break;
    }
    add(board_base + "?page=" + std::to_string(k));
  }
  // The sort is numeric on the offset, so "?page=10" stays after "?page=5" where text order would
  // swap them, and stable_sort keeps equal offsets in their order.
  std::stable_sort(pages.begin(), pages.end(), [](const std::string& a, const std::string& b) {
    return _legmemory_page_num(a) < _legmemory_page_num(b);
  });
  co_return pages;
}

Task<PageResult> ThreadFetcher::_parse_legmemory_page(http::HttpClient& client, std::string page_url,
                                                      std::string board_base, std::int64_t since_res,
                                                      bool full_backfill) {
  std::string text = co_await get_text(client, page_url);
  co_return adapter_pages::parse_legmemory_page(text, page_url, board_base, since_res, full_backfill);
}

}  // namespace hotami
