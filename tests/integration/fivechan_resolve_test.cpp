// 5chan resolution against fake CDN and display hosts over HTTPS with the test CA.
#include "app/crawler/fivechan_resolve.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/site_hosts.hpp"
#include "fake_server.hpp"
#include "platform/http_client.hpp"
#include "run_task.hpp"
#include "test_env.hpp"

namespace hotami {
namespace {

using testing::FakeReply;
using testing::FakeServer;
using testing::run_task;

// The tests expect CDN1 to be probed before CDN2. The fake TLS server answers for all three hosts
// through connect-to entries.
const std::string CDN1(FIVECHAN_CDN_HOSTS[0]);
const std::string CDN2(FIVECHAN_CDN_HOSTS[1]);
const std::string DISP(FIVECHAN_DISP_HOST);

class FivechanResolveTest : public testing::AppDirTest {
 protected:
  void SetUp() override {
    AppDirTest::SetUp();
    // The test CA and the connect-to list go through the http test hooks. TearDown clears both, so
    // later tests start without them.
    http::test_set_extra_ca_file(testing::test_certificates().ca_file.string());
    connect({CDN1, CDN2, DISP});
    // Pauses never sleep here. Each one only records its kind, "probe" or "page", so tests can
    // count the pauses and check their order.
    pacing_.test_sleeper = [this](std::string_view kind, double) -> Task<void> {
      pauses_.emplace_back(kind);
      co_return;
    };
  }
  void TearDown() override {
    http::test_set_connect_to({});
    http::test_set_extra_ca_file("");
    AppDirTest::TearDown();
  }
  // Raw entries in extra go first, then each host gets the fake server's own entry. The whole list
  // is set at once, so a host left out of hosts is not routed to the fake server.
  void connect(const std::vector<std::string>& hosts, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> entries = extra;
    for (const auto& h : hosts) entries.push_back(tls_.connect_to_entry(h));
    http::test_set_connect_to(entries);
  }

  // Any method on that path answers 200 with a small JPEG body, so the candidate counts as found.
  void file_exists(const std::string& host, const std::string& path) {
    tls_.serve_on(host, path, FakeReply::bytes("media", "image/jpeg"));
  }

  // Each call gets a fresh client. The fixture's pacing sends every pause to the recorder, and
  // this User-Agent is the one the ordering test expects on the wire.
  std::string resolve(const std::string& url) {
    http::HttpClient client;
    return run_task(resolve_5chan_plane_url(client, pacing_, url, {{"User-Agent", "ResolveTest"}}));
  }

  // Counts the HEAD probes. gets counts every other logged request, which in these tests are the
  // GETs of display pages.
  int heads() const {
    int n = 0;
    for (const auto& r : tls_.requests()) n += r.method == "HEAD";
    return n;
  }
  int gets() const { return static_cast<int>(tls_.requests().size()) - heads(); }
  int pauses(const std::string& kind) const { return static_cast<int>(std::count(pauses_.begin(), pauses_.end(), kind)); }

  FakeServer tls_{FakeServer::Scheme::https};
  PacingContext pacing_;
  std::vector<std::string> pauses_;
};

TEST_F(FivechanResolveTest, UrlWithoutFileIdIsReturnedWithoutRequestOrPause) {
  EXPECT_EQ(resolve("https://i.example.com/photo.jpg"), "https://i.example.com/photo.jpg");
  EXPECT_EQ(tls_.total_requests(), 0);
  EXPECT_TRUE(pauses_.empty());
}

// Every candidate fails on CDN1, so all seven extensions are tried there, jpg first and mov
// seventh. CDN2 then answers its first candidate, and each HEAD costs one probe pause.
TEST_F(FivechanResolveTest, ProbesBothHostsInOrderForEveryExtension) {
  file_exists(CDN2, "/file/plane/abc.jpg");
  EXPECT_EQ(resolve("https://" + CDN1 + "/file/plane/abc.jpg"), "https://" + CDN2 + "/file/plane/abc.jpg");
  EXPECT_EQ(heads(), 8);  // seven on the first host, then the first on the second
  EXPECT_EQ(pauses("probe"), 8);
  auto seen = tls_.requests();
  EXPECT_EQ(seen[0].host, CDN1);
  EXPECT_EQ(seen[0].target, "/file/plane/abc.jpg");
  EXPECT_EQ(seen[6].target, "/file/plane/abc.mov");
  EXPECT_EQ(seen[7].host, CDN2);
  EXPECT_EQ(seen[0].header("User-Agent"), "ResolveTest");
}

// Candidates run jpg, jpeg, png, so the png is found on the third HEAD and replaces the jpg named
// in the URL.
TEST_F(FivechanResolveTest, PlaneUrlWithTheWrongExtensionFindsTheRealOne) {
  file_exists(CDN1, "/file/plane/abc.png");
  EXPECT_EQ(resolve("https://" + CDN1 + "/file/plane/abc.jpg"), "https://" + CDN1 + "/file/plane/abc.png");
  EXPECT_EQ(heads(), 3);
}

// Each of the three URL shapes comes down to the same id and is probed 7 extensions times 2 hosts,
// giving 14 HEADs. The display page for that id is served but never fetched.
TEST_F(FivechanResolveTest, UnresolvedPlaneOrThumbnailComesBackUnchangedWithoutTheDisplayPage) {
  tls_.serve_on(DISP, "/disp/gone", FakeReply::html("<video src='//cdn.5chan.jp/file/plane/gone.mp4'></video>"));
  for (const std::string& url : std::vector<std::string>{"https://" + CDN1 + "/file/plane/gone.jpg", "https://" + CDN2 + "/file/smartthumb/gone.jpg",
                                "https://" + CDN1 + "/file/moviesumb/smartthumb/gone.jpg"}) {
    tls_.clear_log();
    pauses_.clear();
    EXPECT_EQ(resolve(url), url);
    EXPECT_EQ(heads(), 14) << url;
    EXPECT_EQ(gets(), 0) << url;
    EXPECT_EQ(pauses("probe"), 14) << url;
    EXPECT_EQ(pauses("page"), 0) << url;
  }
}

// A display URL first probes its own id on both hosts (14 HEADs), then fetches the page once. That
// is why the single page pause comes last.
TEST_F(FivechanResolveTest, DisplayPageVideoSourceUnderPlaneIsUsedWithHttps) {
  tls_.serve_fixture(DISP, "/disp/zz9", "boards/fivechan/disp_video.html");
  EXPECT_EQ(resolve("https://" + DISP + "/disp/zz9"), "https://" + CDN2 + "/file/plane/zz9.mp4");
  EXPECT_EQ(heads(), 14);
  EXPECT_EQ(tls_.count("GET", "/disp/zz9", DISP), 1);
  EXPECT_EQ(pauses("page"), 1);
  EXPECT_EQ(pauses_.back(), "page");
}

TEST_F(FivechanResolveTest, DisplayPageImagesAreProbedByTheirOwnFileId) {
  tls_.serve_fixture(DISP, "/disp/page42", "boards/fivechan/disp_image.html");
  file_exists(CDN1, "/file/plane/img42.webp");
  // No file under the page's own id; the page's first video names another file that is
  // gone, its source is a video outside "/file/plane/" and is not used, and the entry
  // image leads to the file.
  EXPECT_EQ(resolve("https://" + DISP + "/disp/page42"), "https://" + CDN1 + "/file/plane/img42.webp");
  // mov on CDN2 is the last own-id candidate, so this shows all 14 were tried.
  EXPECT_EQ(tls_.count("HEAD", "/file/plane/page42.mov", CDN2), 1);
  EXPECT_EQ(tls_.count("HEAD", "/file/plane/gone1.jpg", CDN1), 1);
  EXPECT_EQ(tls_.count("HEAD", "/file/plane/gone2.jpg", CDN1), 0);
  EXPECT_EQ(tls_.count("HEAD", "/file/plane/icon.jpg", CDN1), 0);
}

TEST_F(FivechanResolveTest, MissingDisplayPageLeavesTheUrlUnchanged) {
  tls_.serve_on(DISP, "/disp/nothing", FakeReply::status_only(404));
  const std::string url = "https://" + DISP + "/disp/nothing";
  EXPECT_EQ(resolve(url), url);
  EXPECT_EQ(tls_.count("GET", "/disp/nothing", DISP), 1);
}

// The .jpg candidate is missing even though GET would succeed. The HEAD to /storage/m1 shows the
// redirect was followed, yet the answer is the .jpeg URL as built.
TEST_F(FivechanResolveTest, NotFoundMethodAndRedirectsAreJudgedByTheFinalStatus) {
  // 405 to HEAD counts as missing; a redirect to a live address counts as found, and the
  // candidate is returned as built.
  tls_.serve_method("HEAD", CDN1, "/file/plane/m1.jpg", FakeReply::status_only(405));
  tls_.serve_method("GET", CDN1, "/file/plane/m1.jpg", FakeReply::bytes("x", "image/jpeg"));
  tls_.serve_on(CDN1, "/file/plane/m1.jpeg", FakeReply::redirect("https://" + CDN2 + "/storage/m1"));
  file_exists(CDN2, "/storage/m1");
  EXPECT_EQ(resolve("https://" + DISP + "/disp/m1"), "https://" + CDN1 + "/file/plane/m1.jpeg");
  EXPECT_EQ(tls_.count("HEAD", "/storage/m1", CDN2), 1);
}

TEST_F(FivechanResolveTest, UnreachableHostCountsAsAMissingCandidate) {
  // CDN1 now points at a free port where nothing listens. Seven failed connects on CDN1 plus gif
  // as the fourth candidate on CDN2 gives 7 + 4; the smartthumb URL yields plane candidates.
  connect({CDN2, DISP}, {CDN1 + ":443:127.0.0.1:" + std::to_string(testing::free_port())});
  file_exists(CDN2, "/file/plane/far.gif");
  EXPECT_EQ(resolve("https://" + CDN1 + "/file/smartthumb/far.jpg"), "https://" + CDN2 + "/file/plane/far.gif");
  EXPECT_EQ(pauses("probe"), 7 + 4);
}

}  // namespace
}  // namespace hotami
