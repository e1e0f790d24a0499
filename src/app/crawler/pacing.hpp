#pragma once
// Random pauses between the crawler's requests, so its traffic reads like a person's.
// The fast-mode flag belongs to one task: each task owns a PacingContext and hands it to
// the fetcher and downloader it uses, so concurrent tasks never see each other's flag.
#include <functional>
#include <string_view>

#include "platform/event_loop.hpp"

namespace hotami {

struct PacingContext {
  bool fast_mode = false;
  // Replaces the real wait when set: it is given the kind and the drawn length instead.
  std::function<Task<void>(std::string_view kind, double seconds)> test_sleeper;
};

// Waits a random time for the kind ("image", "thread", "page" or "probe"; any other text
// counts as "image"), suspending only the calling task. Returns at once in fast mode.
// Throws ConfigError when a configured bound is not a number.
Task<void> human_pause(PacingContext& pacing, std::string_view kind = "image");

bool is_fast_mode(const PacingContext& pacing);

// Sets the flag for the scope's lifetime and restores the previous value on every exit.
class [[nodiscard]] FastModeScope {
 public:
  FastModeScope(PacingContext& pacing, bool enabled) : pacing_(pacing), previous_(pacing.fast_mode) {
    pacing_.fast_mode = enabled;
  }
  ~FastModeScope() { pacing_.fast_mode = previous_; }
  FastModeScope(const FastModeScope&) = delete;
  FastModeScope& operator=(const FastModeScope&) = delete;

 private:
  PacingContext& pacing_;
  bool previous_;
};

inline FastModeScope fast_mode_scope(PacingContext& pacing, bool enabled) { return FastModeScope(pacing, enabled); }

namespace detail {
// One pause length for a kind, from the crawler section of the live configuration.
double _delay_seconds(std::string_view kind);
}  // namespace detail

}  // namespace hotami
