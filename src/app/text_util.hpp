#pragma once
// Small text helpers shared across the system.
#include <string>
#include <string_view>

namespace hotami {

bool is_valid_utf8(std::string_view text);

// Replaces every malformed UTF-8 sequence with U+FFFD.
std::string sanitize_utf8(std::string_view text);

std::string to_lower_ascii(std::string_view text);

bool starts_with_icase(std::string_view text, std::string_view prefix);
bool contains_icase(std::string_view text, std::string_view needle);

// First n Unicode code points of a UTF-8 text (never splits a sequence).
std::string utf8_prefix(std::string_view text, std::size_t max_code_points);

std::string trim(std::string_view text);

}  // namespace hotami
