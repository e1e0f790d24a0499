// Generic boards (the Futaba family and any other HTML page).
#include "app/crawler/adapter_pages.hpp"
#include "app/crawler/board.hpp"
#include "platform/html.hpp"
#include "platform/http_client.hpp"

namespace hotami {
namespace adapter_pages {
namespace {

bool looks_like_post_class(const html::Node& node) {
  for (const auto& c : node.classes()) {
    if (c.find("post") != std::string::npos || c.find("res") != std::string::npos ||
        c.find("comment") != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string joined_text_nodes(const html::Node& node) {
  return join_lines(node.text_nodes());
}

}  // namespace

ThreadData parse_generic_page(std::string_view html_text, std::string_view url, std::int64_t since_res) {
  html::Document doc(html_text);
  ThreadData data;
  data.title = doc.title();
  for (const auto& dl : doc.find_all("dl")) {
    auto dt = dl.find("dt");
    auto dd = dl.find("dd");
    if (!dt || !dd) continue;
    std::string head = dt->text();
    auto number = detail::extract_res_no(head);
    if (!number || *number <= since_res) continue;
    data.posts.push_back(Post{*number, joined_text_nodes(*dd), detail::parse_datetime(head),
                              std::string(url) + "#" + std::to_string(*number)});
  }
  if (!data.posts.empty()) return data;

  // Pages without dl posts (or with only old ones): every element that looks like a post
  // gets a made-up number after since_res.
  std::int64_t i = 0;
  for (const auto& node : doc.select("*")) {
    if (!looks_like_post_class(node)) continue;
    std::int64_t number = since_res + (++i);
    data.posts.push_back(Post{number, joined_text_nodes(node), std::nullopt, std::string(url) + "#" + std::to_string(number)});
  }
  return data;
}

}  // namespace adapter_pages

Task<ThreadData> ThreadFetcher::_fetch_generic(std::string url, std::int64_t since_res) {
  http::HttpClient client = make_client();
  std::string text = co_await get_text(client, url);
  co_return adapter_pages::parse_generic_page(text, url, since_res);
}

}  // namespace hotami
