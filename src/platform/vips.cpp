#include "platform/vips.hpp"

#include <mutex>
#include <stdexcept>

// After a C library header, which tells whether this is glibc.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <vips/vips.h>

namespace hotami {
namespace {

// Decoded images are megabytes each. glibc raises its mmap threshold after the first such
// buffer is freed, so later ones come from the heap, whose freed holes stay resident for the
// life of the process. A fixed threshold keeps large buffers in their own mappings, given back
// to the system as soon as they are freed.
void keep_image_buffers_out_of_the_heap() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024);
#endif
}

}  // namespace

void ensure_vips_started() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    keep_image_buffers_out_of_the_heap();
    ok = VIPS_INIT("hotami") == 0;
    if (ok) {
      // Media come one at a time from the crawler; a small cache keeps memory flat.
      vips_cache_set_max(16);
      vips_cache_set_max_mem(32 * 1024 * 1024);
    }
  });
  if (!ok) throw std::runtime_error("libvips could not start");
}

void release_freed_image_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace hotami
