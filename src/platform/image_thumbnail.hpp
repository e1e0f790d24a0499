#pragma once
// WEBP thumbnails with libvips: first frame, alpha dropped (never composited), colour brought
// to 8-bit sRGB, Lanczos reduction to fit a square, never enlarged.
#include <stdexcept>
#include <string>
#include <string_view>

namespace hotami {

struct ImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ThumbnailSize {
  int width = 0;
  int height = 0;
};

// The size a width x height picture is reduced to so that it fits within max_side square,
// keeping its aspect ratio; a picture that fits keeps its size. Each side is at least 1.
ThumbnailSize fit_within(int width, int height, int max_side);

// Encoded WEBP (quality 80) of the picture in `data`. Throws ImageError when the bytes
// cannot be decoded or encoded.
std::string make_webp_thumbnail(std::string_view data, int max_side);

}  // namespace hotami
