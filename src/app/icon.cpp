/*
 * Draws the application icon with cairo, shrinks it with libvips, and stores it as a multi-size
 * ICO file with a version marker beside it. create_icon_image paints the mascot onto an ARGB32
 * surface, and from_surface converts that surface to straight RGBA. reduce_icon_image makes the
 * smaller entries from that one drawing, and _encode_ico wraps the PNG encodings of all entries in
 * an ICO directory. ensure_icon_file redraws only when the file or its version marker is stale.
 * icon_largest_entry_png reads an ICO back, accepting PNG or 24/32-bit BMP entries, and returns
 * one PNG.
 */
#include "app/icon.hpp"

#include <cairo.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <numbers>
#include <sstream>
#include <stdexcept>

#include "app/text_util.hpp"
#include "platform/vips.hpp"

namespace hotami {
namespace {

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

void set_color(cairo_t* cr, Rgba c) {
  cairo_set_source_rgba(cr, c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3] / 255.0);
}

// Box corners (left, top, right, bottom); a radius larger than half a side is cut to it,
// which turns a short box into a stadium rather than a self-crossing path.
void rounded_rectangle(cairo_t* cr, double x0, double y0, double x1, double y1, double radius, Rgba color) {
  // Example: a 100 by 40 box asked for radius 61 gets 20, so its left and right ends become half
  // circles.
  const double r = std::clamp(radius, 0.0, std::min(x1 - x0, y1 - y0) / 2.0);
  constexpr double pi = std::numbers::pi;
  cairo_new_path(cr);
  cairo_arc(cr, x1 - r, y0 + r, r, -pi / 2, 0);
  cairo_arc(cr, x1 - r, y1 - r, r, 0, pi / 2);
  cairo_arc(cr, x0 + r, y1 - r, r, pi / 2, pi);
  cairo_arc(cr, x0 + r, y0 + r, r, pi, 3 * pi / 2);
  cairo_close_path(cr);
  set_color(cr, color);
  cairo_fill(cr);
}

void rectangle(cairo_t* cr, double x0, double y0, double x1, double y1, Rgba color) {
  cairo_new_path(cr);
  cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
  set_color(cr, color);
  cairo_fill(cr);
}

// The unit circle scaled into the box; the path keeps the scale, a later stroke does not.
void ellipse_path(cairo_t* cr, double x0, double y0, double x1, double y1, double from, double to) {
  cairo_save(cr);
  cairo_translate(cr, (x0 + x1) / 2, (y0 + y1) / 2);
  cairo_scale(cr, (x1 - x0) / 2, (y1 - y0) / 2);
  cairo_arc(cr, 0, 0, 1, from, to);
  cairo_restore(cr);
}

void ellipse(cairo_t* cr, double x0, double y0, double x1, double y1, Rgba color) {
  cairo_new_path(cr);
  ellipse_path(cr, x0, y0, x1, y1, 0, 2 * std::numbers::pi);
  cairo_close_path(cr);
  set_color(cr, color);
  cairo_fill(cr);
}

void line(cairo_t* cr, double x0, double y0, double x1, double y1, Rgba color, double width) {
  cairo_new_path(cr);
  cairo_move_to(cr, x0, y0);
  cairo_line_to(cr, x1, y1);
  cairo_set_line_width(cr, width);
  set_color(cr, color);
  cairo_stroke(cr);
}

IconImage from_surface(cairo_surface_t* surface, int size) {
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  IconImage image;
  image.size = size;
  image.rgba.resize(static_cast<std::size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    // The stride may exceed size * 4, so each row starts at y * stride rather than at y * size *
    // 4.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < size; ++x) {
      const std::uint32_t p = row[x];  // premultiplied ARGB in native order
      const unsigned a = p >> 24;
      auto* out = &image.rgba[(static_cast<std::size_t>(y) * size + x) * 4];
      for (int i = 0; i < 3; ++i) {
        // i = 0, 1, 2 use the shifts 16, 8 and 0, taking red, green and blue out of the ARGB word.
        // Dividing by alpha with rounding undoes premultiplication: c = 64, a = 128 gives (16320 +
        // 64) / 128 = 128. A fully transparent pixel becomes black.
        const unsigned c = (p >> (16 - 8 * i)) & 0xff;
        out[i] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (c * 255 + a / 2) / a));
      }
      out[3] = static_cast<std::uint8_t>(a);
    }
  }
  return image;
}

struct VipsUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using VipsPtr = std::unique_ptr<VipsImage, VipsUnref>;

[[noreturn]] void vips_fail(const char* what) {
  // vips reports errors through a shared buffer; its text is copied into the message and the
  // buffer is cleared, so the next failure does not carry this text.
  std::string message = std::string(what) + ": " + vips_error_buffer();
  vips_error_clear();
  throw std::runtime_error(message);
}

VipsPtr to_vips(const IconImage& image) {
  VipsImage* raw = vips_image_new_from_memory_copy(image.rgba.data(), image.rgba.size(), image.size, image.size, 4,
                                                   VIPS_FORMAT_UCHAR);
  if (!raw) vips_fail("icon image");
  VipsPtr in(raw);
  VipsImage* out = nullptr;
  // vips_copy tags the four bands as sRGB, so the later steps and PNG saving treat them as RGBA
  // colour.
  if (vips_copy(in.get(), &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr)) vips_fail("icon image");
  return VipsPtr(out);
}

IconImage from_vips(VipsImage* image) {
  // Guards the cast chain in reduce_icon_image: anything but a square, 4-band, 8-bit image is
  // rejected before its bytes are copied.
  if (vips_image_get_width(image) != vips_image_get_height(image) || vips_image_get_bands(image) != 4 ||
      vips_image_get_format(image) != VIPS_FORMAT_UCHAR)
    throw std::runtime_error("icon image: unexpected shape after reduction");
  std::size_t length = 0;
  void* data = vips_image_write_to_memory(image, &length);
  if (!data) vips_fail("icon image");
  IconImage result;
  result.size = vips_image_get_width(image);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  result.rgba.assign(bytes, bytes + length);
  g_free(data);
  return result;
}

std::uint16_t get16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

std::uint32_t get32(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(get16(s, at)) | static_cast<std::uint32_t>(get16(s, at + 2)) << 16;
}

void put16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}

void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// A DIB entry as icons hold it: BITMAPINFOHEADER, rows bottom-up, then the 1-bit AND mask.
IconImage decode_bmp_entry(const std::string& dib) {
  // The header-size field must be at least 40, the smallest header that holds the width, height,
  // bit-count and compression fields read below.
  if (dib.size() < 40 || get32(dib, 0) < 40) throw std::runtime_error("icon entry: bad bitmap header");
  const std::uint32_t header = get32(dib, 0);
  const auto width = static_cast<std::int32_t>(get32(dib, 4));
  // An icon's DIB height counts the colour rows and the mask rows together, so it is halved.
  const auto height = static_cast<std::int32_t>(get32(dib, 8)) / 2;
  const unsigned bits = get16(dib, 14);
  // Only square, uncompressed (compression field 0), 24- or 32-bit entries of at most 1024 pixels
  // are decoded; anything else throws.
  if (width <= 0 || width != height || width > 1024 || (bits != 32 && bits != 24) || get32(dib, 16) != 0)
    throw std::runtime_error("icon entry: unsupported bitmap");
  // Rows are padded to whole 32-bit words. Width 48 at 24 bits is 1152 bits, rounded to 36 words,
  // or 144 bytes; a 1-bit mask row of width 48 takes 2 words, or 8 bytes.
  const std::size_t stride = ((static_cast<std::size_t>(width) * bits + 31) / 32) * 4;
  const std::size_t mask_stride = ((static_cast<std::size_t>(width) + 31) / 32) * 4;
  const std::size_t pixels_at = header;
  const std::size_t mask_at = pixels_at + stride * height;
  if (dib.size() < mask_at) throw std::runtime_error("icon entry: truncated bitmap");
  const bool has_mask = dib.size() >= mask_at + mask_stride * height;
  IconImage image;
  image.size = width;
  image.rgba.resize(static_cast<std::size_t>(width) * width * 4);
  bool any_alpha = false;
  for (int y = 0; y < height; ++y) {
    // Output row y reads stored row height - 1 - y, because the bitmap is stored bottom-up.
    const std::size_t row = pixels_at + (height - 1 - y) * stride;
    for (int x = 0; x < width; ++x) {
      const std::size_t p = row + static_cast<std::size_t>(x) * (bits / 8);
      auto* out = &image.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      // The stored order is blue, green, red (then alpha for 32 bits); the bytes are swapped into
      // RGBA.
      out[0] = static_cast<std::uint8_t>(dib[p + 2]);
      out[1] = static_cast<std::uint8_t>(dib[p + 1]);
      out[2] = static_cast<std::uint8_t>(dib[p]);
      out[3] = bits == 32 ? static_cast<std::uint8_t>(dib[p + 3]) : 255;
      // A 32-bit entry whose alpha bytes are all zero is treated like a 24-bit one, so the mask
      // can supply its transparency instead of leaving the whole image invisible.
      any_alpha = any_alpha || (bits == 32 && out[3] != 0);
    }
  }
  // Old-style entries carry transparency only in the AND mask.
  if ((bits == 24 || !any_alpha) && has_mask) {
    for (int y = 0; y < height; ++y) {
      const std::size_t row = mask_at + (height - 1 - y) * mask_stride;
      for (int x = 0; x < width; ++x) {
        // Mask bits are read most significant first: x = 9 lies in byte 1 at shift 6. A set bit
        // marks a transparent pixel.
        const bool transparent = (static_cast<unsigned char>(dib[row + x / 8]) >> (7 - x % 8)) & 1;
        image.rgba[(static_cast<std::size_t>(y) * width + x) * 4 + 3] = transparent ? 0 : 255;
      }
    }
  }
  return image;
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Readers never see a half-written file: a start killed mid-write keeps the old one.
void write_replacing(const std::filesystem::path& path, const std::string& bytes) {
  auto temporary = path;
  // The temporary file sits beside the target, so the rename stays inside one directory and
  // replaces the target in one step.
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    // Checked after flush, so a failed write throws before the rename and the old file is kept.
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  std::filesystem::rename(temporary, path);
}

}  // namespace

Rgba IconImage::pixel(int x, int y) const {
  const auto* p = &rgba.at((static_cast<std::size_t>(y) * size + x) * 4);
  return {p[0], p[1], p[2], p[3]};
}

namespace detail {

void _draw_sparkle(cairo_t* draw, double x, double y, double r, Rgba color, int width) {
  line(draw, x - r, y, x + r, y, color, width);
  line(draw, x, y - r, x, y + r, color, width);
  const double d = 0.45 * r;
  const int thin = std::max(1, width - 1);
  line(draw, x - d, y - d, x + d, y + d, color, thin);
  line(draw, x - d, y + d, x + d, y - d, color, thin);
}

std::string _encode_png(const IconImage& image) {
  ensure_vips_started();
  VipsPtr in = to_vips(image);
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips_pngsave_buffer(in.get(), &buffer, &length, "compression", 9, nullptr)) vips_fail("icon png");
  std::string png(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return png;
}

std::string _encode_ico(const std::vector<IconImage>& images) {
  std::vector<std::string> entries;
  for (const auto& image : images) entries.push_back(_encode_png(image));
  std::string out;
  put16(out, 0);  // reserved
  put16(out, 1);  // type: icon
  put16(out, static_cast<unsigned>(images.size()));
  // Data starts after the 6-byte header and one 16-byte directory entry per image, so six images
  // put the first PNG at byte 102.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const int side = images[i].size;
    out.push_back(static_cast<char>(side >= 256 ? 0 : side));  // 0 stands for 256
    out.push_back(static_cast<char>(side >= 256 ? 0 : side));
    out.push_back(0);  // no palette
    out.push_back(0);
    put16(out, 1);   // colour planes
    put16(out, 32);  // bits per pixel
    put32(out, static_cast<std::uint32_t>(entries[i].size()));
    put32(out, offset);
    // Each entry's offset is the previous offset plus the previous PNG's length, matching the
    // order in which the PNGs are appended below.
    offset += static_cast<std::uint32_t>(entries[i].size());
  }
  for (const auto& entry : entries) out += entry;
  return out;
}

}  // namespace detail

IconImage create_icon_image(int size) {
  if (size <= 0 || size > 4096) throw std::invalid_argument("icon size out of range");
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size), &cairo_surface_destroy);
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cannot make icon surface");
  Context context(cairo_create(surface.get()), &cairo_destroy);
  cairo_t* cr = context.get();
  // Each shape replaces what lies beneath, alpha included, so translucent shapes stay translucent.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);

  // Every coordinate is a fraction of the side S, so any size draws the same figure. At S = 256
  // the margin m is 12.8 and the plate radius R is int(61.44) = 61.
  const double S = size;
  const double m = 0.05 * S;
  const int R = static_cast<int>(0.24 * S);
  // Later shapes overwrite earlier ones, so the drawing order is the layering. The plate comes
  // first, then a translucent band across the upper half, then a translucent band near the bottom,
  // then the figure.
  rounded_rectangle(cr, m, m, S - m, S - m, R, {118, 164, 255, 255});
  rounded_rectangle(cr, m + 0.03 * S, m + 0.02 * S, S - m - 0.03 * S, 0.48 * S, static_cast<int>(R * 0.85),
                    {196, 218, 255, 150});
  rounded_rectangle(cr, m + 0.08 * S, 0.72 * S, S - m - 0.08 * S, S - m - 0.02 * S, static_cast<int>(R * 0.6),
                    {96, 140, 230, 120});

  const double cx = 0.46 * S, cy = 0.54 * S, F = 0.27 * S;
  // The two pairs of ellipses above and beside the large disc at (cx, cy) are drawn first, so the
  // disc drawn after them covers their lower parts.
  for (int side : {-1, 1}) {
    const double ex = cx + side * 0.72 * F, ey = cy - 0.95 * F;
    ellipse(cr, ex - 0.09 * S, ey - 0.08 * S, ex + 0.09 * S, ey + 0.1 * S, {255, 244, 236, 255});
    ellipse(cr, ex - 0.05 * S, ey - 0.02 * S, ex + 0.05 * S, ey + 0.06 * S, {255, 214, 206, 255});
  }
  ellipse(cr, cx - F, cy - F, cx + F, cy + F, {255, 249, 244, 255});

  const double c = 0.055 * S;
  for (int side : {-1, 1}) {
    const double qx = cx + side * 0.68 * F, qy = cy + 0.18 * F;
    // Because of the SOURCE operator, these alpha-210 ovals replace the disc's pixels instead of
    // blending into them, leaving partly see-through spots.
    ellipse(cr, qx - c, qy - 0.7 * c, qx + c, qy + 0.9 * c, {255, 176, 190, 210});
  }

  const double w = 0.085 * S, h = 0.105 * S, y0 = cy - 0.03 * S;
  for (int side : {-1, 1}) {
    // Each side gets four stacked ellipses: white, then a dark one, then a large white spot
    // up-left, then a small translucent white spot down-right. Each replaces the one before.
    const double ex = cx + side * 0.11 * S;
    ellipse(cr, ex - w, y0 - h, ex + w, y0 + h, {255, 255, 255, 255});
    ellipse(cr, ex - 0.72 * w, y0 - 0.75 * h, ex + 0.72 * w, y0 + 0.85 * h, {58, 50, 72, 255});
    ellipse(cr, ex - 0.45 * w, y0 - 0.55 * h, ex - 0.05 * w, y0 - 0.05 * h, {255, 255, 255, 255});
    ellipse(cr, ex + 0.15 * w, y0 + 0.15 * h, ex + 0.35 * w, y0 + 0.35 * h, {255, 255, 255, 220});
  }

  // Angles run from +x towards +y, clockwise on screen: 15..165 degrees is the lower arc.
  constexpr double deg = std::numbers::pi / 180;
  cairo_new_path(cr);
  ellipse_path(cr, cx - 0.055 * S, cy + 0.08 * S, cx + 0.055 * S, cy + 0.15 * S, 15 * deg, 165 * deg);
  // The stroke width is 1.6% of the side but never under 2 pixels, so small sizes keep a visible
  // line. The stroke runs after ellipse_path has restored the transform, so the width is not
  // scaled with the ellipse.
  cairo_set_line_width(cr, std::max(2, static_cast<int>(0.016 * S)));
  set_color(cr, {110, 78, 92, 255});
  cairo_stroke(cr);

  // A white rounded card beside the disc, holding a light-blue panel, a green strip over the
  // panel's lower edge and a pale-yellow disc.
  const double P = 0.24 * S, Q = 0.28 * S, px = cx + 0.2 * S, py = cy + 0.02 * S;
  rounded_rectangle(cr, px, py, px + P, py + Q, static_cast<int>(0.025 * S), {255, 255, 255, 255});
  rounded_rectangle(cr, px + 0.08 * P, py + 0.08 * P, px + 0.92 * P, py + 0.58 * Q, static_cast<int>(0.015 * S),
                    {164, 220, 255, 255});
  rectangle(cr, px + 0.08 * P, py + 0.5 * Q, px + 0.92 * P, py + 0.58 * Q, {136, 214, 168, 255});
  ellipse(cr, px + 0.62 * P, py + 0.12 * P, px + 0.82 * P, py + 0.3 * P, {255, 236, 170, 255});

  const Rgba sparkle = {255, 255, 255, 235};
  // The sparkle width is 1.2% of the side, at least 1 pixel: int(3.072) = 3 at S = 256.
  const int s = std::max(1, static_cast<int>(0.012 * S));
  detail::_draw_sparkle(cr, 0.16 * S, 0.18 * S, 0.045 * S, sparkle, s);
  detail::_draw_sparkle(cr, 0.84 * S, 0.22 * S, 0.038 * S, sparkle, s);
  detail::_draw_sparkle(cr, 0.8 * S, 0.8 * S, 0.032 * S, sparkle, s);

  // cairo records errors in the context instead of failing each call, so this one status check
  // after drawing covers every shape.
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) throw std::runtime_error("icon drawing failed");
  return from_surface(surface.get(), size);
}

IconImage reduce_icon_image(const IconImage& image, int size) {
  ensure_vips_started();
  if (size == image.size) return image;
  VipsPtr in = to_vips(image);
  // Reduce premultiplied, so fully transparent pixels lend no colour to the plate's edge.
  VipsImage* t = nullptr;
  if (vips_premultiply(in.get(), &t, nullptr)) vips_fail("icon reduction");
  VipsPtr premultiplied(t);
  const double shrink = static_cast<double>(image.size) / size;
  if (vips_reduce(premultiplied.get(), &t, shrink, shrink, "kernel", VIPS_KERNEL_LANCZOS3, nullptr))
    vips_fail("icon reduction");
  VipsPtr reduced(t);
  // unpremultiply yields floating-point values; rint rounds them before the cast back to 8-bit
  // bands.
  if (vips_unpremultiply(reduced.get(), &t, nullptr)) vips_fail("icon reduction");
  VipsPtr straight(t);
  if (vips_rint(straight.get(), &t, nullptr)) vips_fail("icon reduction");
  VipsPtr rounded(t);
  if (vips_cast(rounded.get(), &t, VIPS_FORMAT_UCHAR, nullptr)) vips_fail("icon reduction");
  VipsPtr bytes(t);
  IconImage result = from_vips(bytes.get());
  // A side other than the requested one throws, so no mis-sized ICO entry is produced.
  if (result.size != size) throw std::runtime_error("icon reduction gave the wrong size");
  return result;
}

std::filesystem::path save_icon_file(const std::filesystem::path& icon_path) {
  std::filesystem::create_directories(icon_path.parent_path());
  std::vector<IconImage> images;
  // Only the first, largest entry is drawn; the others are reduced from it rather than redrawn at
  // their own size.
  images.push_back(create_icon_image(ICON_SIZES[0]));
  for (std::size_t i = 1; i < ICON_SIZES.size(); ++i) images.push_back(reduce_icon_image(images[0], ICON_SIZES[i]));
  write_replacing(icon_path, detail::_encode_ico(images));
  // The version file is written after the ICO, so a stop between the two leaves the old or missing
  // version, and the next start redraws.
  write_replacing(icon_path.parent_path() / ICON_VERSION_FILE, std::to_string(ICON_VERSION));
  return icon_path;
}

std::filesystem::path ensure_icon_file(const std::filesystem::path& icon_path) {
  const auto version_path = icon_path.parent_path() / ICON_VERSION_FILE;
  std::string version;
  // A missing version file leaves the string empty, which never equals the digits of ICON_VERSION,
  // so the icon is redrawn.
  if (std::filesystem::exists(version_path)) version = trim(read_whole(version_path));
  if (std::filesystem::exists(icon_path) && version == std::to_string(ICON_VERSION)) return icon_path;
  return save_icon_file(icon_path);
}

std::string icon_largest_entry_png(const std::filesystem::path& icon_path) {
  const std::string ico = read_whole(icon_path);
  // The header holds three little-endian 16-bit values: reserved 0, type 1 and a non-zero image
  // count.
  if (ico.size() < 6 || get16(ico, 0) != 0 || get16(ico, 2) != 1 || get16(ico, 4) == 0)
    throw std::runtime_error(icon_path.string() + " is not an icon file");
  const unsigned count = get16(ico, 4);
  if (ico.size() < 6 + 16 * static_cast<std::size_t>(count)) throw std::runtime_error("truncated icon directory");
  std::size_t best = 0;
  int best_side = -1;
  unsigned best_bits = 0;
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t e = 6 + 16 * static_cast<std::size_t>(i);
    const int side = static_cast<unsigned char>(ico[e]) == 0 ? 256 : static_cast<unsigned char>(ico[e]);
    const unsigned bits = get16(ico, e + 6);
    // The largest side wins; among equal sides the higher bit count wins; on a full tie the first
    // entry stays.
    if (side > best_side || (side == best_side && bits > best_bits)) {
      best = e;
      best_side = side;
      best_bits = bits;
    }
  }
  const std::uint32_t length = get32(ico, best + 8), offset = get32(ico, best + 12);
  // Written as length > size - offset, after offset has been checked, so offset + length is never
  // computed and cannot overflow.
  if (offset > ico.size() || length > ico.size() - offset) throw std::runtime_error("icon entry outside the file");
  std::string entry = ico.substr(offset, length);
  static constexpr char PNG_SIGNATURE[] = "\x89PNG\r\n\x1a\n";
  // PNG entries are returned as stored; anything else goes through the BMP decoder, which throws
  // on unsupported entries.
  if (entry.compare(0, 8, PNG_SIGNATURE, 8) == 0) return entry;
  return detail::_encode_png(decode_bmp_entry(entry));
}

}  // namespace hotami
