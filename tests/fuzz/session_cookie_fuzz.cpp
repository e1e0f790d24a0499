// Cookie headers are outside input: any value reads as some session or none, never a fault.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/cookie_session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The clock stands one minute after the seeds were signed, so signed inputs get past the
  // age check to the JSON inside.
  static const hotami::http::CookieSession sessions(
      "fuzz-key", [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000060)); });
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto session = sessions.load(input);
  if (!session.is_object()) __builtin_trap();
  sessions.load(std::string("session=") + std::string(input));
  return 0;
}
