/*
 * Builds each site's URL pattern once, on first use, as a function-local static, and answers
 * questions about URLs with them: extracting 5chan file ids, classifying and cleaning legmemory
 * media links, and deriving peta2 thread page URLs. The 5chan helpers all go through
 * extract_5chan_file_id, the legmemory board checks through legmemory_board_name, and the peta2
 * base through THREAD_ID_PATTERN.
 */
#include "app/crawler/site_rules.hpp"

#include <algorithm>

#include "app/media.hpp"
#include "app/site_hosts.hpp"
#include "app/text_util.hpp"
#include "app/url_parts.hpp"
#include "platform/regex.hpp"

namespace hotami {
namespace {

// Ids are ASCII; (?-i:) keeps Unicode case folding from admitting the Kelvin sign or long s.
constexpr std::string_view ID = "((?-i:[A-Za-z0-9_]+))";

std::string cdn_hosts_alternation() {
  // Uses exactly the first two entries of FIVECHAN_CDN_HOSTS, escaped so their dots match only
  // literal dots.
  return "(?:" + regex_escape(FIVECHAN_CDN_HOSTS[0]) + "|" + regex_escape(FIVECHAN_CDN_HOSTS[1]) + ")";
}

std::optional<std::string> first_group(const Regex& pattern, std::string_view text) {
  auto m = pattern.search(text);
  // nullopt both when nothing matches and when group 1 took no part in the match.
  if (!m || !m->has(1)) return std::nullopt;
  return std::string(m->group(text, 1));
}

// find returns npos when there is no "?", and substr up to npos keeps the whole string.
std::string cut_at_query(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

}  // namespace

const Regex& FIVECHAN_DISP_PATTERN() {
  // Caseless for scheme, host and path words; the ID subpattern turns case-insensitivity back off
  // for the id itself.
  static const Regex r("https?://" + regex_escape(FIVECHAN_DISP_HOST) + "/disp/" + std::string(ID),
                       REGEX_CASELESS | REGEX_UNICODE);
  return r;
}

const Regex& FIVECHAN_SMARTTHUMB_PATTERN() {
  static const Regex r("https?://" + cdn_hosts_alternation() + "/file/(?:moviesumb/)?smartthumb/" + std::string(ID) +
                           "\\.\\w+",
                       REGEX_CASELESS | REGEX_UNICODE);
  return r;
}

const Regex& FIVECHAN_PLANE_PATTERN() {
  static const Regex r("https?://" + cdn_hosts_alternation() + "/file/plane/" + std::string(ID) + "\\.\\w+",
                       REGEX_CASELESS | REGEX_UNICODE);
  return r;
}

const Regex& FIVECHAN_FILE_ID_PATTERN() {
  static const Regex r("/(?:disp|plane|smartthumb)/" + std::string(ID), REGEX_CASELESS | REGEX_UNICODE);
  return r;
}

const Regex& LEGMEMORY_MEDIA_IN_URL() {
  // \z anchors at the very end of the text, so "a.jpg?x" and "a.jpg" match but "a.jpg#top" does
  // not.
  static const Regex r("\\.(?:jpg|jpeg|png|gif|webp|mp4|mov)(?:\\?|\\z)", REGEX_CASELESS);
  return r;
}

const Regex& LEGMEMORY_FILE_KEY() {
  static const Regex r("/img2?/([0-9]+)_([0-9]+)\\.(?:jpg|jpeg|png|gif|webp|mp4|mov)", REGEX_CASELESS);
  return r;
}

const Regex& THREAD_ID_PATTERN() {
  // Case-sensitive, and the "_N_DESC" suffix is optional, so page URLs of one thread all yield the
  // same id.
  static const Regex r("/([0-9]+)(?:_[0-9]+_DESC)?\\.html");
  return r;
}

// --- 5chan ---------------------------------------------------------------------------

std::optional<std::string> extract_5chan_file_id(std::string_view url) {
  for (const Regex* pattern : {&FIVECHAN_SMARTTHUMB_PATTERN(), &FIVECHAN_PLANE_PATTERN(), &FIVECHAN_DISP_PATTERN()})
    if (auto id = first_group(*pattern, url)) return id;
  return first_group(FIVECHAN_FILE_ID_PATTERN(), url);
}

bool is_5chan_smartthumb_url(std::string_view url) { return FIVECHAN_SMARTTHUMB_PATTERN().contains(url); }

bool is_5chan_media_url(std::string_view url) { return extract_5chan_file_id(url).has_value(); }

std::string to_5chan_disp_url(std::string_view url) {
  auto id = extract_5chan_file_id(url);
  // URLs without a file id come back unchanged, query and all.
  if (!id) return std::string(url);
  return "https://" + std::string(FIVECHAN_DISP_HOST) + "/disp/" + *id;
}

bool is_video_src(std::string_view url) {
  // Lower-cased before the cut: "A.MP4?x=1" becomes "a.mp4" and counts as video.
  std::string cut = cut_at_query(to_lower_ascii(url));
  return cut.ends_with(".mp4") || cut.ends_with(".mov");
}

// --- legmemory -----------------------------------------------------------------------

bool is_legmemory_url(std::string_view url) {
  auto parts = split_url(url);
  // A substring test on the host, so any host containing LEGMEMORY_HOST, subdomains included,
  // counts.
  return parts && to_lower_ascii(parts->netloc).find(LEGMEMORY_HOST) != std::string::npos;
}

std::optional<std::string> legmemory_board_name(std::string_view url) {
  if (!is_legmemory_url(url)) return std::nullopt;
  std::string path = url_path(url);
  std::vector<std::string_view> pieces;
  std::string_view rest = path;
  // Collects at most two non-empty path pieces, skipping the empty ones that doubled slashes
  // leave: "/bbs/Photo/joyfulyy.cgi" gives "bbs" and "Photo".
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (!piece.empty()) pieces.push_back(piece);
    if (pieces.size() == 2 || slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // A path of "/bbs" alone, or one whose first piece differs in case such as "/BBS/photo", gives
  // nullopt.
  if (pieces.size() < 2 || pieces[0] != "bbs") return std::nullopt;
  return to_lower_ascii(pieces[1]);
}

bool is_legmemory_movie_board(std::string_view url) {
  auto board = legmemory_board_name(url);
  return board && std::find(LEGMEMORY_MOVIE_BOARDS.begin(), LEGMEMORY_MOVIE_BOARDS.end(), *board) !=
                      LEGMEMORY_MOVIE_BOARDS.end();
}

bool is_legmemory_photo_board(std::string_view url) {
  auto board = legmemory_board_name(url);
  return board && std::find(LEGMEMORY_PHOTO_BOARDS.begin(), LEGMEMORY_PHOTO_BOARDS.end(), *board) !=
                      LEGMEMORY_PHOTO_BOARDS.end();
}

bool is_legmemory_board_url(std::string_view url) {
  if (!is_legmemory_url(url)) return false;
  std::string path = to_lower_ascii(url_path(url));
  // Lower-casing the path lets "/BBS/" and the script name match in any case.
  return path.ends_with(LEGMEMORY_SCRIPT) || path.find("/bbs/") != std::string::npos;
}

bool is_legmemory_thumbnail_url(std::string_view url) {
  std::string lower = to_lower_ascii(url);
  return lower.find("clip.gif") != std::string::npos || lower.find("/thumb") != std::string::npos ||
         lower.find("/sumb/") != std::string::npos;
}

std::string normalize_legmemory_media_url(std::string_view url) {
  // Thumbnail links keep their query, so they stay exactly as given.
  if (!is_legmemory_url(url) || is_legmemory_thumbnail_url(url)) return std::string(url);
  return cut_at_query(url);
}

std::vector<std::string> filter_legmemory_post_urls(const std::vector<std::string>& urls, std::string_view board_url) {
  const bool photo_board = is_legmemory_photo_board(board_url);
  std::vector<std::string> kept;
  for (const auto& url : urls) {
    std::string normalized = normalize_legmemory_media_url(url);
    // Duplicates are judged after normalising, so one file linked with two different queries is
    // kept once.
    if (std::find(kept.begin(), kept.end(), normalized) != kept.end()) continue;
    if (is_legmemory_thumbnail_url(normalized)) continue;
    if (!LEGMEMORY_MEDIA_IN_URL().contains(normalized)) continue;
    // Photo boards keep only links whose lower-cased form contains "/img2/".
    if (photo_board && to_lower_ascii(normalized).find("/img2/") == std::string::npos) continue;
    kept.push_back(std::move(normalized));
  }
  // On movie boards, videos replace the list only when at least one exists; a post with images
  // only keeps its images.
  if (is_legmemory_movie_board(board_url)) {
    std::vector<std::string> videos;
    std::copy_if(kept.begin(), kept.end(), std::back_inserter(videos),
                 [](const std::string& u) { return is_video_extension(u); });
    if (!videos.empty()) return videos;
  }
  return kept;
}

std::optional<std::string> legmemory_file_key(std::string_view url) {
  auto m = LEGMEMORY_FILE_KEY().search(url);
  if (!m) return std::nullopt;
  // "/img2/123_45.jpg" and "/img/123_45.png" both give "123_45".
  return std::string(m->group(url, 1)) + "_" + std::string(m->group(url, 2));
}

// --- peta2 ---------------------------------------------------------------------------

bool is_peta2_image_url(std::string_view url) { return url_netloc(url) == PETA2_IMG_HOST; }

bool is_peta2_board_url(std::string_view url) {
  std::string host = url_netloc(url);
  // The bare domain itself fails the test, because it lacks the leading dot.
  return host.ends_with("." + std::string(PETA2_DOMAIN)) && host != PETA2_IMG_HOST;
}

std::optional<std::string> peta2_thread_base(std::string_view url) {
  auto parts = split_url(url);
  if (!parts) return std::nullopt;
  // The id is taken from the path only, so a query string cannot supply it.
  auto id = first_group(THREAD_ID_PATTERN(), parts->path);
  if (!id) return std::nullopt;
  return parts->scheme + "://" + parts->netloc + "/" + *id + ".html";
}

std::string peta2_page_url(std::string_view thread_base, int page) {
  if (page <= 1) return std::string(thread_base);
  std::string_view stem = thread_base.substr(0, thread_base.size() >= 5 ? thread_base.size() - 5 : 0);
  return std::string(stem) + "_" + std::to_string(page) + "_DESC.html";
}

}  // namespace hotami
