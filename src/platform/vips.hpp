#pragma once
// libvips start-up, done once per process before any image work.

namespace hotami {

// Safe to call from any thread, any number of times. Throws std::runtime_error when
// libvips cannot start.
void ensure_vips_started();

}  // namespace hotami
