#pragma once
// The application icon: a mascot drawn at run time and kept as assets/icon.ico.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

typedef struct _cairo cairo_t;

namespace hotami {

// Raising it makes every installation redraw its icon at the next start.
inline constexpr int ICON_VERSION = 2;
inline constexpr const char* ICON_VERSION_FILE = ".icon_version";
// Sizes of the ICO entries, largest first; the first is drawn, the others are reductions.
inline constexpr std::array<int, 6> ICON_SIZES = {256, 128, 64, 48, 32, 16};

using Rgba = std::array<std::uint8_t, 4>;

// A square image, rows top to bottom, 4 bytes per pixel (R, G, B, A), not premultiplied.
struct IconImage {
  int size = 0;
  std::vector<std::uint8_t> rgba;

  Rgba pixel(int x, int y) const;
};

// Draws the icon with side length `size`.
IconImage create_icon_image(int size = 256);

// Draws the icon, writes the six-entry ICO at icon_path and the version file beside it.
// Creates the directory. The ICO is replaced atomically. Throws on any failure.
std::filesystem::path save_icon_file(const std::filesystem::path& icon_path);

// Writes the icon only when the file is missing or its version file does not name ICON_VERSION.
std::filesystem::path ensure_icon_file(const std::filesystem::path& icon_path);

// Lanczos reduction of a drawing (alpha-aware), as used for the smaller ICO entries.
IconImage reduce_icon_image(const IconImage& image, int size);

// PNG bytes of the largest entry of an ICO file (PNG or 32/24-bit BMP entries).
// Throws std::runtime_error when the file is not a readable icon.
std::string icon_largest_entry_png(const std::filesystem::path& icon_path);

namespace detail {

// One sparkle: a plus of `width`, then an x of width - 1 (at least 1) with arms 0.45 r.
void _draw_sparkle(cairo_t* draw, double x, double y, double r, Rgba color, int width);

// ICO container of PNG-compressed entries, in the given order.
std::string _encode_ico(const std::vector<IconImage>& images);
std::string _encode_png(const IconImage& image);

}  // namespace detail

}  // namespace hotami
