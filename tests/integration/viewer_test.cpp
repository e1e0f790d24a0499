// The viewer page and the two media routes over real HTTP, with real files, a real
// thread archive and real ffmpeg for video thumbnails.
#include <gtest/gtest.h>

#include "app/media_ref.hpp"
#include "app/paths.hpp"
#include "webui_seed.hpp"

namespace hotami::testing {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A status filter query added to each viewer URL below; the prev, next and back links are expected
// to carry it back exactly as sent.
const std::string FAVOURITES = "?status=%E3%81%8A%E6%B0%97%E3%81%AB%E5%85%A5%E3%82%8A";

class ViewerTest : public PagesServerTest {
 protected:
  // Writes bytes to data_dir/images/name and returns the path, for seeding file_path or thumb_path
  // with a file that exists.
  std::string write_media(const std::string& name, const std::string& bytes) {
    auto path = paths().data_dir / "images" / name;
    write_file(path, bytes);
    return path.string();
  }
};

// Under the filter, the FAVORITE and LEGENDARY records form a newest-first list of three: newest,
// middle, oldest. Viewing middle gives 2 / 3, prev to newest, next to oldest, and back to the list
// with the same query.
TEST_F(ViewerTest, WalksTheListItCameFrom) {
  auto t = seed_thread("http://board.example/t");
  auto oldest = seed_image(t, {.status = ImageStatus::FAVORITE, .minute = 1});
  auto middle = seed_image(t, {.status = ImageStatus::LEGENDARY, .minute = 2});
  auto newest = seed_image(t, {.status = ImageStatus::FAVORITE, .minute = 3});
  auto outside = seed_image(t, {.minute = 4});

  auto r = client().get("/view/" + std::to_string(middle) + FAVOURITES);
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(contains(r.body, "2 / 3"));
  EXPECT_EQ(attribute_value(r.body, "data-prev"), "/view/" + std::to_string(newest) + FAVOURITES);
  EXPECT_EQ(attribute_value(r.body, "data-next"), "/view/" + std::to_string(oldest) + FAVOURITES);
  EXPECT_EQ(attribute_value(r.body, "data-back"), "/" + FAVOURITES);

  auto first = client().get("/view/" + std::to_string(newest) + FAVOURITES);
  // The newest record is first in the list, so it has no prev link.
  EXPECT_EQ(attribute_value(first.body, "data-prev"), "");
  EXPECT_TRUE(contains(first.body, "1 / 3"));

  // Shown even when the filters leave it out, without neighbours.
  auto excluded = client().get("/view/" + std::to_string(outside) + FAVOURITES);
  ASSERT_EQ(excluded.status, 200);
  EXPECT_TRUE(contains(excluded.body, "一覧外"));
  EXPECT_EQ(attribute_value(excluded.body, "data-prev"), "");
  EXPECT_EQ(attribute_value(excluded.body, "data-next"), "");
}

// With rare=1 the list holds the rare records whatever their status, the DELETED one too. a
// (minute 1) is second after b (minute 2), and the prev link carries only rare=1, not the status
// filter.
TEST_F(ViewerTest, RareFlagWalksTheRareListAndKeepsTheStatusInLinks) {
  auto t = seed_thread("http://board.example/t");
  auto a = seed_image(t, {.rare = true, .minute = 1});
  auto b = seed_image(t, {.status = ImageStatus::DELETED, .rare = true, .minute = 2});
  seed_image(t, {.status = ImageStatus::FAVORITE, .minute = 3});

  auto r = client().get("/view/" + std::to_string(a) + FAVOURITES + "&rare=1");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(contains(r.body, "2 / 2"));
  EXPECT_EQ(attribute_value(r.body, "data-prev"), "/view/" + std::to_string(b) + "?rare=1");
}

// An unknown numeric id gets 404 with the not-found text; a non-numeric one gets 422.
TEST_F(ViewerTest, UnknownRecordIs404WithItsText) {
  auto r = client().get("/view/4242");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(contains(r.body, "画像が見つかりません"));
  EXPECT_EQ(client().get("/view/abc").status, 422);
}

// The page picks its element by content type: an img for a picture and a video sourced from
// /original/<id> for video/webm. A record seeded without a written file gets the missing-file
// text.
TEST_F(ViewerTest, ShowsTheMediumByKindOrSaysItIsGone) {
  auto t = seed_thread("http://board.example/t");
  auto gone = seed_image(t);
  auto picture = seed_image(t, {.file_path = write_media("p.icvault", "picture")});
  auto webm = seed_image(t, {.content_type = "video/webm", .file_path = write_media("v.icvault", "video")});

  EXPECT_TRUE(contains(client().get("/view/" + std::to_string(gone)).body, "元ファイルがありません"));
  auto image_page = client().get("/view/" + std::to_string(picture));
  EXPECT_TRUE(contains(image_page.body, "<img id=\"viewer-media\""));
  auto video_page = client().get("/view/" + std::to_string(webm));
  EXPECT_TRUE(contains(video_page.body, "<video id=\"viewer-media\""));
  EXPECT_TRUE(contains(video_page.body, "src=\"/original/" + std::to_string(webm) + "\""));
}

// The stored thumbnail bytes are sent unchanged as inline image/webp with nosniff. A record with
// no thumb_path, a thumb_path to no file and an unknown id all give 404.
TEST_F(ViewerTest, ThumbnailIsServedAsWebpInline) {
  auto t = seed_thread("http://board.example/t");
  auto thumb = write_media("t_thumb.icvault", "RIFF....WEBPVP8 ");
  auto with = seed_image(t, {.thumb_path = thumb});
  auto without = seed_image(t);
  auto missing_file = seed_image(t, {.thumb_path = "/nonexistent/thumb.icvault"});

  auto r = client().get("/thumb/" + std::to_string(with));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "image/webp");
  EXPECT_EQ(r.header("Content-Disposition"), "inline");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body, "RIFF....WEBPVP8 ");
  EXPECT_EQ(client().get("/thumb/" + std::to_string(without)).status, 404);
  EXPECT_EQ(client().get("/thumb/" + std::to_string(missing_file)).status, 404);
  EXPECT_EQ(client().get("/thumb/999").status, 404);
}

// The first /thumb request for a video/mp4 record without a thumbnail makes one from the 2-second
// 96x64 test clip and stores its path on the record.
TEST_F(ViewerTest, VideoThumbnailIsMadeOnFirstRequestOnly) {
  auto video_path = paths().data_dir / "images" / "clip.icvault";
  ASSERT_FALSE(
      make_with_ffmpeg("-f lavfi -i testsrc=size=96x64:rate=10 -t 2 -pix_fmt yuv420p -f mp4", video_path).empty());
  auto t = seed_thread("http://board.example/t");
  auto mp4 = seed_image(t, {.content_type = "video/mp4", .file_path = video_path.string()});
  auto webm = seed_image(t, {.content_type = "video/webm", .file_path = video_path.string()});

  auto first = client().get("/thumb/" + std::to_string(mp4));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "image/webp");
  // At least 12 bytes, so both the RIFF tag at offset 0 and the WEBP tag at offset 8 can be read.
  ASSERT_GE(first.body.size(), 12u);
  EXPECT_EQ(first.body.substr(0, 4), "RIFF");
  EXPECT_EQ(first.body.substr(8, 4), "WEBP");
  auto stored = load_image(mp4).thumb_path;
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(std::filesystem::exists(*stored));

  // The second request serves the stored file, whatever happens to the video meanwhile.
  std::filesystem::remove(video_path);
  auto second = client().get("/thumb/" + std::to_string(mp4));
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.body, first.body);

  // video/webm is not among the video types thumbnails are made for.
  EXPECT_EQ(client().get("/thumb/" + std::to_string(webm)).status, 404);
  EXPECT_FALSE(load_image(webm).thumb_path.has_value());
}

// The same 1000 bytes, cycling a to z, are served from the loose file and from an archive member.
// bytes=0-0 gives 206 with "a" and Content-Range bytes 0-0/1000; bytes=-3 gives the last three,
// offsets 997 to 999, "jkl".
TEST_F(ViewerTest, OriginalIsServedWithRangesFromLooseFilesAndArchives) {
  std::string bytes(1000, '\0');
  for (int i = 0; i < 1000; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  auto loose = write_media("o.icvault", bytes);
  auto t = seed_thread("http://board.example/t");
  // The member is a copy of the loose file, so both records expect the same bytes.
  auto archived_ref = add_file_to_thread_archive(t, "res_1/o.icvault", loose);
  auto in_file = seed_image(t, {.content_type = "image/png", .file_path = loose});
  auto in_archive = seed_image(t, {.content_type = "image/png", .file_path = archived_ref});

  for (auto id : {in_file, in_archive}) {
    auto whole = client().get("/original/" + std::to_string(id));
    ASSERT_EQ(whole.status, 200) << id;
    EXPECT_EQ(whole.body, bytes);
    EXPECT_EQ(whole.header("Content-Type"), "image/png");
    EXPECT_EQ(whole.header("Content-Disposition"), "inline");

    auto one = client().get("/original/" + std::to_string(id), {{"Range", "bytes=0-0"}});
    EXPECT_EQ(one.status, 206) << id;
    EXPECT_EQ(one.body, "a");
    EXPECT_EQ(one.header("Content-Range"), "bytes 0-0/1000");

    auto tail = client().get("/original/" + std::to_string(id), {{"Range", "bytes=-3"}});
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, bytes.substr(997));
  }
}

// A record with no path, a path to no file, a zip: ref into an archive that does not exist and an
// id with no record all give 404.
TEST_F(ViewerTest, OriginalIs404WhenNothingCanBeFound) {
  auto t = seed_thread("http://board.example/t");
  auto no_path = seed_image(t, {.file_path = std::nullopt});
  auto missing = seed_image(t, {.file_path = "/nonexistent/x.icvault"});
  auto missing_member =
      seed_image(t, {.file_path = "zip:" + (paths().data_dir / "archives" / "thread_9.zip").string() + "#res_1/x"});
  for (auto id : {no_path, missing, missing_member, std::int64_t{777}})
    EXPECT_EQ(client().get("/original/" + std::to_string(id)).status, 404) << id;
}

}  // namespace
}  // namespace hotami::testing
