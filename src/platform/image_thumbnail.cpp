/*
 * Turns encoded image bytes into a WEBP thumbnail with libvips. webp_thumbnail reads the header
 * once to get the target size from fit_within, and re-decodes a JPEG at a reduced scale where it
 * can. It then brings the image to three 8-bit sRGB bands, resamples it to exactly the target size
 * and encodes it. Each intermediate image lives in an Img, so a throw from fail drops its
 * reference as the stack unwinds.
 */
#include "platform/image_thumbnail.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <cmath>

#include "platform/vips.hpp"

namespace hotami {

namespace {

// Owns one reference to a libvips image.
class Img {
 public:
  Img() = default;
  explicit Img(VipsImage* p) : p_(p) {}
  ~Img() {
    if (p_) g_object_unref(p_);
  }
  Img(const Img&) = delete;
  Img& operator=(const Img&) = delete;
  Img(Img&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  // Swapping hands the previous image to the source object, which releases it when it goes out of
  // scope; that is how each replaced pipeline stage gets freed.
  Img& operator=(Img&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  VipsImage* get() const { return p_; }
  // Used for libvips output arguments. The Img must be empty when passed, because the call
  // overwrites the pointer without unreferencing it.
  VipsImage** out() { return &p_; }

 private:
  VipsImage* p_ = nullptr;
};

// Clears libvips' error buffer after reading it, so that its text does not carry over into a later
// error.
[[noreturn]] void fail(const char* what) {
  std::string msg = std::string(what) + ": " + vips_error_buffer();
  vips_error_clear();
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  throw ImageError(msg);
}

// JPEG decoding can scale by 1/2, 1/4 or 1/8 in the DCT; take the largest factor that
// still leaves at least the target size for the Lanczos step.
int jpeg_shrink_factor(int width, int height, ThumbnailSize target) {
  // Example: 4000x3000 with a 640x480 target fails at 8 (500 < 640) and takes 4 (1000x750).
  for (int s : {8, 4, 2}) {
    if (width / s >= target.width && height / s >= target.height) return s;
  }
  return 1;
}

}  // namespace

ThumbnailSize fit_within(int width, int height, int max_side) {
  // Sizes below 1 are raised to 1, so the divisions below never divide by zero.
  width = std::max(width, 1);
  height = std::max(height, 1);
  max_side = std::max(max_side, 1);
  if (width <= max_side && height <= max_side) return {width, height};
  if (width >= height) {
    // 4000x3000 within 640 gives width 640 and height lround(3000*640/4000) = 480. A 10000x1 strip
    // within 100 rounds its height to 0, which is raised to 1.
    const int h = static_cast<int>(std::lround(static_cast<double>(height) * max_side / width));
    return {max_side, std::max(h, 1)};
  }
  const int w = static_cast<int>(std::lround(static_cast<double>(width) * max_side / height));
  return {std::max(w, 1), max_side};
}

namespace {

std::string webp_thumbnail(std::string_view data, int max_side) {
  ensure_vips_started();
  const char* loader = vips_foreign_find_load_buffer(data.data(), data.size());
  if (!loader) fail("unknown image format");

  // Header first: the size decides the JPEG shrink factor.
  Img probe(vips_image_new_from_buffer(data.data(), data.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!probe.get()) fail("cannot read image");
  const int width = vips_image_get_width(probe.get());
  const int height = vips_image_get_height(probe.get());
  const ThumbnailSize target = fit_within(width, height, max_side);

  Img img;
  // Only the JPEG loader can shrink while decoding; any other format reuses the probe as the full
  // image.
  const int shrink = std::string_view(loader).starts_with("VipsForeignLoadJpeg") ? jpeg_shrink_factor(width, height, target) : 1;
  if (shrink > 1) {
    if (vips_jpegload_buffer(const_cast<char*>(data.data()), data.size(), img.out(), "shrink", shrink, "access",
                             VIPS_ACCESS_SEQUENTIAL, "autorotate", FALSE, nullptr))
      fail("cannot read image");
  } else {
    img = std::move(probe);
  }

  // Transparency is dropped as it is, before any resampling mixes it into the colours.
  if (vips_image_hasalpha(img.get())) {
    Img flat;
    if (vips_extract_band(img.get(), flat.out(), 0, "n", img.get()->Bands - 1, nullptr)) fail("cannot drop alpha");
    img = std::move(flat);
  }
  if (vips_image_get_interpretation(img.get()) != VIPS_INTERPRETATION_sRGB || img.get()->Bands != 3) {
    Img srgb;
    if (vips_colourspace(img.get(), srgb.out(), VIPS_INTERPRETATION_sRGB, nullptr)) fail("cannot convert colours");
    img = std::move(srgb);
    // Bands beyond the first three are cut after the conversion.
    if (img.get()->Bands > 3) {
      Img three;
      if (vips_extract_band(img.get(), three.out(), 0, "n", 3, nullptr)) fail("cannot convert colours");
      img = std::move(three);
    }
  }
  if (img.get()->BandFmt != VIPS_FORMAT_UCHAR) {
    Img cast;
    if (vips_cast(img.get(), cast.out(), VIPS_FORMAT_UCHAR, nullptr)) fail("cannot convert colours");
    img = std::move(cast);
  }

  const int cur_w = vips_image_get_width(img.get());
  const int cur_h = vips_image_get_height(img.get());
  if (cur_w != target.width || cur_h != target.height) {
    Img small;
    // The horizontal and vertical scales are passed separately, so the result lands on the exact
    // target size. For example, 1000x750 resized to 640x480 uses 0.64 for both.
    if (vips_resize(img.get(), small.out(), static_cast<double>(target.width) / cur_w, "vscale",
                    static_cast<double>(target.height) / cur_h, "kernel", VIPS_KERNEL_LANCZOS3, nullptr))
      fail("cannot resize image");
    img = std::move(small);
  }

  void* buf = nullptr;
  size_t len = 0;
  // libvips allocates buf with GLib; it is copied into the string and then freed with g_free.
  if (vips_webpsave_buffer(img.get(), &buf, &len, "Q", 80, "strip", TRUE, nullptr)) fail("cannot encode WEBP");
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

}  // namespace

std::string make_webp_thumbnail(std::string_view data, int max_side) {
  // Runs once every image of the thumbnail has been released, on success and on failure.
  struct Release {
    ~Release() { release_freed_image_memory(); }
  } release;
  // Keeping the pipeline in its own function means every Img is destroyed in that frame before
  // release's destructor runs.
  return webp_thumbnail(data, max_side);
}

}  // namespace hotami
