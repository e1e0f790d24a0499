/*
 * Tests the storage layer through libvips and ffmpeg: fitting and encoding picture thumbnails,
 * placing originals beside their thumbnails, pulling a video frame, building thumbnails for loose
 * and archived videos, deleting a record's files and renaming stored files to the storage
 * extension. Synthetic pictures are encoded in memory, and the results are decoded to check size,
 * bands, colour and format. The fixture makes two test videos once per suite. Each test resets the
 * ffmpeg locator hook and points TMPDIR at its own directory, so substitute ffmpeg scripts and
 * temporary copies can be observed and are undone afterwards.
 */
#include "app/storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <cstdlib>

#include "app/config.hpp"
#include "app/db.hpp"
#include "app/media.hpp"
#include "app/media_ref.hpp"
#include "platform/image_thumbnail.hpp"
#include "platform/process.hpp"
#include "platform/vips.hpp"
#include "test_env.hpp"

namespace hotami {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// One colour per frame. encode_picture copies only the first bands fields, so a two-band picture
// takes r as grey and g as alpha.
struct Pixel {
  unsigned char r, g, b, a;
};

// An encoded picture of one colour per frame; frames are stacked as pages of `height`.
std::string encode_picture(const std::vector<Pixel>& frames, int width, int height, int bands, const char* format) {
  ensure_vips_started();
  std::vector<unsigned char> px;
  for (const auto& f : frames)
    for (int i = 0; i < width * height; ++i) {
      const unsigned char all[4] = {f.r, f.g, f.b, f.a};
      px.insert(px.end(), all, all + bands);
    }
  VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size(), width, height * static_cast<int>(frames.size()),
                                                   bands, VIPS_FORMAT_UCHAR);
  VipsImage* tagged = nullptr;
  // Tagging makes three or four bands read as sRGB colour and fewer as grey. The untagged image is
  // released once the tagged copy replaces it.
  vips_copy(img, &tagged, "interpretation", bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W, nullptr);
  g_object_unref(img);
  img = tagged;
  // page-height marks where each frame ends, so the GIF saver writes the stacked rows as separate
  // frames rather than one tall picture.
  if (frames.size() > 1) vips_image_set_int(img, "page-height", height);
  void* buf = nullptr;
  size_t len = 0;
  const std::string fmt = format;
  // Anything other than .png or .gif is saved as JPEG at quality 95.
  int rc = fmt == ".png"   ? vips_pngsave_buffer(img, &buf, &len, nullptr)
           : fmt == ".gif" ? vips_gifsave_buffer(img, &buf, &len, nullptr)
                           : vips_jpegsave_buffer(img, &buf, &len, "Q", 95, nullptr);
  g_object_unref(img);
  EXPECT_EQ(rc, 0) << vips_error_buffer();
  std::string out(static_cast<char*>(buf), len);
  g_free(buf);
  return out;
}

struct Decoded {
  std::string loader;
  int width = 0, height = 0, bands = 0;
  std::vector<double> centre;
};

// Reads the file back and records the name of the vips loader that recognises it. If the file
// loads, it also records the size, band count and band values of the centre pixel. A file vips
// cannot load leaves zeros, an empty loader name and no centre values.
Decoded decode(const fs::path& path) {
  const std::string data = read_file(path);
  Decoded d;
  const char* loader = vips_foreign_find_load_buffer(data.data(), data.size());
  d.loader = loader ? loader : "";
  VipsImage* img = vips_image_new_from_buffer(data.data(), data.size(), "", nullptr);
  if (!img) return d;
  d.width = vips_image_get_width(img);
  d.height = vips_image_get_height(img);
  d.bands = img->Bands;
  double* v = nullptr;
  int n = 0;
  if (vips_getpoint(img, &v, &n, d.width / 2, d.height / 2, nullptr) == 0) d.centre.assign(v, v + n);
  g_free(v);
  g_object_unref(img);
  return d;
}

// Encoding and resizing shift colours slightly, so each channel may be off by up to 16.
void expect_colour(const Decoded& d, int r, int g, int b) {
  ASSERT_GE(d.centre.size(), 3u);
  EXPECT_NEAR(d.centre[0], r, 16);
  EXPECT_NEAR(d.centre[1], g, 16);
  EXPECT_NEAR(d.centre[2], b, 16);
}

// Writes a sh script and makes it executable with mode 0755, so the locator can hand it out in
// place of ffmpeg.
fs::path write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

class StorageTest : public testing::AppDirTest {
 protected:
  // Makes two videos from ffmpeg's lavfi test source at 320x240 and 10 frames a second. long.mp4
  // lasts 2 seconds; short.mp4 lasts 0.4 seconds, which is shorter than the 1.0 seek of the first
  // extraction attempt.
  static void SetUpTestSuite() {
    videos_ = testing::make_temp_dir("storage-videos");
    const auto ffmpeg = find_executable("ffmpeg");
    ASSERT_TRUE(ffmpeg);
    for (const auto& [name, duration] : {std::pair{"long.mp4", "2"}, std::pair{"short.mp4", "0.4"}}) {
      const std::string cmd = ffmpeg->string() + " -loglevel error -f lavfi -i testsrc=duration=" + duration +
                              ":size=320x240:rate=10 -pix_fmt yuv420p " + (videos_ / name).string();
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
  }
  static void TearDownTestSuite() { fs::remove_all(videos_); }

  // Clears any locator left over, takes the base directory from the config and points TMPDIR at a
  // fresh tmp directory, so temporary files made by the code under test land where the test can
  // inspect them.
  void SetUp() override {
    AppDirTest::SetUp();
    test_set_ffmpeg_locator({});
    base_ = fs::path(config_string("storage.base_dir"));
    tmp_ = dir_ / "tmp";
    fs::create_directories(tmp_);
    old_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  // Clears the locator, restores or removes TMPDIR as it was, then lets the base fixture tear down
  // its directory.
  void TearDown() override {
    test_set_ffmpeg_locator({});
    if (old_tmpdir_.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    AppDirTest::TearDown();
  }
  // Every ffmpeg lookup returns this program until SetUp or TearDown clears the hook.
  void use_ffmpeg(const fs::path& program) {
    test_set_ffmpeg_locator([program] { return std::optional<fs::path>(program); });
  }

  static inline fs::path videos_;
  fs::path base_, tmp_;
  std::string old_tmpdir_;
};

// fit_within shrinks the longer side to max and never enlarges. The other side is rounded, not
// truncated, and kept at least 1. For example, 401x10 gives 400x10 because 9.98 rounds to 10,
// 1000x333 gives 400x133 from 133.2, and 5000x3 gives 400x1 although 0.24 would round to 0.
TEST_F(StorageTest, ThumbnailSizes) {
  struct Case {
    int w, h, max;
    int tw, th;
  };
  const Case cases[] = {{300, 200, 400, 300, 200}, {1600, 800, 400, 400, 200}, {800, 1600, 400, 200, 400},
                        {400, 400, 400, 400, 400}, {401, 10, 400, 400, 10},    {5000, 3, 400, 400, 1},
                        {1000, 333, 400, 400, 133}};
  for (const auto& c : cases) {
    const auto s = fit_within(c.w, c.h, c.max);
    EXPECT_EQ(s.width, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.th) << c.w << "x" << c.h;
  }
  // Real pictures through the whole path, JPEG shrink-on-load included.
  const fs::path small = save_thumbnail(encode_picture({{10, 200, 10, 255}}, 300, 200, 3, ".jpg"), 1, 1, "aa");
  const fs::path large = save_thumbnail(encode_picture({{10, 200, 10, 255}}, 1600, 800, 3, ".jpg"), 1, 2, "bb");
  const fs::path tall = save_thumbnail(encode_picture({{10, 10, 200, 255}}, 1000, 3001, 3, ".jpg"), 1, 3, "cc");
  EXPECT_EQ(decode(small).width, 300);
  EXPECT_EQ(decode(small).height, 200);
  EXPECT_EQ(decode(large).width, 400);
  EXPECT_EQ(decode(large).height, 200);
  expect_colour(decode(large), 10, 200, 10);
  EXPECT_EQ(decode(tall).width, 133);
  EXPECT_EQ(decode(tall).height, 400);

  // A configured thumbnail_max_size replaces the 400, so the same 1600x800 picture shrinks to 100
  // wide.
  write_config("storage:\n  thumbnail_max_size: 100\n");
  const fs::path configured = save_thumbnail(encode_picture({{1, 2, 3, 255}}, 1600, 800, 3, ".png"), 1, 4, "dd");
  EXPECT_EQ(decode(configured).width, 100);
}

TEST_F(StorageTest, TransparencyIsDroppedWithoutCompositing) {
  // Fully transparent red: compositing would give white or black, dropping keeps red.
  const fs::path png = save_thumbnail(encode_picture({{220, 20, 20, 0}}, 64, 48, 4, ".png"), 2, 1, "ee");
  const Decoded d = decode(png);
  // Thumbnails are written as WebP whatever the input, checked by the loader name vips reports.
  EXPECT_EQ(d.loader.rfind("VipsForeignLoadWebp", 0), 0u) << d.loader;
  EXPECT_EQ(d.bands, 3);
  expect_colour(d, 220, 20, 20);

  // Grey with alpha becomes RGB too.
  const fs::path grey = save_thumbnail(encode_picture({{128, 0, 0, 10}}, 32, 32, 2, ".png"), 2, 2, "ff");
  // The two bands give grey 128 and alpha 0. The thumbnail carries that grey in three equal
  // channels.
  EXPECT_EQ(decode(grey).bands, 3);
  expect_colour(decode(grey), 128, 128, 128);
}

// The GIF holds a red frame, then a blue one. The thumbnail keeps the first frame's size and
// colour. Bytes that are not a picture, including no bytes at all, raise ImageError.
TEST_F(StorageTest, AnimatedGifGivesItsFirstFrameInRgb) {
  const std::string gif = encode_picture({{250, 0, 0, 255}, {0, 0, 250, 255}}, 64, 48, 4, ".gif");
  const Decoded d = decode(save_thumbnail(gif, 3, 1, "ab"));
  EXPECT_EQ(d.width, 64);
  EXPECT_EQ(d.height, 48);
  EXPECT_EQ(d.bands, 3);
  expect_colour(d, 250, 0, 0);

  EXPECT_THROW(save_thumbnail("not a picture", 3, 2, "ac"), ImageError);
  EXPECT_THROW(save_thumbnail("", 3, 2, "ac"), ImageError);
}

// Both files go under thread_<id>/res_<no> below the absolute base directory. The thumbnail's name
// is the original's with _original, 9 characters, replaced by _thumb. Saving the original again
// overwrites it in place, so the directory still holds exactly two files.
TEST_F(StorageTest, OriginalAndThumbnailSitSideBySide) {
  const fs::path original = save_original("bytes as downloaded", 12, 345, "0f1e2d3c4b5a6978");
  const fs::path thumb = save_thumbnail(encode_picture({{1, 2, 3, 255}}, 8, 8, 3, ".png"), 12, 345, "0f1e2d3c4b5a6978");
  EXPECT_EQ(original.parent_path(), fs::absolute(base_ / "thread_12" / "res_345"));
  EXPECT_EQ(thumb.parent_path(), original.parent_path());
  EXPECT_EQ(original.filename(), build_filename(12, 345, "0f1e2d3c4b5a6978", FileKind::ORIGINAL));
  std::string expected_thumb = original.filename().string();
  expected_thumb.replace(expected_thumb.find("_original"), 9, "_thumb");
  EXPECT_EQ(thumb.filename().string(), expected_thumb);
  EXPECT_EQ(read_file(original), "bytes as downloaded");

  save_original("replaced", 12, 345, "0f1e2d3c4b5a6978");
  EXPECT_EQ(read_file(original), "replaced");
  EXPECT_EQ(std::distance(fs::directory_iterator(original.parent_path()), fs::directory_iterator()), 2);
}

// A wrapper script logs each argument followed by |, writes one line per run, then runs the real
// ffmpeg. A single line for long.mp4 therefore means a single attempt: seek 1.0, one frame, piped
// out as PNG.
TEST_F(StorageTest, VideoFrameAttemptsAndTheirArguments) {
  const auto real = find_executable("ffmpeg");
  ASSERT_TRUE(real);
  const fs::path log = dir_ / "args.log";
  use_ffmpeg(write_script(dir_ / "ffmpeg-logged", "printf '%s|' \"$@\" >> " + log.string() + "\necho >> " +
                                                      log.string() + "\nexec " + real->string() + " \"$@\""));

  const auto frame = extract_video_frame_bytes(videos_ / "long.mp4");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->substr(0, 8), "\x89PNG\r\n\x1a\n");
  const std::string first = "-hide_banner|-loglevel|error|-ss|1.0|-i|" + (videos_ / "long.mp4").string() +
                            "|-vframes|1|-f|image2pipe|-vcodec|png|pipe:1|\n";
  EXPECT_EQ(read_file(log), first);

  // Shorter than the seek time: the second attempt at 0.0 gives the frame.
  fs::remove(log);
  // The 0.4 second video has no frame at 1.0, so a second run at 0.0 follows, and the log shows
  // the 1.0 run first.
  EXPECT_TRUE(extract_video_frame_bytes(videos_ / "short.mp4"));
  const std::string text = read_file(log);
  EXPECT_NE(text.find("|-ss|1.0|"), std::string::npos);
  EXPECT_NE(text.find("|-ss|0.0|"), std::string::npos);
  EXPECT_LT(text.find("|-ss|1.0|"), text.find("|-ss|0.0|"));

  fs::remove(log);
  EXPECT_TRUE(extract_video_frame_bytes(videos_ / "long.mp4", 0.5));
  EXPECT_NE(read_file(log).find("|-ss|0.5|"), std::string::npos);
}

// A frame needs more than 100 bytes of output and a zero exit status: 100 bytes fails, 101 passes,
// and plenty of bytes with exit 1 still fails.
TEST_F(StorageTest, VideoFrameFailuresGiveNoFrame) {
  const fs::path video = videos_ / "long.mp4";
  struct Case {
    std::string label, script;
    bool frame;
  };
  const Case cases[] = {
      {"exactly 100 bytes", "head -c 100 /dev/zero", false},
      {"101 bytes", "head -c 101 /dev/zero", true},
      {"bytes but a failing exit", "head -c 5000 /dev/zero; exit 1", false},
      {"nothing", "exit 0", false},
  };
  for (const auto& c : cases) {
    use_ffmpeg(write_script(dir_ / "fake-ffmpeg", c.script));
    EXPECT_EQ(extract_video_frame_bytes(video).has_value(), c.frame) << c.label;
  }

  use_ffmpeg(write_script(dir_ / "slow-ffmpeg", "exec sleep 30"));
  const auto started = std::chrono::steady_clock::now();
  // The third argument is a time limit in seconds. A program sleeping for 30 seconds must be
  // stopped after 0.2 seconds rather than waited for.
  EXPECT_FALSE(extract_video_frame_bytes(video, 1.0, 0.2));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));  // killed, not waited for

  use_ffmpeg(write_script(dir_ / "fake-ffmpeg", "head -c 500 /dev/zero"));
  // Even with a program that prints enough bytes, a missing video or a directory gives no frame.
  EXPECT_FALSE(extract_video_frame_bytes(dir_ / "no-such-video.mp4"));
  EXPECT_FALSE(extract_video_frame_bytes(dir_));

  // No locator answer and nothing on the search path.
  test_set_ffmpeg_locator([] { return std::optional<fs::path>(); });
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (dir_ / "empty-bin").c_str(), 1);
  EXPECT_FALSE(extract_video_frame_bytes(video));
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST_F(StorageTest, VideoThumbnailsFromLooseAndArchivedVideos) {
  const auto thumb = save_video_thumbnail_from_file(videos_ / "long.mp4", 5, 1, "1234");
  ASSERT_TRUE(thumb);
  EXPECT_EQ(decode(*thumb).width, 320);
  EXPECT_EQ(decode(*thumb).height, 240);

  init_db();
  auto db = SessionLocal();
  Thread t;
  t.url = "https://example.com/t";
  db->add(t);
  db->commit();
  ImageRecord r;
  r.thread_id = t.id;
  r.res_no = 9;
  r.res_url = "https://example.com/t/9";
  r.image_url = "https://example.com/v.mp4";
  r.content_type = "video/mp4";
  r.file_hash = "feedfacecafebeef";
  r.save_status = SaveStatus::SAVED;
  // The video lives inside the thread archive, and thumb_path names a file that does not exist, so
  // ensure_video_thumbnail has to rebuild the thumbnail from the archived copy.
  r.file_path = add_file_to_thread_archive(t.id, "res_9/v_original.icvault", videos_ / "long.mp4");
  r.thumb_path = (dir_ / "gone.icvault").string();
  db->add(r);
  db->commit();

  const auto made = ensure_video_thumbnail(r, db.get());
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_regular_file(*made));
  // The new path reaches the database through the passed session, as a fresh session reads it
  // back.
  EXPECT_EQ(SessionLocal()->get_image(r.id)->thumb_path, made);
  EXPECT_TRUE(fs::is_empty(tmp_));  // the temporary copy of the archived video is gone

  // An existing thumbnail is returned without running ffmpeg.
  const fs::path marker = dir_ / "ran";
  use_ffmpeg(write_script(dir_ / "marker-ffmpeg", "touch " + marker.string()));
  EXPECT_EQ(ensure_video_thumbnail(r), made);
  EXPECT_FALSE(fs::exists(marker));

  // With no thumbnail recorded, each of these gives no thumbnail: a missing loose file, a zip:
  // reference to an absent archive member, and that same reference with no file_hash.
  ImageRecord missing = r;
  missing.thumb_path.reset();
  missing.file_path = (dir_ / "no-video.icvault").string();
  EXPECT_FALSE(ensure_video_thumbnail(missing));
  missing.file_path = "zip:" + thread_archive_path(t.id).string() + "#res_9/absent";
  EXPECT_FALSE(ensure_video_thumbnail(missing));
  missing.file_hash.reset();
  EXPECT_FALSE(ensure_video_thumbnail(missing));
}

// Deleting with both paths absent does nothing. Deleting removes each file but keeps the now-empty
// directory, and deleting files that are already gone raises nothing. A zip: archive member is
// removed from its archive like a loose file.
TEST_F(StorageTest, DeletingARecordsFiles) {
  delete_image_files(std::nullopt, std::nullopt);

  const fs::path original = save_original("o", 1, 1, "aa");
  const fs::path thumb = save_original("t", 1, 2, "aa");
  delete_image_files(original.string(), thumb.string());
  EXPECT_FALSE(fs::exists(original));
  EXPECT_FALSE(fs::exists(thumb));
  EXPECT_TRUE(fs::exists(original.parent_path()));  // empty directories stay here
  delete_image_files(original.string(), thumb.string());  // already gone

  write_file(dir_ / "m", "member");
  const std::string member = add_file_to_thread_archive(1, "res_1/m", dir_ / "m");
  const fs::path thumb2 = save_original("t", 1, 3, "bb");
  delete_image_files(member, thumb2.string());
  EXPECT_FALSE(media_exists(member));
  EXPECT_FALSE(fs::exists(thumb2));
}

// Files with extensions such as jpg, png or MP4, in any case, are renamed to .icvault. a.jpg and
// a.png share a stem and end up as one a.icvault. b.ICVAULT already counts as renamed and keeps
// its case, and c.txt is left alone. A thumb_path spelled with .. still matches and is repointed,
// while the record on c.txt keeps its path. A second run has nothing to do.
TEST_F(StorageTest, MigrationRenamesToTheStorageExtensionAndRepointsRecords) {
  init_db();
  const fs::path post = base_ / "thread_1" / "res_1";
  write_file(post / "a.jpg", "jpeg");
  write_file(post / "a.png", "png");
  write_file(post / "b.ICVAULT", "already");
  write_file(post / "c.txt", "other");
  write_file(base_ / "thread_1" / "top.MP4", "video");

  auto db = SessionLocal();
  Thread t;
  t.url = "https://example.com/t";
  db->add(t);
  db->commit();
  ImageRecord r;
  r.thread_id = t.id;
  r.res_url = "u";
  r.image_url = "u";
  r.file_path = (post / "a.jpg").string();
  r.thumb_path = (base_ / "thread_1" / "res_1" / ".." / "res_1" / "a.png").string();
  db->add(r);
  ImageRecord untouched = r;
  untouched.file_path = (post / "c.txt").string();
  untouched.thumb_path.reset();
  db->add(untouched);
  db->commit();

  EXPECT_EQ(migrate_to_obfuscated_extensions(*db), 2);  // a.* once, top.MP4
  EXPECT_TRUE(fs::exists(post / "a.icvault"));
  EXPECT_FALSE(fs::exists(post / "a.jpg"));
  EXPECT_FALSE(fs::exists(post / "a.png"));
  EXPECT_TRUE(fs::exists(post / "b.ICVAULT"));
  EXPECT_FALSE(fs::exists(post / "b.icvault"));
  EXPECT_TRUE(fs::exists(post / "c.txt"));
  EXPECT_TRUE(fs::exists(base_ / "thread_1" / "top.icvault"));

  const auto after = SessionLocal()->get_image(r.id);
  EXPECT_EQ(after->file_path, (post / "a.icvault").string());
  EXPECT_EQ(after->thumb_path, (post / "a.icvault").string());
  EXPECT_EQ(SessionLocal()->get_image(untouched.id)->file_path, (post / "c.txt").string());

  EXPECT_EQ(migrate_to_obfuscated_extensions(*db), 0);
}

}  // namespace
}  // namespace hotami
