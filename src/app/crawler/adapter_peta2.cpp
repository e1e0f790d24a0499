// peta2 boards: Shift_JIS threads whose pages run newest first.
#include <algorithm>

#include "app/crawler/adapter_pages.hpp"
#include "app/crawler/board.hpp"
#include "app/crawler/site_rules.hpp"
#include "app/logging.hpp"
#include "app/url_parts.hpp"
#include "platform/html.hpp"
#include "platform/http_client.hpp"
#include "platform/regex.hpp"
#include "platform/text_encoding.hpp"

namespace hotami {
namespace {

const Regex& desc_page_pattern() {
  // Matches "_N_DESC.html" with N digits, e.g. "_3_DESC.html" gives 3.
  static const Regex r(R"(_(\d+)_DESC\.html)", REGEX_UNICODE);
  return r;
}

const Regex& comment_id_pattern() {
  // The comment id is the digits after "cid=" in the submit link.
  static const Regex r(R"(cid=(\d+))", REGEX_UNICODE);
  return r;
}

}  // namespace

namespace adapter_pages {

PageResult parse_peta2_page(std::string_view text, std::string_view page_url) {
  html::Document doc(text);
  PageResult page;
  page.title = doc.title();
  // Each div.post-sla is one post; blocks lacking a submit link with a readable cid are skipped,
  // so the cid serves as the post number.
  for (const auto& block : doc.select("div.post-sla")) {
    auto submit = block.select_first("a.submit[href]");
    if (!submit) continue;
    std::string href = submit->attr_or_empty("href");
    auto m = comment_id_pattern().search(href);
    if (!m) continue;
    auto number = unicode_decimal_value(m->group(href, 1));
    if (!number) continue;
    std::optional<DateTime> date;
    if (auto when = block.select_first(".comment-created-ts")) date = detail::parse_datetime(when->text());
    std::vector<std::string> lines;
    // The body text comes first, then each img.picture source resolved against the page URL, one
    // per line.
    if (auto body = block.select_first(".post-sla-body")) {
      std::string said = body->stripped_text("\n");
      if (!said.empty()) lines.push_back(std::move(said));
      for (const auto& img : body->select("img.picture")) {
        std::string src = img.attr_or_empty("src");
        if (!src.empty()) lines.push_back(resolve_url_reference(page_url, src));
      }
    }
    // A post is kept even when its body yields no lines, giving it an empty body.
    page.posts.push_back(Post{*number, join_lines(lines), date, std::string(page_url) + "#" + std::to_string(*number)});
  }
  return page;
}

std::int64_t peta2_highest_page(std::string_view text) {
  html::Document doc(text);
  // Starting at 1 means a thread without pagination links still reads its first page.
  std::int64_t highest = 1;
  for (const auto& a : doc.select("ul.pagination a[href]")) {
    std::string href = a.attr_or_empty("href");
    for (const auto& m : desc_page_pattern().search_all(href)) {
      if (auto n = unicode_decimal_value(m.group(href, 1))) highest = std::max(highest, *n);
    }
  }
  return highest;
}

}  // namespace adapter_pages

Task<ThreadData> ThreadFetcher::_fetch_peta2(std::string url, std::int64_t since_res) {
  // When peta2_thread_base finds no base, the URL without its query is used instead.
  std::string thread_base = peta2_thread_base(url).value_or(std::string(url.substr(0, url.find('?'))));
  http::HttpClient client = make_client();
  std::vector<std::string> pages = co_await _discover_peta2_pages(client, thread_base, since_res);
  ThreadData data;
  std::vector<Post> all;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (i > 0) co_await page_pause();
    PageResult page = co_await _parse_peta2_page(client, pages[i]);
    adapter_pages::take_title(data, page);
    for (auto& post : page.posts) all.push_back(std::move(post));
  }
  // A post met on more than one page keeps the copy from the higher page number, because pages are
  // fetched in ascending order and the later copy wins.
  data.posts = adapter_pages::merge_later_wins(std::move(all), since_res);
  co_return data;
}

Task<std::vector<std::string>> ThreadFetcher::_discover_peta2_pages(http::HttpClient& client, std::string thread_base,
                                                                    std::int64_t since_res) {
  // New posts always land on page 1.
  if (since_res != 0) co_return std::vector<std::string>{thread_base};
  // The first page is read only to count pages; it is requested again when parsed.
  std::string text = decode_shift_jis(co_await get_bytes(client, thread_base));
  std::int64_t highest = adapter_pages::peta2_highest_page(text);
  // Pages past MAX_THREAD_PAGES are not read, so on a newest-first board the oldest pages are the
  // ones left out.
  if (highest > static_cast<std::int64_t>(MAX_THREAD_PAGES)) {
    get_logger("app.crawler.fetcher")
        ->warn("peta2 {}: {} pages linked; reading the first {}", thread_base, highest, MAX_THREAD_PAGES);
    highest = MAX_THREAD_PAGES;
  }
  std::vector<std::string> pages;
  // Page URLs are built by peta2_page_url for 1 up to highest, so page 1 is always fetched first.
  for (int p = 1; p <= static_cast<int>(highest); ++p) pages.push_back(peta2_page_url(thread_base, p));
  co_return pages;
}

Task<PageResult> ThreadFetcher::_parse_peta2_page(http::HttpClient& client, std::string page_url) {
  // Always Shift_JIS, whatever the headers claim.
  std::string text = decode_shift_jis(co_await get_bytes(client, page_url));
  co_return adapter_pages::parse_peta2_page(text, page_url);
}

}  // namespace hotami
