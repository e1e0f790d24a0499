// The Range header is sent by whatever client reaches the server.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "app/delivery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t medium_size = 0;
  std::memcpy(&medium_size, data, sizeof medium_size);
  medium_size %= (1ull << 40);
  const std::string_view header(reinterpret_cast<const char*>(data + 8), size - 8);
  const auto range = hotami::parse_range_header(header, medium_size);
  // Every accepted range lies inside the medium.
  if (range && (range->first > range->last || range->last >= medium_size)) __builtin_trap();
  return 0;
}
