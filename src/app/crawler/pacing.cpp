/*
 * Produces human-like random pauses between requests, by kind: image, thread, page or probe. Each
 * kind takes its range from two configuration keys, or from built-in fallbacks when a key is
 * absent, and draws uniformly from it with one shared engine. Fast mode skips every pause, and a
 * test sleeper can replace the real sleep.
 */
#include "app/crawler/pacing.hpp"

#include <random>
#include <string>
#include <utility>

#include "app/config.hpp"
#include "app/logging.hpp"

namespace hotami {
namespace {

struct PauseRange {
  std::string_view kind;
  std::string_view lower_key;
  std::string_view upper_key;
  double lower_fallback;
  double upper_fallback;
};

constexpr PauseRange RANGES[] = {
    {"image", "crawler.image_delay_min", "crawler.image_delay_max", 2.0, 5.0},
    {"thread", "crawler.thread_delay_min", "crawler.thread_delay_max", 5.0, 10.0},
    {"page", "crawler.page_delay_min", "crawler.page_delay_max", 1.5, 4.0},
    {"probe", "crawler.probe_delay_min", "crawler.probe_delay_max", 0.8, 2.0},
};

// Any unknown kind falls back to the image range.
const PauseRange& range_of(std::string_view kind) {
  for (const auto& r : RANGES) {
    if (r.kind == kind) return r;
  }
  return RANGES[0];
}

double bound(std::string_view key, double fallback) {
  // config_find gives nullptr for an absent key or an absent crawler section.
  return config_find(key) ? config_double(key) : fallback;
}

// One engine serves all kinds; it is seeded once from random_device on first use.
std::mt19937_64& random_engine() {
  static std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

}  // namespace

namespace detail {

double _delay_seconds(std::string_view kind) {
  const PauseRange& r = range_of(kind);
  double lower = bound(r.lower_key, r.lower_fallback);
  double upper = bound(r.upper_key, r.upper_fallback);
  // Reversed bounds are swapped, so min 4 and max 2 draw from [2, 4). Equal bounds return that
  // value without drawing.
  if (upper < lower) std::swap(lower, upper);
  if (lower == upper) return lower;
  return std::uniform_real_distribution<double>(lower, upper)(random_engine());
}

}  // namespace detail

bool is_fast_mode(const PacingContext& pacing) { return pacing.fast_mode; }

// Because the kind is taken from range_of, an unknown kind is logged and passed to the sleeper as
// "image".
Task<void> human_pause(PacingContext& pacing, std::string_view kind_in) {
  if (pacing.fast_mode) co_return;
  std::string kind(range_of(kind_in).kind);  // copied: the caller's text may not outlive a suspension
  double seconds = detail::_delay_seconds(kind);
  static auto log = get_logger("app.crawler.pacing");
  log->debug("Human pause ({}): {:.1f}s", kind, seconds);
  if (pacing.test_sleeper) {
    co_await pacing.test_sleeper(kind, seconds);
  } else {
    co_await sleep_for(std::chrono::duration<double>(seconds));
  }
}

}  // namespace hotami
