#include "platform/vips.hpp"

#include <mutex>
#include <stdexcept>

#include <vips/vips.h>

namespace hotami {

void ensure_vips_started() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    ok = VIPS_INIT("hotami") == 0;
    if (ok) {
      // Media come one at a time from the crawler; a small cache keeps memory flat.
      vips_cache_set_max(16);
      vips_cache_set_max_mem(32 * 1024 * 1024);
    }
  });
  if (!ok) throw std::runtime_error("libvips could not start");
}

}  // namespace hotami
