// One crawl pass over a local thread of many media with every pause at zero: wall time and
// peak memory. Usage: bench_crawl_pass <work dir> <thread url> <connect-to entries>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/config.hpp"
#include "app/crawler/service.hpp"
#include "app/db.hpp"
#include "app/paths.hpp"
#include "platform/event_loop.hpp"
#include "platform/http_client.hpp"

int main(int argc, char** argv) {
  using namespace hotami;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <work dir> <thread url> <connect-to>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path work = argv[1];
  // The work directory is wiped so each pass starts with no database or media from before.
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  test_set_base_dir(work);
  {
    std::FILE* f = std::fopen((work / "config.yaml").c_str(), "w");
    std::fputs(
        "crawler:\n  image_delay_min: 0\n  image_delay_max: 0\n  thread_delay_min: 0\n  thread_delay_max: 0\n"
        "  page_delay_min: 0\n  page_delay_max: 0\n  probe_delay_min: 0\n  probe_delay_max: 0\n",
        f);
    // The file must be closed before test_reload_config reads it.
    std::fclose(f);
  }
  test_reload_config();
  // The third argument is passed as the only connect-to entry of the HTTP client.
  http::test_set_connect_to({argv[3]});
  init_db();
  auto db = SessionLocal();
  Thread t;
  t.url = argv[2];
  db->add(t);
  // The single thread is committed before the crawl so check_all_threads finds it.
  db->commit();

  const auto start = std::chrono::steady_clock::now();
  CrawlResult result;
  auto& loop = event_loop();
  // The lambda captures result by reference; it is filled when the crawl completes, and loop.run()
  // returns once no work remains.
  asio::co_spawn(
      loop, [&]() -> Task<void> { result = co_await CrawlerService(*db).check_all_threads(); }, asio::detached);
  loop.run();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto saved = db->scalar_int("SELECT COUNT(*) FROM images WHERE save_status = 'SAVED'");
  std::printf("crawl_pass seconds=%.3f media=%lld saved=%lld peak_rss_mb=%.1f\n", seconds,
              static_cast<long long>(result.new_images), static_cast<long long>(saved), usage.ru_maxrss / 1024.0);
  // Exits 0 only when the saved rows match the count of new media the crawl reported.
  return saved == result.new_images ? 0 : 1;
}
