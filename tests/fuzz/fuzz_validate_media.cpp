// Downloaded bytes are hostile: validation must never crash or throw, and must give a
// reason exactly when it refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/media.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte picks the announced type so both the image and the video road are taken.
  static constexpr std::string_view TYPES[] = {"", "image/png", "video/mp4", "text/html; charset=utf-8"};
  std::string_view type = size > 0 ? TYPES[data[0] % 4] : "";

  auto check = hotami::validate_media_data(bytes, type);
  if (check.ok == check.reason.has_value()) std::abort();
  auto image = hotami::validate_image_data(bytes);
  if (image.ok == image.reason.has_value()) std::abort();
  if (hotami::compute_hash(bytes).size() != 16) std::abort();
  (void)hotami::guess_extension(bytes, bytes);
  (void)hotami::is_video_data(bytes);
  return 0;
}
