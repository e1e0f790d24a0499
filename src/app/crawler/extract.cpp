/*
 * Finds media URLs in a post body with three regex passes, normalises each one and maps board
 * links to their original-media form. It keeps only URLs that are allowed and look like media, in
 * order of first acceptance. A legmemory base URL adds a final filter over the collected list.
 */
#include "app/crawler/extract.hpp"

#include <unordered_set>

#include "app/crawler/site_rules.hpp"
#include "app/media.hpp"
#include "app/site_hosts.hpp"
#include "app/text_util.hpp"
#include "app/url_parts.hpp"
#include "platform/regex.hpp"

namespace hotami {
namespace {

const Regex& url_pattern() {
  // A match ends at whitespace, angle brackets, quotes, ')' or ']', so a URL inside markup or
  // parentheses stops before the closing character.
  static const Regex r(R"((?:https?://[^\s<>"')\]]+|//[^\s<>"')\]]+))", REGEX_CASELESS | REGEX_UNICODE);
  return r;
}

const Regex& img_tag_pattern() {
  static const Regex r(R"(<img[^>]+src=["']([^"']+)["'])", REGEX_CASELESS | REGEX_UNICODE);
  return r;
}

const Regex& media_attribute_pattern() {
  static const Regex r(R"((?:src|href)=["']([^"']+\.(?:jpg|jpeg|png|gif|webp|mp4|mov))["'])",
                       REGEX_CASELESS | REGEX_UNICODE);
  return r;
}

// Accepts a URL by extension, known image host, a "/disp/" path, or the legmemory host, so display
// pages without an extension still qualify.
bool looks_like_media(const std::string& url) {
  return is_media_extension(url) || is_known_image_host(url) || url.find("/disp/") != std::string::npos ||
         url.find(LEGMEMORY_HOST) != std::string::npos;
}

}  // namespace

std::string normalize_url(std::string_view url, std::string_view base_url) {
  while (!url.empty() && std::string_view(".,;:)").find(url.back()) != std::string_view::npos) url.remove_suffix(1);
  if (url.starts_with("//")) return "https:" + std::string(url);
  if (!base_url.empty() && !url.starts_with("http")) return resolve_url_reference(base_url, url);
  return std::string(url);
}

std::string to_original_media_url(std::string_view url) {
  if (is_legmemory_board_url(url) || url.find(LEGMEMORY_HOST) != std::string_view::npos)
    return normalize_legmemory_media_url(url);
  if (is_5chan_media_url(url)) return to_5chan_disp_url(url);
  return std::string(url);
}

std::vector<std::string> extract_image_urls(std::string_view body, std::string_view base_url) {
  // Pages decoded with replacement characters reach here as valid UTF-8; anything else is
  // made so, so that no pattern ever stops inside a broken sequence.
  const std::string text = sanitize_utf8(body);
  std::vector<std::string> result;
  std::unordered_set<std::string> accepted;

  // Deduplicates on the final mapped URL, so a link found by several passes, or in thumbnail and
  // full forms that map alike, appears once at its first position.
  auto offer = [&](std::string_view candidate) {
    std::string url = to_original_media_url(normalize_url(candidate, base_url));
    if (accepted.contains(url)) return;
    if (!is_allowed_url(url) || !looks_like_media(url)) return;
    accepted.insert(url);
    result.push_back(std::move(url));
  };

  for (const auto& m : url_pattern().search_all(text)) offer(m.group(text, 0));
  for (const auto& m : img_tag_pattern().search_all(text)) offer(m.group(text, 1));
  for (const auto& m : media_attribute_pattern().search_all(text)) offer(m.group(text, 1));

  // legmemory thread pages list links belonging to other posts, so the collected URLs are filtered
  // against the board URL.
  if (!base_url.empty() && is_legmemory_board_url(base_url)) return filter_legmemory_post_urls(result, base_url);
  return result;
}

}  // namespace hotami
