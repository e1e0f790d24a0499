#pragma once
// libvips start-up, done once per process before any image work.

namespace hotami {

// Safe to call from any thread, any number of times. Throws std::runtime_error when
// libvips cannot start.
void ensure_vips_started();

// Gives the pages of freed image buffers back to the system. Decoding leaves free holes in
// the heaps of libvips' worker threads that would otherwise stay resident between media.
void release_freed_image_memory();

}  // namespace hotami
