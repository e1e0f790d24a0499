#pragma once
// Records for the page tests, written to the test's real SQLite store.
#include <cstdint>
#include <optional>
#include <string>

#include <filesystem>
#include <memory>
#include <vector>

#include "app/clock.hpp"
#include "app/models.hpp"
#include "web_client.hpp"

namespace hotami::testing {

struct ImageSpec {
  std::optional<std::string> content_type = "image/jpeg";
  ImageStatus status = ImageStatus::UNCONFIRMED;
  SaveStatus save = SaveStatus::SAVED;
  bool rare = false;
  std::optional<std::int64_t> size = 1000;
  std::optional<std::string> file_path = "/nonexistent/original.icvault";
  std::optional<std::string> thumb_path{};
  std::optional<std::string> file_hash = "0123456789abcdef";
  // Minutes after a fixed base time; later records are newer.
  int minute = 0;
  std::optional<DateTime> deleted_at{};
  std::int64_t res_no = 1;
  std::string image_url{};  // "http://img.example/<n>.jpg" when empty
};

// The base of ImageSpec::minute.
DateTime seed_time(int minute = 0);

std::int64_t seed_thread(const std::string& url, const std::string& board_type = "generic",
                         std::optional<std::string> title = std::nullopt);
std::int64_t seed_image(std::int64_t thread_id, const ImageSpec& options = {});

ImageRecord load_image(std::int64_t id);
std::optional<Thread> load_thread(std::int64_t id);

// Ids of the image cards of a page or fragment, in page order.
std::vector<std::int64_t> card_ids(const std::string& html);
// The value of `attribute` on the first element that has it ("" when none).
std::string attribute_value(const std::string& html, const std::string& attribute);

// Runs ffmpeg with `arguments` (a fixed test command line, output path last) and returns
// what it wrote; "" when it fails.
std::string make_with_ffmpeg(const std::string& arguments, const std::filesystem::path& output);
// A small real PNG picture made by ffmpeg.
std::string make_png();

// The real server on a loopback port with a logged-in client.
class PagesServerTest : public WebServerTest {
 protected:
  void SetUp() override;
  // YAML merged into config.yaml before the server starts.
  virtual std::string extra_config() const { return ""; }
  WebClient& client() { return *client_; }

  std::unique_ptr<WebClient> client_;
};

}  // namespace hotami::testing
