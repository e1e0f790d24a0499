// Media references come from the database, which outside tools may have edited.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/media_ref.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ref = hotami::parse_media_ref(text);
  if (ref) {
    // Encoding what was parsed gives the text back.
    if (ref->encode() != text) __builtin_trap();
    if (ref->is_archive() != hotami::is_archive_ref(text)) __builtin_trap();
  } else if (!text.empty() && !hotami::is_archive_ref(text)) {
    __builtin_trap();
  }
  return 0;
}
