/*
 * Reads typed values out of a Request's path, query and form parameters. Each helper looks the
 * value up, applies the shared parsers and any bounds, and on failure throws a ValidationError.
 * That error holds one object from validation_error_entry, whose loc pairs the source name with
 * the parameter name. Absent query values fall back to the caller's default without a bounds
 * check.
 */
#include "platform/params.hpp"

#include <cctype>
#include <charconv>
#include <cmath>

namespace hotami::http {
namespace {

// A form field is reported under "body" in loc. The return after the switch covers values outside
// the enum.
std::string_view source_name(ParamSource source) {
  switch (source) {
    case ParamSource::PATH: return "path";
    case ParamSource::QUERY: return "query";
    case ParamSource::FORM: return "body";
  }
  return "query";
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// ctx is added only when given, so a missing or unparsable value yields just loc, msg, type and
// input.
[[noreturn]] void fail(ParamSource source, std::string_view name, std::string msg, std::string type,
                       const nlohmann::json& input = nullptr, nlohmann::json ctx = nullptr) {
  auto entry = validation_error_entry(source, name, std::move(msg), std::move(type), input);
  if (!ctx.is_null()) entry["ctx"] = std::move(ctx);
  throw ValidationError(nlohmann::json::array({std::move(entry)}));
}

// Unparsable text is reported with the raw text as input. A bounds failure reports the parsed
// number with the bound in ctx: "?limit=0" with ge=1 gives input 0 and ctx {"ge": 1}.
std::int64_t checked_int(ParamSource source, std::string_view name, const std::string& text, IntBounds bounds) {
  auto value = parse_whole_number(text);
  if (!value) fail(source, name, "Input should be a valid integer, unable to parse string as an integer", "int_parsing", text);
  if (bounds.ge && *value < *bounds.ge)
    fail(source, name, "Input should be greater than or equal to " + std::to_string(*bounds.ge), "greater_than_equal", *value,
         {{"ge", *bounds.ge}});
  if (bounds.le && *value > *bounds.le)
    fail(source, name, "Input should be less than or equal to " + std::to_string(*bounds.le), "less_than_equal", *value,
         {{"le", *bounds.le}});
  return *value;
}

[[noreturn]] void fail_missing(ParamSource source, std::string_view name) {
  fail(source, name, "Field required", "missing");
}

}  // namespace

ValidationError::ValidationError(nlohmann::json e) : std::runtime_error("request validation failed"), errors(std::move(e)) {}

nlohmann::json validation_error_entry(ParamSource source, std::string_view name, std::string msg, std::string type,
                                      const nlohmann::json& input) {
  return {{"loc", nlohmann::json::array({source_name(source), name})},
          {"msg", std::move(msg)},
          {"type", std::move(type)},
          {"input", input}};
}

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  text = trim(text);
  // from_chars accepts a leading "-" but not "+". One "+" is therefore removed here, and a second
  // one, as in "++5", is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole trimmed text must be consumed and the value must fit: " 42 " gives 42, while "4.0",
  // "12abc" and a number beyond int64 give nullopt.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_number(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "inf" and "nan" parse but are refused by the finiteness test.
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<bool> parse_bool(std::string_view text) {
  std::string lower;
  for (char c : trim(text)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* yes : {"1", "true", "yes", "on", "t", "y"})
    if (lower == yes) return true;
  for (const char* no : {"0", "false", "no", "off", "f", "n"})
    if (lower == no) return false;
  // Empty or whitespace-only text matches neither list.
  return std::nullopt;
}

std::int64_t path_int(const Request& request, std::string_view name) {
  auto value = request.path_param(name);
  if (!value) fail_missing(ParamSource::PATH, name);
  // Path integers have no bounds; a missing one is reported as "Field required" under "path".
  return checked_int(ParamSource::PATH, name, *value, {});
}

std::int64_t query_int(const Request& request, std::string_view name, std::int64_t default_value, IntBounds bounds) {
  auto value = request.query_param(name);
  // The default is returned as given, without the bounds check. A present but empty value reaches
  // checked_int and fails as int_parsing.
  if (!value) return default_value;
  return checked_int(ParamSource::QUERY, name, *value, bounds);
}

std::optional<std::int64_t> query_optional_int(const Request& request, std::string_view name, IntBounds bounds,
                                               EmptyValue empty) {
  auto value = request.query_param(name);
  if (!value) return std::nullopt;
  // Whitespace-only text counts as empty because of the trim. With INVALID, an empty value fails
  // as int_parsing.
  if (empty == EmptyValue::ABSENT && trim(*value).empty()) return std::nullopt;
  return checked_int(ParamSource::QUERY, name, *value, bounds);
}

std::string query_text(const Request& request, std::string_view name, std::string default_value) {
  auto value = request.query_param(name);
  // An empty value is returned as empty text; only an absent one gives the default.
  return value ? *value : std::move(default_value);
}

bool query_bool(const Request& request, std::string_view name, bool default_value) {
  auto value = request.query_param(name);
  if (!value) return default_value;
  auto parsed = parse_bool(*value);
  // An empty value is not absent, so "?flag=" fails here rather than giving the default.
  if (!parsed) fail(ParamSource::QUERY, name, "Input should be a valid boolean, unable to interpret input", "bool_parsing", *value);
  return *parsed;
}

std::string form_required(const Request& request, std::string_view name) {
  auto value = request.form_param(name);
  // Empty text counts as missing, and the error then carries no input.
  if (!value || value->empty()) fail_missing(ParamSource::FORM, name);
  return *value;
}

std::string form_text(const Request& request, std::string_view name, std::string default_value) {
  auto value = request.form_param(name);
  return value ? *value : std::move(default_value);
}

std::int64_t form_int(const Request& request, std::string_view name, IntBounds bounds) {
  return checked_int(ParamSource::FORM, name, form_required(request, name), bounds);
}

std::int64_t form_int(const Request& request, std::string_view name, std::int64_t default_value, IntBounds bounds) {
  auto value = request.form_param(name);
  // Browsers send an untouched optional field as empty text.
  if (!value || value->empty()) return default_value;
  return checked_int(ParamSource::FORM, name, *value, bounds);
}

double form_double(const Request& request, std::string_view name) {
  auto text = form_required(request, name);
  auto value = parse_number(text);
  // The untrimmed text goes into the error input, as checked_int does for integers.
  if (!value) fail(ParamSource::FORM, name, "Input should be a valid number, unable to parse string as a number", "float_parsing", text);
  return *value;
}

}  // namespace hotami::http
