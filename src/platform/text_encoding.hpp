#pragma once
// Decoding of fetched bytes into UTF-8 text.
#include <string>
#include <string_view>

namespace hotami {

// The charset parameter of a Content-Type value, lower-cased and unquoted; "" when absent.
std::string charset_of_content_type(std::string_view content_type);

// Decodes bytes in `charset` to UTF-8; every byte sequence that does not decode becomes
// U+FFFD. An empty or unknown charset decodes as UTF-8. Never throws on bad input.
std::string decode_to_utf8(std::string_view bytes, std::string_view charset);

// Shift_JIS as the boards write it (the CP932 superset, so vendor characters survive).
std::string decode_shift_jis(std::string_view bytes);

}  // namespace hotami
