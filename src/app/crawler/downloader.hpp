#pragma once
// Turns one ImageRecord into a stored medium, or into a FAILED record with its reason.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/crawler/pacing.hpp"
#include "app/models.hpp"
#include "platform/event_loop.hpp"
#include "platform/http_types.hpp"

namespace hotami {

namespace http {
class HttpClient;
}

enum class DownloadMode { CRAWL, DIRECT };

class ImageDownloader {
 public:
  // Copies the time-out, User-Agent and size limit from the configuration now.
  explicit ImageDownloader(PacingContext& pacing);

  // User-Agent, plus the peta2 Referer for peta2 image URLs.
  http::Params headers(std::optional<std::string_view> url = std::nullopt) const;
  Task<std::string> resolve_download_url(http::HttpClient& client, const std::string& url);
  // Changes the record's fields only; never adds it to a session and never commits.
  // Ordinary failures end as a FAILED record, never as an exception.
  Task<void> download_and_save(ImageRecord& record, DownloadMode mode = DownloadMode::CRAWL);

  double timeout() const { return timeout_; }
  const std::string& user_agent() const { return user_agent_; }
  std::int64_t max_size() const { return max_size_; }

 private:
  Task<void> download_inner(ImageRecord& record, DownloadMode mode);

  PacingContext& pacing_;
  double timeout_;
  std::string user_agent_;
  std::int64_t max_size_;
};

}  // namespace hotami
