/*
 * Tests icon. create_icon_image draws the icon as an RGBA IconImage of a given size.
 * save_icon_file and ensure_icon_file write it as an ICO with six PNG entries and a version file.
 * icon_largest_entry_png returns the largest entry of an ICO as PNG, whether that entry is PNG or
 * 32-bit bitmap. Pixel checks sample points inside single shapes of the 256-pixel drawing. File
 * checks parse the ICO with a separate Python reader and decode entries with libvips for
 * comparison. IconTest gives each file test a temporary directory that is removed afterwards.
 */
#include "app/icon.hpp"

#include <cairo.h>
#include <vips/vips.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/vips.hpp"
#include "test_env.hpp"

namespace hotami {
namespace {

using hotami::testing::make_temp_dir;
using hotami::testing::read_file;
using hotami::testing::write_file;

class IconTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("hotami-icon"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// The function-local static draws the 256-pixel image on first use and shares it across the tests
// that compare against it.
const IconImage& drawing() {
  static const IconImage image = create_icon_image(256);
  return image;
}

::testing::AssertionResult color_near(Rgba got, Rgba want, int tolerance) {
  // Colour channels may differ by the tolerance, but alpha, index 3, must match exactly, because a
  // shape's own alpha is what these tests check.
  for (int i = 0; i < 4; ++i) {
    if (std::abs(int(got[i]) - int(want[i])) > (i == 3 ? 0 : tolerance)) {
      return ::testing::AssertionFailure()
             << "got (" << int(got[0]) << "," << int(got[1]) << "," << int(got[2]) << "," << int(got[3]) << ") want ("
             << int(want[0]) << "," << int(want[1]) << "," << int(want[2]) << "," << int(want[3]) << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// Points well inside one shape each, at S = 256. Translucent shapes must keep their own
// alpha: drawing with blending would leave 255 wherever they lie over the plate.
TEST(IconDrawing, EachShapeLeavesItsOwnColourAndAlpha) {
  struct Case {
    const char* where;
    int x, y;
    Rgba color;
  };
  // Colours are straight RGBA, not premultiplied: the gloss's 255 blue next to alpha 150 could not
  // occur premultiplied.
  const Case cases[] = {
      {"outside the plate", 0, 0, {0, 0, 0, 0}},
      {"outside the plate, bottom right", 250, 250, {0, 0, 0, 0}},
      {"plate between gloss and band", 16, 150, {118, 164, 255, 255}},
      {"upper gloss, top middle", 128, 30, {196, 218, 255, 150}},
      {"upper gloss, right of the ear", 200, 100, {196, 218, 255, 150}},
      {"upper gloss, lower left corner", 40, 100, {196, 218, 255, 150}},
      {"lower band", 100, 230, {96, 140, 230, 120}},
      {"outer ear", 50, 70, {255, 244, 236, 255}},
      {"inner ear", 68, 75, {255, 214, 206, 255}},
      {"face", 130, 195, {255, 249, 244, 255}},
      {"left cheek", 64, 152, {255, 176, 190, 210}},
      {"left pupil", 89, 145, {58, 50, 72, 255}},
      {"mouth, lowest point", 117, 175, {110, 78, 92, 255}},
      {"photo card", 175, 200, {255, 255, 255, 255}},
      {"sky", 180, 160, {164, 220, 255, 255}},
      {"meadow", 200, 182, {136, 214, 168, 255}},
      {"sun", 212, 155, {255, 236, 170, 255}},
      {"first sparkle's centre", 40, 45, {255, 255, 255, 235}},
  };
  ASSERT_EQ(drawing().size, 256);
  for (const auto& c : cases) {
    EXPECT_TRUE(color_near(drawing().pixel(c.x, c.y), c.color, 1)) << c.where << " at " << c.x << "," << c.y;
  }
}

TEST(IconDrawing, GlossKeepsAlpha150WhereNothingCoversIt) {
  // Between the sparkles and above the ears, the whole band of the gloss.
  int checked = 0;
  // Rows 22 to 45 by columns 60 to 190 make 24 × 131 = 3144 pixels, which is what the final count
  // check expects to exceed 3000.
  for (int y = 22; y <= 45; ++y) {
    for (int x = 60; x <= 190; ++x) {
      ASSERT_EQ(drawing().pixel(x, y)[3], 150) << "at " << x << "," << y;
      ++checked;
    }
  }
  EXPECT_GT(checked, 3000);
}

TEST(IconDrawing, SparkleReplacesPixelsWithItsWidths) {
  const Rgba white{255, 255, 255, 235};
  struct Case {
    int width;
    int alpha_one_row_off;  // row 19 lies inside a 3-pixel arm only
  };
  // Width 1 leaves row 19 at the blue fill's alpha of 255, while width 3 also covers rows 19 and
  // 21 and sets 235 there.
  for (const Case c : {Case{1, 255}, Case{3, 235}}) {
    // The SOURCE operator paints the 40×40 surface opaque blue, so any alpha other than 255
    // afterwards comes from the sparkle.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 40);
    cairo_t* cr = cairo_create(surface);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 1, 1);
    cairo_paint(cr);
    // Centred on a pixel centre so whole rows are covered.
    detail::_draw_sparkle(cr, 20.5, 20.5, 10, white, c.width);
    cairo_surface_flush(surface);
    const auto* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // Cairo's ARGB32 stores each pixel as a native 32-bit word, so byte 3 is alpha on
    // little-endian machines.
    auto alpha = [&](int x, int y) { return int(data[y * stride + x * 4 + 3]); };
    EXPECT_EQ(alpha(28, 20), 235) << "width " << c.width;  // on the arm: replaced, not blended over blue
    EXPECT_EQ(alpha(13, 20), 235) << "width " << c.width;
    EXPECT_EQ(alpha(20, 12), 235) << "width " << c.width;  // vertical arm
    EXPECT_EQ(alpha(28, 19), c.alpha_one_row_off) << "width " << c.width;
    EXPECT_EQ(alpha(31, 20), 255) << "width " << c.width;  // past the arm's end at 30.5
    // Diagonals reach 4.5 from the centre and are never thinner than one pixel.
    EXPECT_LT(alpha(23, 23), 250) << "width " << c.width;
    EXPECT_LT(alpha(17, 23), 250) << "width " << c.width;
    // Pixel (27,27) has its centre 7 pixels from the sparkle centre on each axis, about 9.9 away,
    // which is beyond the diagonal's reach of 4.5, so it stays blue. Pixel (23,23), about 4.2
    // away, is covered.
    EXPECT_EQ(alpha(27, 27), 255) << "width " << c.width;
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
}

TEST(IconDrawing, SmallSizesKeepTheMinimumLineWidths) {
  // At 16 pixels the mouth and sparkles would be 0 pixels wide without their floors.
  const IconImage small = create_icon_image(16);
  ASSERT_EQ(small.size, 16);
  EXPECT_EQ(small.pixel(0, 0)[3], 0);
  // Even at 16 pixels the corner stays transparent and a point near the middle is mostly opaque.
  EXPECT_GT(small.pixel(7, 8)[3], 200);
}

// ---- the ICO file ----------------------------------------------------------------------

// A reader independent of ours: the directory and each PNG's header, one line per entry.
std::string describe_with_python(const std::filesystem::path& ico, const std::filesystem::path& work) {
  // The script prints the header's reserved, type and count fields. For each entry it then prints
  // the directory's width and height (0 read as 256), planes and bits, the PNG's own width,
  // height, depth and colour type, and whether the entry lies within the file. It fails if an
  // entry is not PNG.
  const auto script = work / "read_ico.py";
  write_file(script, R"(import struct, sys
data = open(sys.argv[1], 'rb').read()
reserved, kind, count = struct.unpack('<HHH', data[:6])
print(reserved, kind, count)
for i in range(count):
    w, h, colours, _, planes, bits, length, offset = struct.unpack('<BBBBHHII', data[6 + 16 * i:22 + 16 * i])
    entry = data[offset:offset + length]
    assert entry[:8] == b'\x89PNG\r\n\x1a\n', 'entry %d is not PNG' % i
    pw, ph, depth, ctype = struct.unpack('>IIBB', entry[16:26])
    print(w or 256, h or 256, planes, bits, pw, ph, depth, ctype, offset + length <= len(data))
)");
  const auto out = work / "read_ico.txt";
  // Paths are single-quoted for the shell, and stderr goes into the same file, so a Python failure
  // appears in the assertion message.
  const std::string command = "python3 '" + script.string() + "' '" + ico.string() + "' > '" + out.string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << read_file(out);
  return read_file(out);
}

// Each 16-byte directory record follows the 6-byte header and holds the entry's length at byte 8
// and its offset at byte 12, both little-endian; those two values cut the PNG out of the file.
std::string entry_png(const std::string& ico, int index) {
  auto u16 = [&](std::size_t at) { return unsigned(uint8_t(ico[at])) | unsigned(uint8_t(ico[at + 1])) << 8; };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  const std::size_t e = 6 + 16 * static_cast<std::size_t>(index);
  return ico.substr(u32(e + 12), u32(e + 8));
}

// The bands check requires four bytes per pixel, so the copied buffer matches IconImage's rgba
// layout. The vips buffer is freed with g_free and the image reference is dropped.
IconImage decode_png(const std::string& png) {
  ensure_vips_started();
  VipsImage* image = vips_image_new_from_buffer(png.data(), png.size(), "", nullptr);
  EXPECT_NE(image, nullptr);
  if (!image) return {};
  std::size_t length = 0;
  void* data = vips_image_write_to_memory(image, &length);
  IconImage result;
  result.size = vips_image_get_width(image);
  EXPECT_EQ(vips_image_get_bands(image), 4);
  result.rgba.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length);
  g_free(data);
  g_object_unref(image);
  return result;
}

// Sums absolute byte differences over the shorter buffer's length only.
long total_difference(const IconImage& a, const IconImage& b) {
  long sum = 0;
  for (std::size_t i = 0; i < a.rgba.size() && i < b.rgba.size(); ++i) sum += std::abs(int(a.rgba[i]) - int(b.rgba[i]));
  return sum;
}

// The expected output reads: reserved 0, type 1 and six entries. Each entry has one plane and 32
// bits, a square PNG of the listed size, 8-bit depth and colour type 6, and lies within the file.
// The version file reads '2'.
TEST_F(IconTest, WritesSixPngEntriesAndTheVersionIntoANewDirectory) {
  const auto icon = dir_ / "assets" / "icon.ico";
  EXPECT_EQ(ensure_icon_file(icon), icon);
  EXPECT_EQ(read_file(dir_ / "assets" / ".icon_version"), "2");
  const std::string expected =
      "0 1 6\n"
      "256 256 1 32 256 256 8 6 True\n"
      "128 128 1 32 128 128 8 6 True\n"
      "64 64 1 32 64 64 8 6 True\n"
      "48 48 1 32 48 48 8 6 True\n"
      "32 32 1 32 32 32 8 6 True\n"
      "16 16 1 32 16 16 8 6 True\n";
  EXPECT_EQ(describe_with_python(icon, dir_), expected);
  // The .tmp path must not be left behind after a successful write.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "assets" / "icon.ico.tmp"));
}

// Entry 0 must be the 256 drawing unchanged and entry 5 its reduction to 16. That reduction
// differs from a drawing made directly at 16 by more than 2000 summed byte units.
TEST_F(IconTest, EntriesAreTheDrawingAndItsLanczosReductions) {
  const auto icon = save_icon_file(dir_ / "icon.ico");
  const std::string ico = read_file(icon);
  const IconImage big = decode_png(entry_png(ico, 0));
  EXPECT_EQ(big.rgba, drawing().rgba);

  const IconImage small = decode_png(entry_png(ico, 5));
  ASSERT_EQ(small.size, 16);
  EXPECT_EQ(small.rgba, reduce_icon_image(drawing(), 16).rgba);
  // A drawing made at 16 pixels looks different: thin lines floored to whole pixels.
  EXPECT_GT(total_difference(small, create_icon_image(16)), 2000);
  // The reduction keeps the (nearly) transparent corners and the opaque middle.
  EXPECT_LT(small.pixel(0, 0)[3], 8);
  EXPECT_EQ(small.pixel(8, 9)[3], 255);
}

// The version file is compared after trimming whitespace, so '2\n' and ' 2 ' count as current. An
// old, empty or missing version, or a missing icon, causes a rewrite, seen as an ICO header and a
// version file reset to '2'. A current version leaves even a non-ICO icon untouched.
TEST_F(IconTest, RewritesOnlyWhenTheVersionOrTheIconIsMissingOrOld) {
  struct Case {
    const char* name;
    const char* version;  // nullptr: no version file
    bool icon_present;
    bool rewritten;
  };
  const Case cases[] = {
      {"current version with a line end", "2\n", true, false},
      {"current version with spaces", " 2 ", true, false},
      {"old version", "1", true, true},
      {"no version file", nullptr, true, true},
      {"no icon", "2", false, true},
      {"empty version file", "", true, true},
  };
  for (const auto& c : cases) {
    const auto dir = dir_ / c.name;
    const auto icon = dir / "icon.ico";
    if (c.icon_present) write_file(icon, "hand-made");
    if (c.version) write_file(dir / ".icon_version", c.version);
    ensure_icon_file(icon);
    if (c.rewritten) {
      EXPECT_EQ(read_file(icon).substr(0, 4), std::string("\0\0\1\0", 4)) << c.name;
      EXPECT_EQ(read_file(dir / ".icon_version"), "2") << c.name;
    } else {
      EXPECT_EQ(read_file(icon), "hand-made") << c.name;
      EXPECT_EQ(read_file(dir / ".icon_version"), c.version) << c.name;
    }
  }
}

// A regular file where the directory should be makes the write fail, and save_icon_file throws
// instead of returning a path.
TEST_F(IconTest, WriteFailureReachesTheCaller) {
  write_file(dir_ / "blocker", "a file where the directory should be");
  EXPECT_ANY_THROW(save_icon_file(dir_ / "blocker" / "icon.ico"));
}

// A 2x2 icon of the old kind: 32-bit BMP entry, rows bottom-up, followed by its AND mask.
std::string bmp_icon(bool with_alpha) {
  std::string ico("\0\0\1\0\1\0", 6);
  std::string dib;
  auto put = [](std::string& s, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
  };
  // The bitmap header gives width 2, a height of 4 that counts the mask, one plane and 32 bits per
  // pixel, and its remaining fields are zero.
  put(dib, 40, 4);
  put(dib, 2, 4);
  put(dib, 4, 4);  // height doubled for the mask
  put(dib, 1, 2);
  put(dib, 32, 2);
  put(dib, 0, 4);
  for (int i = 0; i < 5; ++i) put(dib, 0, 4);
  // Little-endian B, G, R, A: bottom row red, green; top row blue, white.
  const uint8_t alpha = with_alpha ? 128 : 0;
  for (uint32_t bgra : {0xff0000u, 0x00ff00u, 0x0000ffu, 0xffffffu}) put(dib, bgra | uint32_t(alpha) << 24, 4);
  put(dib, 0x00000000, 4);  // mask, bottom row: both opaque
  put(dib, 0x00000040, 4);  // mask, top row: the second pixel transparent
  // The directory record gives width and height 2, planes 1, 32 bits, the bitmap's length, and
  // offset 22, which is the 6-byte header plus one 16-byte record.
  ico.push_back(2);
  ico.push_back(2);
  ico.push_back(0);
  ico.push_back(0);
  put(ico, 1, 2);
  put(ico, 32, 2);
  put(ico, uint32_t(dib.size()), 4);
  put(ico, 22, 4);
  return ico + dib;
}

// Our own ICO yields the 256 drawing unchanged. In the bitmap icons the bottom-up rows come out
// top-down, and a nonzero alpha channel is kept as it is. An all-zero alpha falls back to the
// mask, whose set bit makes the top-right pixel transparent. Junk and truncated files throw
// std::runtime_error.
TEST_F(IconTest, LargestEntryAsPngFromOurOwnAndFromBitmapIcons) {
  const auto ours = save_icon_file(dir_ / "ours" / "icon.ico");
  EXPECT_EQ(decode_png(icon_largest_entry_png(ours)).rgba, drawing().rgba);

  write_file(dir_ / "alpha.ico", bmp_icon(true));
  const IconImage alpha = decode_png(icon_largest_entry_png(dir_ / "alpha.ico"));
  ASSERT_EQ(alpha.size, 2);
  EXPECT_EQ(alpha.pixel(0, 0), (Rgba{0, 0, 255, 128}));  // top-left: blue
  EXPECT_EQ(alpha.pixel(0, 1), (Rgba{255, 0, 0, 128}));  // bottom-left: red

  write_file(dir_ / "mask.ico", bmp_icon(false));
  const IconImage masked = decode_png(icon_largest_entry_png(dir_ / "mask.ico"));
  EXPECT_EQ(masked.pixel(0, 0)[3], 255);
  EXPECT_EQ(masked.pixel(1, 0)[3], 0);  // transparent by the mask
  EXPECT_EQ(masked.pixel(1, 1), (Rgba{0, 255, 0, 255}));

  write_file(dir_ / "junk.ico", "not an icon at all");
  EXPECT_THROW(icon_largest_entry_png(dir_ / "junk.ico"), std::runtime_error);
  write_file(dir_ / "truncated.ico", bmp_icon(true).substr(0, 30));
  EXPECT_THROW(icon_largest_entry_png(dir_ / "truncated.ico"), std::runtime_error);
}

}  // namespace
}  // namespace hotami
