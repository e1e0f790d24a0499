/*
 * Decides which URLs and downloaded bytes count as media, and names stored files. URL checks work
 * on the lower-cased path from url_path or on the network location. Byte checks first compare the
 * size with crawler.max_file_size_mb, then take an ISO media signature as video and hand
 * everything else to libvips, which must choose an accepted loader and open a header with positive
 * width and height; PNGs are also walked chunk by chunk. Configuration is read at each call, and a
 * read failure falls back to the default.
 */
#include "app/media.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <openssl/evp.h>
#include <vips/vips.h>
#include <zlib.h>

#include "app/clock.hpp"
#include "app/config.hpp"
#include "app/site_hosts.hpp"
#include "app/text_util.hpp"
#include "app/url_parts.hpp"
#include "platform/vips.hpp"

namespace hotami {

// Each entry is matched as a substring of the network location, so any host that contains an entry
// matches too.
const std::array<std::string_view, 20> KNOWN_IMAGE_HOSTS = {
    FIVECHAN_CDN_HOSTS[0], FIVECHAN_CDN_HOSTS[1], FIVECHAN_DISP_HOST,
    "imgur.com",           "i.imgur.com",         "m.imgur.com",
    "gyazo.com",           "i.gyazo.com",
    "catbox.moe",          "files.catbox.moe",
    "uguu.se",             "0x0.st",
    "ibb.co",              "i.ibb.co",
    "i.postimg.cc",
    FUTABA_HOST_MARKERS[0], FUTABA_HOST_MARKERS[1],
    "pixiv.net",           "i.pximg.net",
    LEGMEMORY_HOST};

namespace {

// Used when crawler.max_file_size_mb is missing or not a number: 500 × 1,048,576 = 524,288,000
// bytes.
constexpr double DEFAULT_MAX_FILE_SIZE_MB = 500;
constexpr std::string_view DEFAULT_STORAGE_EXTENSION = ".icvault";

struct TypeForEnding {
  std::string_view ending;
  std::string_view type;
};
constexpr TypeForEnding EXTENSION_TO_TYPE[] = {{".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"},
                                               {".gif", "image/gif"},  {".webp", "image/webp"}, {".bmp", "image/bmp"},
                                               {".mp4", "video/mp4"},  {".mov", "video/quicktime"}};
// Looked up by type in guess_extension, first match winning: image/jpeg always gives ".jpg", and
// both QuickTime types give ".mov".
constexpr TypeForEnding TYPE_TO_EXTENSION[] = {
    {".jpg", "image/jpeg"}, {".png", "image/png"}, {".gif", "image/gif"},       {".webp", "image/webp"},
    {".bmp", "image/bmp"},  {".mp4", "video/mp4"}, {".mov", "video/quicktime"}, {".mov", "video/x-quicktime"}};

template <typename Set>
bool ends_with_any(std::string_view text, const Set& endings) {
  return std::any_of(std::begin(endings), std::end(endings), [&](std::string_view e) { return text.ends_with(e); });
}

template <typename Set>
bool contains(const Set& set, std::string_view value) {
  return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

std::string lower_path(std::string_view url) { return to_lower_ascii(url_path(url)); }

// The setting is in MiB: 2.5 gives 2.5 × 1,048,576 = 2,621,440 bytes. A value of 0 is kept as it
// is, and then any non-empty data is too large.
double max_file_size_limit() {
  try {
    const Json* v = config_find("crawler.max_file_size_mb");
    if (v != nullptr && v->is_number()) return v->get<double>() * 1024.0 * 1024.0;
  } catch (const std::exception&) {
    // An unreadable configuration leaves the default limit in force.
  }
  return DEFAULT_MAX_FILE_SIZE_MB * 1024.0 * 1024.0;
}

// Strictly greater: data exactly at the limit passes.
bool too_large(std::string_view data) { return static_cast<double>(data.size()) > max_file_size_limit(); }

MediaCheck fail(std::string_view reason) { return MediaCheck{false, std::string(reason)}; }

// Loaders trusted with hostile bytes. libvips reads BMP only through ImageMagick, whose
// buffer loader takes many more formats, so it is admitted for the BMP signature alone.
constexpr std::string_view TRUSTED_LOADERS[] = {"VipsForeignLoadJpegBuffer", "VipsForeignLoadPngBuffer",
                                                "VipsForeignLoadNsgifBuffer", "VipsForeignLoadWebpBuffer",
                                                "VipsForeignLoadTiffBuffer", "VipsForeignLoadHeifBuffer"};
constexpr std::string_view MAGICK_LOADERS[] = {"VipsForeignLoadMagickBuffer", "VipsForeignLoadMagick7Buffer"};

bool loader_is_acceptable(const char* loader, std::string_view data) {
  std::string_view name(loader);
  if (contains(TRUSTED_LOADERS, name)) return true;
  return contains(MAGICK_LOADERS, name) && data.size() >= 2 && data.substr(0, 2) == "BM";
}

// The caller must make sure four bytes exist from `at`; png_chunks_intact checks the bounds before
// each read.
std::uint32_t read_be32(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Walks the chunks of a PNG up to IEND checking each CRC: catches cut-off and damaged
// files without inflating the picture.
bool png_chunks_intact(std::string_view data) {
  // Starts after the 8-byte PNG signature, which is not compared here. Each chunk takes 12 bytes
  // (length, type, CRC) plus its declared length.
  std::size_t pos = 8;
  while (pos + 12 <= data.size()) {
    std::uint32_t length = read_be32(data, pos);
    // Written as a subtraction so that a huge declared length cannot overflow pos + 12 + length;
    // the loop condition keeps the subtraction from wrapping.
    if (length > data.size() - pos - 12) return false;
    std::string_view typed = data.substr(pos + 4, 4 + length);
    // The CRC covers the type and the data, not the length field.
    uLong crc = crc32_z(0L, reinterpret_cast<const Bytef*>(typed.data()), typed.size());
    if (crc != read_be32(data, pos + 8 + length)) return false;
    if (typed.substr(0, 4) == "IEND") return true;
    pos += 12 + length;
  }
  // Data ended before an IEND chunk, as in a cut-off file.
  return false;
}

bool vips_header_readable(std::string_view data) {
  // libvips must be started before any of its calls.
  ensure_vips_started();
  const char* loader = vips_foreign_find_load_buffer(data.data(), data.size());
  // A loader outside the accepted lists rejects the data before libvips opens it.
  if (loader == nullptr || !loader_is_acceptable(loader, data)) return false;
  VipsImage* image = vips_image_new_from_buffer(data.data(), data.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                                "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
  if (image == nullptr) return false;
  // Only the header is used here; a zero width or height rejects the file.
  bool ok = vips_image_get_width(image) > 0 && vips_image_get_height(image) > 0;
  g_object_unref(image);
  // Only PNG gets the extra walk, which catches damage in data after the header.
  if (ok && std::string_view(loader) == "VipsForeignLoadPngBuffer") ok = png_chunks_intact(data);
  return ok;
}

}  // namespace

std::string_view name_of(FileKind kind) { return kind == FileKind::THUMB ? "thumb" : "original"; }

bool is_ng_domain(std::string_view url) {
  auto parts = split_url(url);
  // A URL that cannot be parsed counts as NG, so is_allowed_url rejects it.
  if (!parts) return true;
  std::string host = to_lower_ascii(parts->netloc);
  if (host.starts_with("www.")) host.erase(0, 4);
  try {
    const Json* list = config_find("ng_domains");
    if (list == nullptr || !list->is_array()) return false;
    for (const auto& entry : *list) {
      if (!entry.is_string()) continue;
      const auto& domain = entry.get_ref<const std::string&>();
      if (host == domain) return true;
      // A subdomain needs a dot before the suffix: with the entry example.com, img.example.com
      // matches but badexample.com does not.
      if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')
        return true;
    }
  } catch (const std::exception&) {
    // Without a readable configuration there is no NG list to apply.
  }
  return false;
}

bool is_allowed_url(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
  if (is_ng_domain(url)) return false;
  // ".../setup.exe" is rejected, but ".../view?f=setup.exe" passes, since only the path is
  // checked.
  return !ends_with_any(lower_path(url), DANGEROUS_EXTENSIONS);
}

bool is_image_extension(std::string_view url) { return ends_with_any(lower_path(url), ALLOWED_IMAGE_EXTENSIONS); }
bool is_video_extension(std::string_view url) { return ends_with_any(lower_path(url), ALLOWED_VIDEO_EXTENSIONS); }
bool is_media_extension(std::string_view url) { return ends_with_any(lower_path(url), ALLOWED_EXTENSIONS); }

std::optional<std::string> infer_content_type_from_url(std::string_view url) {
  std::string path = lower_path(url);
  for (const auto& [ending, type] : EXTENSION_TO_TYPE)
    if (path.ends_with(ending)) return std::string(type);
  return std::nullopt;
}

bool is_known_image_host(std::string_view url) {
  std::string netloc = url_netloc(url);
  return std::any_of(KNOWN_IMAGE_HOSTS.begin(), KNOWN_IMAGE_HOSTS.end(),
                     [&](std::string_view host) { return netloc.find(host) != std::string::npos; });
}

std::string media_type_of(ContentType content_type) {
  if (!content_type || content_type->empty()) return {};
  // " Image/PNG; charset=x" gives "image/png"; with no ';', find returns npos and substr keeps the
  // whole value.
  return to_lower_ascii(trim(content_type->substr(0, content_type->find(';'))));
}

bool is_video_content_type(ContentType content_type) {
  std::string type = media_type_of(content_type);
  return !type.empty() && contains(ALLOWED_VIDEO_CONTENT_TYPES, type);
}

bool validate_content_type(ContentType content_type) {
  std::string type = media_type_of(content_type);
  return !type.empty() && contains(ALLOWED_CONTENT_TYPES, type);
}

// The 12-byte minimum also keeps substr(4, 4) in range.
bool is_video_data(std::string_view data) { return data.size() >= 12 && data.substr(4, 4) == "ftyp"; }

std::int64_t max_file_size_bytes() {
  double limit = max_file_size_limit();
  // A limit at or above 9e18, or NaN, saturates to INT64_MAX because the cast would overflow;
  // otherwise floor rounds down, so 1.5 MiB gives 1,572,864.
  if (!(limit < 9.0e18)) return INT64_MAX;
  return static_cast<std::int64_t>(std::floor(limit));
}

MediaCheck validate_image_data(std::string_view data) {
  // The size test comes first, so oversized data never reaches libvips; empty data then fails as
  // not an image.
  if (too_large(data)) return fail(REASON_TOO_LARGE);
  if (data.empty()) return fail(REASON_NOT_IMAGE);
  bool ok = false;
  try {
    ok = vips_header_readable(data);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    // Clears the libvips error buffer so that messages from this failed load do not build up.
    vips_error_clear();
    return fail(REASON_NOT_IMAGE);
  }
  return MediaCheck{true, std::nullopt};
}

MediaCheck validate_media_data(std::string_view data, ContentType content_type) {
  if (too_large(data)) return fail(REASON_TOO_LARGE);
  // A video Content-Type or a video signature chooses the video path. A video type without the
  // signature fails as not video, without trying libvips.
  if (is_video_content_type(content_type) || is_video_data(data)) {
    if (is_video_data(data)) return MediaCheck{true, std::nullopt};
    return fail(REASON_NOT_VIDEO);
  }
  return validate_image_data(data);
}

std::string compute_hash(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed digest gives an empty string instead of a hash.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 8) return {};
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  // Only the first 8 digest bytes are encoded, high nibble first, giving 16 characters.
  for (int i = 0; i < 8; ++i) {
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 0xF]);
  }
  return out;
}

std::string guess_extension(ContentType content_type, std::string_view url) {
  std::string type = media_type_of(content_type);
  // The Content-Type wins over the URL: image/png with a URL ending in ".jpg" gives ".png". An
  // empty type skips straight to the URL.
  for (const auto& [extension, mapped] : TYPE_TO_EXTENSION)
    if (!type.empty() && type == mapped) return std::string(extension);
  std::string path = lower_path(url);
  for (std::string_view ending : ALLOWED_EXTENSIONS)
    if (path.ends_with(ending)) return std::string(ending);
  return ".jpg";
}

std::string format_bytes(std::optional<std::int64_t> size) {
  // nullopt and 0 both give "0 B"; a negative size falls into the first branch and prints as
  // bytes.
  if (!size || *size == 0) return "0 B";
  char buf[64];
  auto n = static_cast<double>(*size);
  if (*size < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(*size));
  } else if (*size < 1024LL * 1024) {
    // 1536 gives "1.5 KB"; 1,048,575 gives "1024.0 KB" because of rounding.
    std::snprintf(buf, sizeof buf, "%.1f KB", n / 1024.0);
  } else if (*size < 1024LL * 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f MB", n / (1024.0 * 1024.0));
  } else {
    std::snprintf(buf, sizeof buf, "%.2f GB", n / (1024.0 * 1024.0 * 1024.0));
  }
  return buf;
}

std::string get_storage_extension() {
  std::string ext(DEFAULT_STORAGE_EXTENSION);
  try {
    const Json* v = config_find("storage.obfuscated_extension");
    if (v != nullptr && v->is_string()) ext = v->get<std::string>();
  } catch (const std::exception&) {
    // Keep the default extension when the configuration cannot be read.
  }
  // A configured "BIN" becomes ".bin".
  if (!ext.starts_with('.')) ext.insert(0, 1, '.');
  return to_lower_ascii(ext);
}

std::string build_filename(std::int64_t thread_id, std::int64_t res_no, std::string_view content_hash, FileKind kind,
                           std::optional<std::string_view> extension) {
  using namespace std::chrono;
  // The date is UTC, so a call shortly after local midnight in a zone ahead of UTC still gets the
  // previous day.
  const year_month_day date{floor<days>(now_utc())};
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%04d%02u%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  std::string name = stamp;
  name += "_thread" + std::to_string(thread_id) + "_res" + std::to_string(res_no) + "_";
  name += content_hash;
  name += "_";
  name += name_of(kind);
  // Thread 12, reply 3, thumb and no extension give "YYYYMMDD_thread12_res3_<hash>_thumb.icvault"
  // with the default. A passed extension is used as given, without lower-casing or an added dot.
  name += extension ? std::string(*extension) : get_storage_extension();
  return name;
}

}  // namespace hotami
