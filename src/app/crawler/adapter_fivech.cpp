// 5ch threads (one page of dl posts) and 5chan threads (article posts over several pages).
#include <algorithm>
#include <set>

#include "app/crawler/adapter_pages.hpp"
#include "app/crawler/board.hpp"
#include "app/logging.hpp"
#include "app/url_parts.hpp"
#include "platform/html.hpp"
#include "platform/http_client.hpp"

namespace hotami {
namespace {

// Keeps the text before the first c, or all of it when c is absent, because npos makes substr run
// to the end; cut_at("t/12?p=2", '?') gives "t/12".
std::string cut_at(std::string_view text, char c) { return std::string(text.substr(0, text.find(c))); }

// Removes every trailing slash, so "t/12//" becomes "t/12", and a text made only of slashes
// becomes empty.
std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The last piece of the base's path; "all" for a thread stored under ".../all".
std::string fivechan_thread_id(std::string_view thread_base) {
  // Trailing slashes go first so that ".../12/" still yields "12" rather than an empty last piece.
  std::string path = strip_trailing_slashes(url_path(thread_base));
  // Without any slash the whole path is the id; otherwise it is the text after the last slash, so
  // "/t/12" gives "12".
  return path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
}

}  // namespace

namespace adapter_pages {

// Each dl whose dt holds a post number above since_res becomes one post; the number and the date
// are both read from the dt text, and the post link is the URL plus "/" plus the number.
ThreadData parse_5ch_page(std::string_view html_text, std::string_view url, std::int64_t since_res) {
  html::Document doc(html_text);
  ThreadData data;
  data.title = doc.title();
  for (const auto& dl : doc.find_all("dl")) {
    auto dt = dl.find("dt");
    auto dd = dl.find("dd");
    // A dl without both a dt and a dd is not a post and is skipped instead of failing.
    if (!dt || !dd) continue;
    std::string head = dt->text();
    auto number = detail::extract_res_no(head);
    // Posts with no readable number, or at or below since_res, are dropped, so only posts not yet
    // stored are returned.
    if (!number || *number <= since_res) continue;
    // Link targets run straight into their link text, as the page shows them.
    std::string body;
    // Only direct children of dd are walked, in order; text nodes and element children add their
    // text, and an anchor with a non-empty href first adds that href made absolute against the
    // page URL.
    for (const auto& child : dd->children()) {
      if (child.is_element() && child.tag() == "a") {
        std::string href = child.attr_or_empty("href");
        if (!href.empty()) body += resolve_url_reference(url, href);
      }
      if (child.kind() == html::NodeKind::text || child.is_element()) body += child.text();
    }
    // Images are found at any depth and appended after the text, one resolved source per line.
    for (const auto& img : dd->find_all("img")) {
      std::string src = img.attr_or_empty("src");
      if (!src.empty()) body += "\n" + resolve_url_reference(url, src);
    }
    data.posts.push_back(Post{*number, std::move(body), detail::parse_datetime(head),
                              std::string(url) + "/" + std::to_string(*number)});
  }
  return data;
}

// One post per article that has an .eno number above since_res; its body is built line by line
// from header text, images, videos and display-page links, then joined.
PageResult parse_5chan_page(std::string_view html_text, std::string_view thread_base, std::int64_t since_res) {
  html::Document doc(html_text);
  PageResult page;
  page.title = doc.title();
  // References resolve against the thread base, not the page URL, so posts read from different
  // pages get links of one form.
  auto absolute = [&](const std::string& ref) { return resolve_url_reference(thread_base, ref); };
  for (const auto& article : doc.find_all("article")) {
    auto eno = article.select_first(".eno");
    if (!eno) continue;
    auto number = detail::extract_res_no(eno->text());
    if (!number || *number <= since_res) continue;

    std::vector<std::string> lines;
    if (auto header = article.select_first(".info, .entry-header")) {
      std::string text = header->stripped_text("\n");
      if (!text.empty()) lines.push_back(std::move(text));
    }
    // The entry-image selectors come first and the thumbnail-list selectors second, so the lines
    // keep that order; any src containing "icon" is skipped in both.
    for (const char* selector : {"img.entry_image, img.image", ".filethumblist img, .imagesumblist img"}) {
      for (const auto& img : article.select(selector)) {
        std::string src = img.attr_or_empty("src");
        if (!src.empty() && src.find("icon") == std::string::npos) lines.push_back(absolute(src));
      }
    }
    // A video adds its own src and then the src of each nested source element.
    for (const auto& video : article.find_all("video")) {
      std::string src = video.attr_or_empty("src");
      if (!src.empty()) lines.push_back(absolute(src));
      for (const auto& source : video.find_all("source")) {
        std::string s = source.attr_or_empty("src");
        if (!s.empty()) lines.push_back(absolute(s));
      }
    }
    // Only links whose href contains "/disp/" are kept, made absolute.
    for (const auto& a : article.find_all("a")) {
      std::string href = a.attr_or_empty("href");
      if (href.find("/disp/") != std::string::npos) lines.push_back(absolute(href));
    }
    // The date stays empty when the article has neither a .date nor a time element.
    std::optional<DateTime> date;
    if (auto when = article.select_first(".date, time")) date = detail::parse_datetime(when->text());
    page.posts.push_back(
        Post{*number, join_lines(lines), date, std::string(thread_base) + "/" + std::to_string(*number)});
  }
  return page;
}

std::vector<std::string> parse_5chan_pagination(std::string_view html_text, std::string_view thread_base,
                                                std::string_view thread_id) {
  html::Document doc(html_text);
  std::vector<std::string> links;
  for (const auto& a : doc.select(".cmnPagenation a[href], .pagination a[href]")) {
    std::string href = a.attr_or_empty("href");
    if (href.empty()) continue;
    // The fragment is dropped so "p2#top" and "p2" become one URL for the visited set of the
    // caller.
    std::string link = cut_at(resolve_url_reference(thread_base, href), '#');
    // A plain substring test on the thread id keeps only pagination that points into this thread.
    if (link.find(thread_id) != std::string::npos) links.push_back(std::move(link));
  }
  return links;
}

}  // namespace adapter_pages

// --- 5ch -----------------------------------------------------------------------------

Task<ThreadData> ThreadFetcher::_fetch_5ch(std::string url, std::int64_t since_res) {
  // A 5ch thread is read with a single request; there is no pagination step.
  http::HttpClient client = make_client();
  std::string text = co_await get_text(client, url);
  co_return adapter_pages::parse_5ch_page(text, url, since_res);
}

// --- 5chan ---------------------------------------------------------------------------

Task<ThreadData> ThreadFetcher::_fetch_5chan_jp(std::string url, std::int64_t since_res) {
  std::string thread_base = strip_trailing_slashes(cut_at(url, '?'));
  http::HttpClient client = make_client();
  std::vector<std::string> pages = co_await _discover_5chan_pages(client, thread_base, since_res);
  ThreadData data;
  std::vector<Post> all;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // The pause falls between page requests, never before the first one.
    if (i > 0) co_await page_pause();
    PageResult page = co_await _parse_5chan_page(client, pages[i], thread_base, since_res);
    adapter_pages::take_title(data, page);
    for (auto& post : page.posts) all.push_back(std::move(post));
  }
  // Pages may repeat posts; merge_later_wins keeps one per number above since_res, the copy from
  // the later page winning, in ascending order.
  data.posts = adapter_pages::merge_later_wins(std::move(all), since_res);
  co_return data;
}

Task<std::vector<std::string>> ThreadFetcher::_discover_5chan_pages(http::HttpClient& client, std::string thread_base,
                                                                    std::int64_t since_res) {
  // Only a first read (since_res 0) crawls every linked page; later reads look at the base page
  // alone.
  if (since_res == 0) co_return co_await _discover_all_5chan_pages(client, thread_base);
  co_await get_bytes(client, thread_base);
  co_return std::vector<std::string>{thread_base};
}

Task<std::vector<std::string>> ThreadFetcher::_discover_all_5chan_pages(http::HttpClient& client,
                                                                        std::string thread_base) {
  std::string thread_id = fivechan_thread_id(thread_base);
  std::vector<std::string> to_visit{thread_base};
  std::set<std::string> visited;
  // A depth-first walk over pagination links, starting at the thread base.
  while (!to_visit.empty()) {
    std::string page_url = std::move(to_visit.back());
    to_visit.pop_back();
    // A page can be queued twice before it is visited, so the visited check is repeated when it is
    // taken.
    if (visited.count(page_url)) continue;
    // The cap is tested before each fetch, so at most MAX_THREAD_PAGES pages are requested; links
    // still queued are dropped after the warning.
    if (visited.size() >= MAX_THREAD_PAGES) {
      get_logger("app.crawler.fetcher")
          ->warn("5chan {}: more than {} pages linked; reading the first {}", thread_base, MAX_THREAD_PAGES,
                    MAX_THREAD_PAGES);
      break;
    }
    // Only the first page is fetched without a pause.
    bool first = visited.empty();
    visited.insert(page_url);
    if (!first) co_await page_pause();
    std::string text = co_await get_text(client, page_url);
    for (auto& link : adapter_pages::parse_5chan_pagination(text, thread_base, thread_id)) {
      if (!visited.count(link)) to_visit.push_back(std::move(link));
    }
  }
  // Text order puts "…/p10" before "…/p2", and that order decides which copy of a post wins the
  // later merge.
  co_return std::vector<std::string>(visited.begin(), visited.end());  // sorted as text
}

Task<PageResult> ThreadFetcher::_parse_5chan_page(http::HttpClient& client, std::string page_url,
                                                  std::string thread_base, std::int64_t since_res) {
  std::string text = co_await get_text(client, page_url);
  // Parsing uses the thread base rather than page_url, so post links do not depend on which page a
  // post came from.
  co_return adapter_pages::parse_5chan_page(text, thread_base, since_res);
}

}  // namespace hotami
