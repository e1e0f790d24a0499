#pragma once
// HTTP delivery of a stored medium: inline, with single byte ranges so that players can seek.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_types.hpp"

namespace hotami {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// The range a Range header asks of a medium of `size` bytes, or nullopt when the header is
// malformed or unsatisfiable (the whole medium is then sent). Only the first range of a
// list counts. Pure.
std::optional<ByteRange> parse_range_header(std::string_view value, std::uint64_t size);

// The Content-Type to answer with, from the stored type and the member name or file path.
std::string choose_media_type(const std::optional<std::string>& stored_type, std::string_view path_hint);

// 200 with the whole medium, or 206 with the requested range. The body is a FileBody
// naming the byte run in the loose file or in the archive (a stored member is contiguous).
// Throws MediaNotFound for no reference or a missing file, archive or member.
http::Response build_media_response(const http::Request& request, std::string_view file_ref,
                                    const std::optional<std::string>& content_type);

}  // namespace hotami
