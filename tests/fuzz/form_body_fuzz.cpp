// Form bodies are outside input: any bytes under any content type must parse without fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/router.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto split = input.find('\n');
  auto content_type = input.substr(0, split);
  auto body = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);
  hotami::http::parse_form_body(content_type, body);
  hotami::http::parse_form_body("multipart/form-data; boundary=b", input);
  hotami::http::parse_form_body("application/x-www-form-urlencoded", input);
  return 0;
}
