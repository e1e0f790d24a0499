/*
 * Finds the full-size "plane" file behind a 5chan URL. resolve_5chan_plane_url extracts the file
 * id, then sends HEAD probes over every CDN host and extension with a "probe" pause before each.
 * For a display page that yields nothing, it fetches the page and tries its video, source and
 * image sources in that order. http::ClientError never escapes: it counts as a miss, and the
 * caller gets the URL unchanged when nothing resolves.
 */
#include "app/crawler/fivechan_resolve.hpp"

#include "app/crawler/adapter_pages.hpp"
#include "app/crawler/site_rules.hpp"
#include "app/site_hosts.hpp"
#include "platform/html.hpp"
#include "platform/http_client.hpp"
#include "platform/regex.hpp"

namespace hotami {
namespace {

// Display pages write sources scheme-relative or host-relative; both mean https here.
std::string absolute_source(std::string_view src) {
  if (src.starts_with("http")) return std::string(src);
  std::size_t i = src.find_first_not_of('/');
  return "https://" + std::string(i == std::string_view::npos ? std::string_view() : src.substr(i));
}

bool in_plane(std::string_view url) { return url.find("/file/plane/") != std::string_view::npos; }

}  // namespace

namespace adapter_pages {

// Each list keeps document order. Video src values are taken as found; source values only when
// they are plane or video sources; images only with one of the two classes and no "icon" in the
// src.
DispPageSources read_5chan_disp_page(std::string_view html_text) {
  html::Document doc(html_text);
  DispPageSources out;
  for (const auto& video : doc.find_all("video")) {
    std::string src = video.attr_or_empty("src");
    if (!src.empty()) out.video_srcs.push_back(std::move(src));
  }
  for (const auto& source : doc.find_all("source")) {
    std::string src = source.attr_or_empty("src");
    if (!src.empty() && (in_plane(src) || is_video_src(src))) out.source_srcs.push_back(std::move(src));
  }
  for (const auto& img : doc.select("img.entry_image, img.image")) {
    std::string src = img.attr_or_empty("src");
    if (!src.empty() && src.find("icon") == std::string::npos) out.image_srcs.push_back(std::move(src));
  }
  return out;
}

}  // namespace adapter_pages

Task<std::optional<std::string>> _probe_plane_hosts(http::HttpClient& client, PacingContext& pacing,
                                                    std::string file_id, http::Params headers) {
  // Host-major order: every extension is tried on the first host before the second. A non-200
  // status just moves on to the next candidate.
  for (std::string_view host : FIVECHAN_CDN_HOSTS) {
    for (std::string_view ext : PLANE_EXTENSIONS) {
      std::string candidate = "https://" + std::string(host) + "/file/plane/" + file_id + std::string(ext);
      co_await human_pause(pacing, "probe");
      try {
        http::FetchOptions options{headers, std::nullopt};  // named: see ThreadFetcher::get_text
        http::FetchResult r = co_await client.head(candidate, std::move(options));
        if (r.status == 200) co_return candidate;
      } catch (const http::ClientError&) {
        // Unreachable or broken answers count as a missing candidate.
      }
    }
  }
  co_return std::nullopt;
}

// Any status other than 200, or a ClientError, ends in nullopt before the page is parsed.
Task<std::optional<std::string>> _resolve_from_disp_page(http::HttpClient& client, PacingContext& pacing,
                                                         std::string url, http::Params headers) {
  co_await human_pause(pacing, "page");
  std::string text;
  try {
    http::FetchOptions options{headers, std::nullopt};
    http::FetchResult r = co_await client.get(url, std::move(options));
    if (r.status != 200) co_return std::nullopt;
    text = r.text();
  } catch (const http::ClientError&) {
    co_return std::nullopt;
  }
  adapter_pages::DispPageSources sources = adapter_pages::read_5chan_disp_page(text);

  // A video source that is already plane is returned; otherwise its file id is probed. Source
  // entries count only when already plane, and image sources only through probing their id.
  for (const auto& src : sources.video_srcs) {
    std::string absolute = absolute_source(src);
    if (in_plane(absolute)) co_return absolute;
    if (auto id = extract_5chan_file_id(absolute)) {
      if (auto found = co_await _probe_plane_hosts(client, pacing, *id, headers)) co_return found;
    }
  }
  for (const auto& src : sources.source_srcs) {
    std::string absolute = absolute_source(src);
    if (in_plane(absolute)) co_return absolute;
  }
  for (const auto& src : sources.image_srcs) {
    // Image sources are read for an id as written, without making them absolute first.
    if (auto id = extract_5chan_file_id(src)) {
      if (auto found = co_await _probe_plane_hosts(client, pacing, *id, headers)) co_return found;
    }
  }
  co_return std::nullopt;
}

Task<std::string> resolve_5chan_plane_url(http::HttpClient& client, PacingContext& pacing, std::string url,
                                          http::Params headers) {
  auto file_id = extract_5chan_file_id(url);
  if (!file_id) co_return url;

  // A plane URL is only ever re-probed: its display page would name the same file.
  if (auto plane = FIVECHAN_PLANE_PATTERN().search(url); plane && plane->group(url, 1) == *file_id) {
    auto found = co_await _probe_plane_hosts(client, pacing, *file_id, headers);
    co_return found.value_or(url);
  }
  if (auto found = co_await _probe_plane_hosts(client, pacing, *file_id, headers)) co_return *found;
  // The display page is fetched only when the URL matches the display pattern from its first
  // character.
  if (FIVECHAN_DISP_PATTERN().match_at(url, 0)) {
    if (auto found = co_await _resolve_from_disp_page(client, pacing, url, headers)) co_return *found;
  }
  co_return url;
}

}  // namespace hotami
