#pragma once
// Records for the page tests, written to the test's real SQLite store.
#include <cstdint>
#include <optional>
#include <string>

#include "app/clock.hpp"
#include "app/models.hpp"

namespace hotami::testing {

struct ImageSpec {
  std::optional<std::string> content_type = "image/jpeg";
  ImageStatus status = ImageStatus::UNCONFIRMED;
  SaveStatus save = SaveStatus::SAVED;
  bool rare = false;
  std::optional<std::int64_t> size = 1000;
  std::optional<std::string> file_path = "/nonexistent/original.icvault";
  std::optional<std::string> thumb_path{};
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
std::int64_t seed_image(std::int64_t thread_id, const ImageSpec& spec = {});

ImageRecord load_image(std::int64_t id);
std::optional<Thread> load_thread(std::int64_t id);

}  // namespace hotami::testing
