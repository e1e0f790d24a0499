// Cookie headers are outside input: any value reads as some session or none, never a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/cookie_session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const hotami::http::CookieSession sessions("fuzz-key");
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto session = sessions.load(input);
  if (!session.is_object()) __builtin_trap();
  sessions.load(std::string("session=") + std::string(input));
  return 0;
}
