/*
 * Serves a stored medium over HTTP. locate_media turns the reference into a file, an offset and a
 * size, choose_media_type picks the Content-Type, and parse_range_header turns a Range header into
 * one inclusive byte run. build_media_response then answers 206 with that run or 200 with the
 * whole medium, both as a FileBody starting at the medium's offset in its file.
 */
#include "app/delivery.hpp"

#include <limits>

#include "app/media_ref.hpp"
#include "app/text_util.hpp"

namespace hotami {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// A run of decimal digits; values too large for 64 bits saturate, which every later test
// treats as "beyond the end".
std::optional<std::uint64_t> take_digits(std::string_view& s) {
  std::size_t i = 0;
  std::uint64_t v = 0;
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    const auto d = static_cast<std::uint64_t>(s[i] - '0');
    // If v > (MAX - d) / 10, then v*10 + d would not fit in 64 bits, so v stays at MAX, and later
    // digits keep it there.
    v = v > (MAX - d) / 10 ? MAX : v * 10 + d;
    ++i;
  }
  // With no digits, s is left as it was, so the caller still finds the '-' of a suffix range next.
  if (i == 0) return std::nullopt;
  s.remove_prefix(i);
  return v;
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace

std::optional<ByteRange> parse_range_header(std::string_view value, std::uint64_t size) {
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  const auto first = take_digits(value);
  // Nothing after the second number is checked, so "bytes=0-9,20-29" yields only 0-9.
  if (value.empty() || value.front() != '-') return std::nullopt;
  value.remove_prefix(1);
  const auto last = take_digits(value);
  // This is checked after parsing, so an empty medium refuses every range and gets a 200 with zero
  // bytes.
  if (size == 0) return std::nullopt;

  ByteRange r;
  if (first) {
    r.first = *first;
    // An open end runs to the last byte: "bytes=500-" of 1000 bytes gives 500-999.
    r.last = last ? *last : size - 1;
  } else if (last) {
    // Suffix form: "bytes=-200" of 1000 bytes gives 800-999, and a suffix of 1000 or more gives
    // the whole medium from 0.
    r.first = *last >= size ? 0 : size - *last;
    r.last = size - 1;
  } else {
    return std::nullopt;
  }
  if (r.first >= size) return std::nullopt;
  // An end past the medium is clipped, so "bytes=0-5000" of 1000 bytes becomes 0-999, and a
  // saturated end lands here too.
  if (r.last > size - 1) r.last = size - 1;
  // A reversed range such as "bytes=9-3" is refused, which leads to a full 200.
  if (r.first > r.last) return std::nullopt;
  return r;
}

std::string choose_media_type(const std::optional<std::string>& stored_type, std::string_view path_hint) {
  // A stored video type always wins, but any other stored type gives way to a video ending in the
  // hint, so a stored "application/octet-stream" named x.mp4 is served as video/mp4.
  if (stored_type && stored_type->starts_with("video/")) return *stored_type;
  const std::string hint = to_lower_ascii(path_hint);
  if (ends_with(hint, ".mp4")) return "video/mp4";
  if (ends_with(hint, ".mov")) return "video/quicktime";
  if (ends_with(hint, ".webm")) return "video/webm";
  if (stored_type && !stored_type->empty()) return *stored_type;
  return "application/octet-stream";
}

http::Response build_media_response(const http::Request& request, std::string_view file_ref,
                                    const std::optional<std::string>& content_type) {
  const MediaLocation where = locate_media(file_ref);
  const std::uint64_t size = where.size;

  http::Response res;
  res.set_header("Content-Type", choose_media_type(content_type, where.path_hint));
  res.set_header("Content-Disposition", "inline");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Accept-Ranges", "bytes");

  std::optional<ByteRange> range;
  const std::string header = request.header("Range");
  if (!header.empty()) range = parse_range_header(header, size);
  if (range) {
    // The bounds are inclusive, so 0-999 is 1000 bytes.
    const std::uint64_t length = range->last - range->first + 1;
    res.status = 206;
    res.set_header("Content-Range",
                   "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" + std::to_string(size));
    res.set_header("Content-Length", std::to_string(length));
    // Adding where.offset places the run inside an archive member rather than at the start of the
    // archive file.
    res.file = http::FileBody{where.file, where.offset + range->first, length};
  } else {
    res.status = 200;
    res.set_header("Content-Length", std::to_string(size));
    res.file = http::FileBody{where.file, where.offset, size};
  }
  return res;
}

}  // namespace hotami
