/*
 * Tests media delivery. parse_range_header turns a Range header into an inclusive byte span
 * clamped to the medium's size, or rejects it. choose_media_type picks a Content-Type from a
 * stored type and a path hint. build_media_response serves a reference as a FileBody that points
 * into either a loose file or a thread archive. The fixture stores one 1000-byte medium twice, as
 * a loose file and as an archive member placed after a padding member, so every range check also
 * runs at a nonzero offset inside a file. Bodies are checked by reading the file region the
 * FileBody names.
 */
#include "app/delivery.hpp"

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app/media_ref.hpp"
#include "test_env.hpp"

namespace hotami {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Each row gives a header, the medium size and the expected inclusive span, with nullopt meaning
// the header is unusable. Suffix forms count from the end, so 'bytes=-100' on 1000 bytes gives
// 900..999. An end or suffix past the size is clamped to 999, even when the number is too large
// for 64 bits. Only lowercase 'bytes=' with no space after '=' is accepted, only the first of
// several ranges counts, and outer whitespace is trimmed. A start at or past the size, an empty or
// zero suffix, a reversed span or a size of 0 gives nothing.
TEST(RangeHeader, GrammarAndClamping) {
  struct Case {
    std::string header;
    std::uint64_t size;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
  };
  using R = std::pair<std::uint64_t, std::uint64_t>;
  const Case cases[] = {
      {"bytes=0-99", 1000, R{0, 99}},
      {"bytes=0-", 1000, R{0, 999}},
      {"bytes=-100", 1000, R{900, 999}},
      {"bytes=-5000", 1000, R{0, 999}},
      {"bytes=900-5000", 1000, R{900, 999}},
      {"bytes=0-1,5-6", 1000, R{0, 1}},
      {"  bytes=10-20 \t", 1000, R{10, 20}},
      {"bytes=0-0", 1000, R{0, 0}},
      {"bytes=999-", 1000, R{999, 999}},
      {"bytes=0-99999999999999999999999", 1000, R{0, 999}},
      {"bytes=-99999999999999999999999", 1000, R{0, 999}},
      {"bytes=1000-", 1000, std::nullopt},
      {"bytes=99999999999999999999999-", 1000, std::nullopt},
      {"bytes=-0", 1000, std::nullopt},
      {"bytes=500-100", 1000, std::nullopt},
      {"bytes=-", 1000, std::nullopt},
      {"Bytes=0-1", 1000, std::nullopt},
      {"BYTES=0-1", 1000, std::nullopt},
      {"items=0-1", 1000, std::nullopt},
      {"bytes= 0-1", 1000, std::nullopt},
      {"bytes=0", 1000, std::nullopt},
      {"bytes=abc", 1000, std::nullopt},
      {"", 1000, std::nullopt},
      {"bytes=0-", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = parse_range_header(c.header, c.size);
    // Stopping on a presence mismatch keeps *c.range below from being read when the table expects
    // no range.
    ASSERT_EQ(r.has_value(), c.range.has_value()) << "'" << c.header << "'";
    if (r) {
      EXPECT_EQ(R(r->first, r->last), *c.range) << c.header;
    }
  }
}

// A stored video type is kept even when the hint names another video ('video/mp4' with 'a.mov'). A
// stored non-video type yields to a hint that names a video. An absent or empty stored type falls
// back to the hint's extension, matched regardless of case ('clip.MOV'), and then to
// application/octet-stream when the extension is unknown.
TEST(MediaType, StoredTypeAndPathHint) {
  struct Case {
    std::optional<std::string> stored;
    std::string hint, expected;
  };
  const Case cases[] = {
      {"video/mp4", "a.mov", "video/mp4"},
      {"image/png", "a.mp4", "video/mp4"},  // the hint names a video
      {"image/png", "a.icvault", "image/png"},
      {std::nullopt, "clip.MOV", "video/quicktime"},
      {"", "clip.webm", "video/webm"},
      {std::nullopt, "a.icvault", "application/octet-stream"},
      {"", "a.icvault", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_media_type(c.stored, c.hint), c.expected) << c.hint;
}

class DeliveryTest : public testing::AppDirTest {
 protected:
  // Byte i holds i % 251, so a read from a shifted offset gives different bytes and shows up as a
  // content mismatch.
  void SetUp() override {
    AppDirTest::SetUp();
    data_.resize(1000);
    for (std::size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>(i % 251);
    const fs::path loose = fs::path(config_string("storage.base_dir")) / "thread_1" / "res_2" / "m_original.icvault";
    write_file(loose, data_);
    write_file(dir_ / "pad", "padding member first, so the medium does not start at offset 0");
    add_file_to_thread_archive(1, "res_1/pad", dir_ / "pad");
    // refs_[0] is the loose path and refs_[1] is the reference returned for the same bytes in
    // thread 1's archive; the tests expect identical results from both.
    refs_ = {loose.string(), add_file_to_thread_archive(1, "res_2/m_original.icvault", loose)};
    write_file(dir_ / "empty", "");
    // This zero-length member checks that ranges on an empty medium still get a plain 200.
    empty_ref_ = add_file_to_thread_archive(1, "res_3/empty", dir_ / "empty");
  }
  // Sends a GET with an optional Range header and a stored type that defaults to video/mp4;
  // exceptions such as MediaNotFound reach the calling test.
  http::Response respond(const std::string& ref, std::optional<std::string> range,
                         std::optional<std::string> type = "video/mp4") {
    http::Request req;
    req.method = "GET";
    if (range) req.headers.push_back({"Range", *range});
    return build_media_response(req, ref, type);
  }
  // The bytes the server would send for the response's FileBody.
  std::string body_of(const http::Response& res) {
    EXPECT_TRUE(res.file.has_value());
    if (!res.file) return {};
    // Slicing the whole file by the FileBody's offset and length checks the offset into the
    // archive, not only the length.
    return read_file(res.file->path).substr(res.file->offset, res.file->length);
  }
  std::string data_, empty_ref_;
  std::vector<std::string> refs_;
};

// Every case must give 206 with 'bytes first-last/1000', and a FileBody length and Content-Length
// of last - first + 1. For example, 'bytes=-100' gives 900-999 and 100 bytes, with the same bytes
// from the loose and the archived copy.
TEST_F(DeliveryTest, RangesOfLooseAndArchivedMedia) {
  struct Case {
    std::string header;
    std::uint64_t first, last;
  };
  const Case cases[] = {
      {"bytes=0-99", 0, 99},   {"bytes=0-", 0, 999},       {"bytes=-100", 900, 999},  {"bytes=-5000", 0, 999},
      {"bytes=900-5000", 900, 999}, {"bytes=0-1,5-6", 0, 1}, {" bytes=10-19 ", 10, 19}, {"bytes=0-0", 0, 0},
  };
  for (const auto& ref : refs_) {
    for (const auto& c : cases) {
      const auto res = respond(ref, c.header);
      EXPECT_EQ(res.status, 206) << ref << " " << c.header;
      EXPECT_EQ(res.header("Content-Range"),
                "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/1000");
      EXPECT_EQ(res.file->length, c.last - c.first + 1);
      EXPECT_EQ(res.header("Content-Length"), std::to_string(c.last - c.first + 1));
      EXPECT_EQ(body_of(res), data_.substr(c.first, c.last - c.first + 1)) << ref << " " << c.header;
      EXPECT_EQ(res.header("Accept-Ranges"), "bytes");
    }
  }
}

// Headers the parser rejects, and a missing header, get 200 with all 1000 bytes and an empty
// Content-Range, not an error status.
TEST_F(DeliveryTest, UnusableRangesGetTheWholeMedium) {
  const std::optional<std::string> headers[] = {std::nullopt, "bytes=1000-", "bytes=-0", "bytes=500-100",
                                                "bytes=-",    "items=0-10",  "BYTES=0-10", "Bytes=0-10"};
  for (const auto& ref : refs_) {
    for (const auto& h : headers) {
      const auto res = respond(ref, h);
      EXPECT_EQ(res.status, 200) << ref << " " << h.value_or("<none>");
      EXPECT_EQ(res.file->length, 1000u);
      EXPECT_EQ(res.header("Content-Length"), "1000");
      EXPECT_EQ(body_of(res), data_);
      EXPECT_EQ(res.header("Content-Range"), "");
    }
  }
  // On an empty medium even well-formed ranges get 200 with length 0, because parse_range_header
  // yields nothing for size 0.
  for (const std::string h : {"bytes=0-", "bytes=-1", "bytes=0-0"}) {
    const auto res = respond(empty_ref_, h);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.file->length, 0u);
    EXPECT_EQ(res.header("Content-Length"), "0");
  }
}

// These headers accompany an inline response. In the second part no stored type is given, so the
// .mp4 path hint alone must pick video/mp4.
TEST_F(DeliveryTest, InlineHeadersAndTypeChoice) {
  const auto res = respond(refs_[1], std::nullopt, "image/png");
  EXPECT_EQ(res.header("Content-Type"), "image/png");
  EXPECT_EQ(res.header("Content-Disposition"), "inline");
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.header("Accept-Ranges"), "bytes");

  write_file(dir_ / "bookmark.mp4", "....ftypisom");
  EXPECT_EQ(respond((dir_ / "bookmark.mp4").string(), std::nullopt, std::nullopt).header("Content-Type"), "video/mp4");
}

// An empty ref, an archive ref with no member part, a loose path that does not exist and a member
// absent from an existing archive all throw MediaNotFound, even with a Range header present.
TEST_F(DeliveryTest, MissingMediaAreNotFound) {
  const std::string archive = thread_archive_path(1).string();
  for (const std::string& ref : {std::string(""), std::string("zip:") + archive,
                                (dir_ / "missing.icvault").string(), "zip:" + archive + "#res_9/none"}) {
    EXPECT_THROW(respond(ref, "bytes=0-1"), MediaNotFound) << ref;
  }
}

}  // namespace
}  // namespace hotami
