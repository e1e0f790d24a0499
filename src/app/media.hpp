#pragma once
// What counts as a medium, and what a stored medium is called. Pure functions of their
// arguments, the live configuration (read at each call) and, for file names, the clock.
// None of them throws, whatever the input.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hotami {

inline constexpr std::array<std::string_view, 6> ALLOWED_IMAGE_EXTENSIONS = {".jpg", ".jpeg", ".png", ".gif", ".webp", ".bmp"};
inline constexpr std::array<std::string_view, 2> ALLOWED_VIDEO_EXTENSIONS = {".mp4", ".mov"};
inline constexpr std::array<std::string_view, 8> ALLOWED_EXTENSIONS = {".jpg", ".jpeg", ".png", ".gif",
                                                                      ".webp", ".bmp",  ".mp4", ".mov"};
inline constexpr std::array<std::string_view, 5> ALLOWED_IMAGE_CONTENT_TYPES = {"image/jpeg", "image/png", "image/gif",
                                                                               "image/webp", "image/bmp"};
inline constexpr std::array<std::string_view, 3> ALLOWED_VIDEO_CONTENT_TYPES = {"video/mp4", "video/quicktime",
                                                                               "video/x-quicktime"};
inline constexpr std::array<std::string_view, 8> ALLOWED_CONTENT_TYPES = {
    "image/jpeg", "image/png", "image/gif", "image/webp", "image/bmp", "video/mp4", "video/quicktime", "video/x-quicktime"};
inline constexpr std::array<std::string_view, 17> DANGEROUS_EXTENSIONS = {
    ".exe", ".dll", ".msi", ".scr", ".com", ".bat", ".cmd", ".ps1", ".sh",
    ".js",  ".htm", ".html", ".zip", ".rar", ".7z", ".tar", ".gz"};

// Host fragments of image services whose links are media even without a media extension.
extern const std::array<std::string_view, 20> KNOWN_IMAGE_HOSTS;

// Failure texts of the validators; stored on FAILED records and shown to the user.
inline constexpr std::string_view REASON_TOO_LARGE = "サイズ上限超過";
inline constexpr std::string_view REASON_NOT_IMAGE = "画像として読み込めない";
inline constexpr std::string_view REASON_NOT_VIDEO = "動画として読み込めない";

// A Content-Type header value: nullopt or "" means none was given.
using ContentType = std::optional<std::string_view>;

struct MediaCheck {
  bool ok = false;
  std::optional<std::string> reason;  // one of the REASON_* texts when !ok
};

enum class FileKind { ORIGINAL, THUMB };
std::string_view name_of(FileKind kind);  // "original" / "thumb"

// True when the host (without one leading "www.") is an entry of ng_domains or a subdomain
// of one, or when the URL cannot be parsed.
bool is_ng_domain(std::string_view url);
// Scheme "http://" or "https://" exactly as written, not NG, path not ending in a
// dangerous extension. The query is never looked at.
bool is_allowed_url(std::string_view url);

// Tests on the lower-cased URL path (query, fragment and ";" parameters excluded).
bool is_image_extension(std::string_view url);
bool is_video_extension(std::string_view url);
bool is_media_extension(std::string_view url);
// "image/jpeg" ... for the path's ending, or nullopt.
std::optional<std::string> infer_content_type_from_url(std::string_view url);

// The lower-cased network location contains an entry of KNOWN_IMAGE_HOSTS.
bool is_known_image_host(std::string_view url);

// Media type (before ";", trimmed, lower-cased) of a Content-Type value; "" for none.
std::string media_type_of(ContentType content_type);
bool is_video_content_type(ContentType content_type);
bool validate_content_type(ContentType content_type);

// At least 12 bytes with "ftyp" at offsets 4..7 (ISO base media file).
bool is_video_data(std::string_view data);

// The size limit in bytes (crawler.max_file_size_mb MiB), read now.
std::int64_t max_file_size_bytes();

// Size limit, then identification and verification from memory by libvips without
// decoding the whole picture. Any format libvips knows passes.
MediaCheck validate_image_data(std::string_view data);
// Size limit; video by Content-Type or signature (needs the signature); else the image check.
MediaCheck validate_media_data(std::string_view data, ContentType content_type);

// First 16 lower-case hex digits of the SHA-256 of data.
std::string compute_hash(std::string_view data);

// Real extension such as ".jpg": from the Content-Type, else the URL path's ending, else ".jpg".
std::string guess_extension(ContentType content_type, std::string_view url);

// "0 B", "1023 B", "1.5 KB", "1024.0 KB", "1.00 GB".
std::string format_bytes(std::optional<std::int64_t> size);

// storage.obfuscated_extension, lower-cased, with a leading "." (".icvault" by default).
std::string get_storage_extension();

// "YYYYMMDD_thread<id>_res<no>_<hash>_<kind><ext>" with today's UTC date. The extension is
// the storage extension unless one is passed.
std::string build_filename(std::int64_t thread_id, std::int64_t res_no, std::string_view content_hash, FileKind kind,
                           std::optional<std::string_view> extension = std::nullopt);

}  // namespace hotami
