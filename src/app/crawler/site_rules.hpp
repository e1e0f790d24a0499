#pragma once
// URL knowledge of the three sites with special rules (the 5chan site, the legmemory board,
// the peta2 boards). Pure functions on text: no I/O, never throw. "The host" of a URL is
// its network location, lower-cased.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hotami {

class Regex;

// --- 5chan ---------------------------------------------------------------------------

// Probe order when the extension of a CDN file is unknown.
inline constexpr std::array<std::string_view, 7> PLANE_EXTENSIONS = {".jpg", ".jpeg", ".png", ".gif",
                                                                    ".webp", ".mp4",  ".mov"};

// Patterns (case-insensitive, searched anywhere); group 1 is the file id.
const Regex& FIVECHAN_DISP_PATTERN();        // http(s)://<disp host>/disp/<id>
const Regex& FIVECHAN_SMARTTHUMB_PATTERN();  // http(s)://<cdn host>/file/[moviesumb/]smartthumb/<id>.<ext>
const Regex& FIVECHAN_PLANE_PATTERN();       // http(s)://<cdn host>/file/plane/<id>.<ext>
const Regex& FIVECHAN_FILE_ID_PATTERN();     // /disp/<id>, /plane/<id> or /smartthumb/<id> on any host

// The file id from the smart-thumbnail, plane or display pattern (first that occurs), else
// from the any-host pattern.
std::optional<std::string> extract_5chan_file_id(std::string_view url);
bool is_5chan_smartthumb_url(std::string_view url);
bool is_5chan_media_url(std::string_view url);
// "https://<disp host>/disp/<id>", or the URL unchanged when it has no id.
std::string to_5chan_disp_url(std::string_view url);
// Lower-cased URL cut at its first "?" ends with ".mp4" or ".mov".
bool is_video_src(std::string_view url);

// --- legmemory -----------------------------------------------------------------------

inline constexpr std::string_view LEGMEMORY_SCRIPT = "joyfulyy.cgi";
inline constexpr std::array<std::string_view, 3> LEGMEMORY_PHOTO_BOARDS = {"photo", "gazou", "snap"};
inline constexpr std::array<std::string_view, 3> LEGMEMORY_MOVIE_BOARDS = {"movie", "douga", "video"};

// "." + media extension followed by "?" or the end (case-insensitive).
const Regex& LEGMEMORY_MEDIA_IN_URL();
// /img/ or /img2/, <n1>_<n2>.<ext> (case-insensitive); groups 1 and 2 are the numbers.
const Regex& LEGMEMORY_FILE_KEY();

// LEGMEMORY_HOST occurs in the host; false for a URL that cannot be parsed.
bool is_legmemory_url(std::string_view url);
// Second path piece lower-cased when the first is exactly "bbs"; nullopt otherwise.
std::optional<std::string> legmemory_board_name(std::string_view url);
bool is_legmemory_movie_board(std::string_view url);
bool is_legmemory_photo_board(std::string_view url);
// A legmemory URL whose lower-cased path ends with the script name or contains "/bbs/".
bool is_legmemory_board_url(std::string_view url);
// The lower-cased URL (any site) contains "clip.gif", "/thumb" or "/sumb/".
bool is_legmemory_thumbnail_url(std::string_view url);
// A non-thumbnail legmemory URL loses its query; any other URL is returned unchanged.
std::string normalize_legmemory_media_url(std::string_view url);
// The media links of one post: normalised, deduplicated, thumbnails dropped, only
// "/img2/" files on photo boards, only the videos (when any) on movie boards.
std::vector<std::string> filter_legmemory_post_urls(const std::vector<std::string>& urls, std::string_view board_url);
// "<n1>_<n2>" of an img or img2 file link, the same for both copies of one file.
std::optional<std::string> legmemory_file_key(std::string_view url);

// --- peta2 ---------------------------------------------------------------------------

// "/<id>[_<n>_DESC].html" (case-sensitive) in a URL path; group 1 is the thread id.
const Regex& THREAD_ID_PATTERN();

bool is_peta2_image_url(std::string_view url);
// The host ends with "." + PETA2_DOMAIN and is not PETA2_IMG_HOST.
bool is_peta2_board_url(std::string_view url);
// "<scheme>://<netloc>/<id>.html", the URL of page 1; nullopt when the path has no thread id.
std::optional<std::string> peta2_thread_base(std::string_view url);
// Page 1 (or less) is the base; page N is the base without ".html" + "_N_DESC.html".
std::string peta2_page_url(std::string_view thread_base, int page);

}  // namespace hotami
