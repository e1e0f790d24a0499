#pragma once
// One crawl pass over the enabled threads: fetch new posts, record every new medium once
// per thread, download it at once, and move each thread's progress forward.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/crawler/downloader.hpp"
#include "app/crawler/fetcher.hpp"
#include "app/crawler/pacing.hpp"
#include "app/models.hpp"
#include "platform/event_loop.hpp"

namespace hotami {

class Session;

struct CrawlResult {
  struct Error {
    std::int64_t thread_id;
    std::string error;
  };
  long long checked = 0;
  long long new_images = 0;
  std::vector<Error> errors;
  nlohmann::json to_json() const;
};

inline constexpr std::size_t POST_BODY_MAX_CHARS = 5000;

class CrawlerService {
 public:
  // Uses the caller's session (commits in it as it goes, never closes it). The fetcher
  // and downloader copy their settings now.
  explicit CrawlerService(Session& db);

  Task<CrawlResult> check_all_threads();
  // Checks one thread; failures propagate. Returns the number of records created.
  Task<long long> check_thread(const Thread& thread);
  // Whether the thread already has a record of this medium (any status, any save state).
  bool url_already_saved(std::int64_t thread_id, const std::string& img_url, const std::string& thread_url);

  static bool is_fast_legmemory(const Thread& thread);
  // Seconds until the next scheduled pass, drawn from the configured bounds now.
  static int get_check_interval();

  PacingContext& pacing() { return pacing_; }

 private:
  Task<long long> check_thread_inner(const Thread& thread);

  Session& db_;
  PacingContext pacing_;
  ThreadFetcher fetcher_;
  ImageDownloader downloader_;
};

}  // namespace hotami
