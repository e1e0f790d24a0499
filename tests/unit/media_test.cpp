/*
 * Tests the checks media goes through: URL extension and host rules, content-type parsing, image
 * and video validation, the size limit, the short hash, extension guessing, byte formatting and
 * stored file names. NG domains come from the config file as it stands when checked. Image
 * validation decodes with libvips and video validation reads a signature. Test pictures are
 * encoded by libvips itself, so each format is real data.
 */
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <string>

#include "app/clock.hpp"
#include "app/media.hpp"
#include "platform/vips.hpp"
#include "test_env.hpp"

namespace hotami {
namespace {

using testing::AppDirTest;

class MediaTest : public AppDirTest {};

// A small picture with some structure, encoded by libvips in the given format.
std::string make_image(const std::string& format) {
  // vips must be initialised before any image call.
  ensure_vips_started();
  VipsImage* xyz = nullptr;
  VipsImage* img = nullptr;
  // vips_xyz fills a 24x16 image with each pixel's coordinates, so after the cast to uchar the
  // picture is varied rather than flat.
  EXPECT_EQ(vips_xyz(&xyz, 24, 16, nullptr), 0);
  EXPECT_EQ(vips_cast_uchar(xyz, &img, nullptr), 0);
  g_object_unref(xyz);
  void* buf = nullptr;
  size_t len = 0;
  // BMP is written through the ImageMagick saver with an explicit format; the other formats pick
  // their saver from the suffix.
  int rc = format == "bmp" ? vips_magicksave_buffer(img, &buf, &len, "format", "bmp", nullptr)
                           : vips_image_write_to_buffer(img, ("." + format).c_str(), &buf, &len, nullptr);
  g_object_unref(img);
  EXPECT_EQ(rc, 0) << vips_error_buffer();
  // The buffer is copied into the string, then freed with g_free because libvips allocated it.
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// The explicit length keeps the embedded NUL bytes: a 4-byte box size, 'ftyp', the brand 'isom'
// and four zero bytes, 16 in all.
std::string mp4_header() { return std::string("\0\0\0\x18" "ftypisom\0\0\0\0", 16); }

// Only the lower-cased path is tested; query, fragment and ';' parameters are cut away, so a file
// name in the query does not count. A trailing '/' or an unlisted extension like .svg fails. An
// empty or unparsable URL matches nothing, and a protocol-relative URL still parses.
TEST_F(MediaTest, ExtensionTestsLookAtTheLowerCasedPathOnly) {
  struct Case {
    const char* url;
    bool image, video;
    std::optional<std::string> type;
  };
  const Case cases[] = {
      {"https://a.example/x/PIC.JPG", true, false, "image/jpeg"},
      {"https://a.example/x/pic.jpeg", true, false, "image/jpeg"},
      {"https://a.example/p.bmp", true, false, "image/bmp"},
      {"https://a.example/v.MP4?dl=1", false, true, "video/mp4"},
      {"https://a.example/v.mov#t=3", false, true, "video/quicktime"},
      {"https://a.example/view?file=pic.jpg", false, false, std::nullopt},
      {"https://a.example/pic.jpg;jsessionid=1", true, false, "image/jpeg"},
      {"https://a.example/pic.jpg/", false, false, std::nullopt},
      {"https://a.example/pic.svg", false, false, std::nullopt},
      {"//cdn.example/pic.webp", true, false, "image/webp"},
      {"", false, false, std::nullopt},
      {"http://[::1/pic.jpg", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_image_extension(c.url), c.image);
    EXPECT_EQ(is_video_extension(c.url), c.video);
    EXPECT_EQ(is_media_extension(c.url), c.image || c.video);
    EXPECT_EQ(infer_content_type_from_url(c.url), c.type);
  }
}

TEST_F(MediaTest, AllowedUrlsAndNgDomainsFollowTheLiveConfiguration) {
  // Writing a list in the config replaces the built-in entries.
  write_config("ng_domains:\n- blocked.example\n- Mixed.Example\n");
  struct Case {
    const char* url;
    bool ng, allowed;
  };
  // Hosts match an entry or any subdomain in any case, but entries are not lower-cased, so
  // 'Mixed.Example' matches nothing. A port stays part of the host and prevents the match, and an
  // unparsable URL counts as NG. is_allowed_url needs a lower-case http or https scheme and
  // refuses .exe, .html and .zip path endings. It looks at the path only, so a query naming an
  // .exe passes.
  const Case cases[] = {
      {"https://blocked.example/a.jpg", true, false},
      {"https://www.blocked.example/a.jpg", true, false},
      {"https://media.cdn.blocked.example/a.jpg", true, false},
      {"https://BLOCKED.example/a.jpg", true, false},
      {"https://notblocked.example/a.jpg", false, true},
      {"https://www.www.blocked.example/a.jpg", true, false},  // a subdomain after one "www." goes
      {"https://blocked.example:8443/a.jpg", false, true},     // the port is part of the network location
      {"https://mixed.example/a.jpg", false, true},            // entries are compared as written
      {"https://twitter.com/a.jpg", false, true},              // defaults replaced by the file's list
      {"HTTPS://ok.example/a.jpg", false, false},
      {"ftp://ok.example/a.jpg", false, false},
      {"https://ok.example/setup.exe", false, false},
      {"https://ok.example/page.HTML", false, false},
      {"https://ok.example/a.zip?x=.jpg", false, false},
      {"https://ok.example/get?f=setup.exe", false, true},
      {"https://shop.com/a.jpg", false, true},  // ".com" is an ending of paths, not hosts
      {"http://[::1/a.jpg", true, false},       // cannot be parsed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_ng_domain(c.url), c.ng);
    EXPECT_EQ(is_allowed_url(c.url), c.allowed);
  }
  // An empty config brings back the built-in list, under which the entry written above no longer
  // blocks.
  write_config("");
  EXPECT_TRUE(is_ng_domain("https://www.twitter.com/i/1"));
  EXPECT_FALSE(is_ng_domain("https://blocked.example/a.jpg"));
}

TEST_F(MediaTest, KnownImageHostsMatchTheNetworkLocation) {
  // Twenty hosts are listed. Matching is on the parsed network location in any case, so a host
  // named in the path does not match and text that is not a URL gives false.
  EXPECT_EQ(KNOWN_IMAGE_HOSTS.size(), 20u);
  EXPECT_TRUE(is_known_image_host("https://i.imgur.com/AbCd"));
  EXPECT_TRUE(is_known_image_host("https://GYAZO.com/0123abcd"));
  EXPECT_TRUE(is_known_image_host("https://img.2chan.net/b/res/1.htm"));
  EXPECT_FALSE(is_known_image_host("https://example.com/i.imgur.com/AbCd"));
  EXPECT_FALSE(is_known_image_host("not a url"));
}

// Parameters after ';' and surrounding spaces are dropped and case is ignored before the media
// type is compared. 'image/jpg' is not accepted, and both video types here count as video.
TEST_F(MediaTest, ContentTypeTestsUseTheMediaTypeOnly) {
  struct Case {
    std::optional<std::string> value;
    bool allowed, video;
  };
  const Case cases[] = {
      {"Image/JPEG; charset=binary", true, false},
      {" image/webp ", true, false},
      {"video/x-quicktime", true, true},
      {"VIDEO/MP4;codecs=avc1", true, true},
      {"image/jpg", false, false},
      {"text/html", false, false},
      {"", false, false},
      {std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<none>"));
    EXPECT_EQ(validate_content_type(c.value), c.allowed);
    EXPECT_EQ(is_video_content_type(c.value), c.video);
  }
}

// Every format decodes, and validate_media_data accepts a real picture even under a different
// announced image type. The first 12 bytes alone are never enough.
TEST_F(MediaTest, RealImagesPassAndBrokenOnesAreRefused) {
  for (const std::string format : {"png", "jpg", "gif", "webp", "bmp"}) {
    SCOPED_TRACE(format);
    const std::string data = make_image(format);
    ASSERT_FALSE(data.empty());
    auto check = validate_image_data(data);
    EXPECT_TRUE(check.ok);
    EXPECT_EQ(check.reason, std::nullopt);
    // The identified format need not agree with the announced type.
    EXPECT_TRUE(validate_media_data(data, "image/gif").ok);
    EXPECT_FALSE(validate_image_data(data.substr(0, 12)).ok);
  }

  const std::string png = make_image("png");
  std::string flipped = png;
  // XOR with 0x55 changes one byte mid-file, inside the encoded data, and the decoder must refuse
  // the result.
  flipped[png.size() / 2] ^= 0x55;
  struct Case {
    const char* what;
    std::string data;
  };
  const Case broken[] = {
      {"empty", ""},
      {"text", "<html><body>not found</body></html>"},
      {"png cut short", png.substr(0, png.size() - 20)},
      {"png with a damaged chunk", flipped},
      {"svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4"/></svg>)"},
      {"png signature only", png.substr(0, 8)},
  };
  // Every broken input, SVG included, gets REASON_NOT_IMAGE from both entry points.
  for (const auto& c : broken) {
    SCOPED_TRACE(c.what);
    auto check = validate_image_data(c.data);
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.reason, std::string(REASON_NOT_IMAGE));
    EXPECT_EQ(validate_media_data(c.data, "image/png").reason, std::string(REASON_NOT_IMAGE));
  }
}

// The signature needs 12 bytes with 'ftyp' at offset 4, so 11 bytes fail and 'ftyp' at the start
// fails. A video signature is accepted whatever type is announced, while a non-video under a video
// type gets REASON_NOT_VIDEO.
TEST_F(MediaTest, VideoSignatureDecidesVideos) {
  const std::string mp4 = mp4_header();
  EXPECT_TRUE(is_video_data(mp4));
  EXPECT_TRUE(is_video_data(mp4.substr(0, 12)));
  EXPECT_FALSE(is_video_data(mp4.substr(0, 11)));
  EXPECT_FALSE(is_video_data("ftypisom0000"));

  struct Case {
    const char* what;
    std::string data;
    std::optional<std::string> type;
    bool ok;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"mp4 as mp4", mp4, "video/mp4", true, std::nullopt},
      {"mp4 without type", mp4, std::nullopt, true, std::nullopt},
      {"mp4 announced as image", mp4, "image/jpeg", true, std::nullopt},
      {"eleven bytes under a video type", mp4.substr(0, 11), "video/mp4", false, std::string(REASON_NOT_VIDEO)},
      {"picture announced as video", make_image("png"), "video/quicktime", false, std::string(REASON_NOT_VIDEO)},
      {"empty image", "", "image/jpeg", false, std::string(REASON_NOT_IMAGE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto check = validate_media_data(c.data, c.type);
    EXPECT_EQ(check.ok, c.ok);
    EXPECT_EQ(check.reason, c.reason);
  }
}

TEST_F(MediaTest, SizeLimitIsInclusiveAndCheckedBeforeDecoding) {
  // max_file_size_mb is multiplied by 1024*1024, and the limit includes its last byte.
  write_config("crawler:\n  max_file_size_mb: 1\n");
  EXPECT_EQ(max_file_size_bytes(), 1024 * 1024);
  std::string at_limit = mp4_header();
  at_limit.resize(1024 * 1024, '\0');
  EXPECT_TRUE(validate_media_data(at_limit, "video/mp4").ok);
  std::string png = make_image("png");
  std::string padded_png = png + std::string(1024 * 1024 - png.size(), '\0');
  EXPECT_TRUE(validate_image_data(padded_png).ok);  // bytes after the end chunk are not looked at

  // One byte over gives REASON_TOO_LARGE even for filler that is no image, so size is checked
  // before any decoding.
  const std::string over(1024 * 1024 + 1, 'x');
  EXPECT_EQ(validate_media_data(over, "video/mp4").reason, std::string(REASON_TOO_LARGE));
  EXPECT_EQ(validate_media_data(over, "image/png").reason, std::string(REASON_TOO_LARGE));
  EXPECT_EQ(validate_image_data(over).reason, std::string(REASON_TOO_LARGE));

  write_config("crawler:\n  max_file_size_mb: 0.001\n");  // 1048.576 bytes
  // A fractional limit is not rounded up: 1048 bytes fit under 1048.576 and 1049 do not.
  EXPECT_TRUE(validate_media_data(mp4_header() + std::string(1048 - 16, '\0'), std::nullopt).ok);
  EXPECT_EQ(validate_media_data(mp4_header() + std::string(1049 - 16, '\0'), std::nullopt).reason,
            std::string(REASON_TOO_LARGE));
}

// The hash is the first 16 hex digits of the SHA-256 digest, and binary input still yields 16
// characters.
TEST_F(MediaTest, HashIsTheFirstSixteenHexDigitsOfSha256) {
  EXPECT_EQ(compute_hash(""), "e3b0c44298fc1c14");
  EXPECT_EQ(compute_hash("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(compute_hash(std::string("\0\xff", 2)).size(), 16u);
}

// A recognised content type decides, after lower-casing and dropping parameters. Otherwise the
// URL's lower-cased extension is used as it stands, so .jpeg stays .jpeg, and with neither the
// result is .jpg.
TEST_F(MediaTest, GuessExtensionPrefersTheContentType) {
  struct Case {
    std::optional<std::string> type;
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"video/x-quicktime", "https://a.example/v.mp4", ".mov"},
      {"IMAGE/PNG; q=1", "https://a.example/a.jpg", ".png"},
      {std::nullopt, "https://a.example/a.JPEG", ".jpeg"},
      {"application/octet-stream", "https://a.example/a.webp?x=1", ".webp"},
      {"image/jpg", "https://a.example/a.bmp", ".bmp"},
      {std::nullopt, "https://a.example/page", ".jpg"},
      {"", "", ".jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(guess_extension(c.type, c.url), c.expected);
  }
}

// Below 1024 bytes the count is whole; KB and MB show one decimal and GB two. The unit is picked
// before rounding, so 1048575 bytes shows 1024.0 KB rather than 1.0 MB. 5*1048576+104858 is about
// 5.1000003 MiB and prints 5.1 MB. No size prints as 0 B.
TEST_F(MediaTest, FormatBytesRoundsInItsUnit) {
  struct Case {
    std::optional<std::int64_t> size;
    const char* text;
  };
  const Case cases[] = {
      {std::nullopt, "0 B"},       {0, "0 B"},
      {1, "1 B"},                  {1023, "1023 B"},
      {1024, "1.0 KB"},            {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},      {1048576, "1.0 MB"},
      {5 * 1048576 + 104858, "5.1 MB"},
      {1073741823, "1024.0 MB"},   {1073741824, "1.00 GB"},
      {1610612736, "1.50 GB"},     {1099511627776, "1024.00 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.size), c.text) << c.size.value_or(-1);
}

TEST_F(MediaTest, StoredFileNamesCarryDateIdsHashKindAndStorageExtension) {
  // Only the clock's date reaches the name, so a time one microsecond before midnight still gives
  // 20240315.
  test_set_clock([] { return make_datetime(2024, 3, 15, 23, 59, 59, 999999); });
  EXPECT_EQ(get_storage_extension(), ".icvault");
  EXPECT_EQ(build_filename(12, 345, "0f1e2d3c4b5a6978", FileKind::THUMB),
            "20240315_thread12_res345_0f1e2d3c4b5a6978_thumb.icvault");
  // An explicit extension replaces the configured one.
  EXPECT_EQ(build_filename(7, 0, "0011223344556677", FileKind::ORIGINAL, ".mp4"),
            "20240315_thread7_res0_0011223344556677_original.mp4");

  // The configured extension is lower-cased and gets a leading dot when it has none.
  write_config("storage:\n  obfuscated_extension: VAULT\n");
  EXPECT_EQ(get_storage_extension(), ".vault");
  test_set_clock([] { return make_datetime(2025, 1, 2); });
  EXPECT_EQ(build_filename(1, 2, "aaaaaaaaaaaaaaaa", FileKind::ORIGINAL), "20250102_thread1_res2_aaaaaaaaaaaaaaaa_original.vault");
  write_config("storage:\n  obfuscated_extension: .Bin\n");
  EXPECT_EQ(get_storage_extension(), ".bin");
}

}  // namespace
}  // namespace hotami
