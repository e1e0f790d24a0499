#pragma once
// Typed request parameters. Each helper throws ValidationError (answered 422 with
// {"detail": [{"loc": [...], "msg": ..., "type": ...}]}) when a value does not parse or
// breaks its bounds, so a handler that reads its parameters first changes nothing on 422.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/http_types.hpp"

namespace hotami::http {

struct ValidationError : std::runtime_error {
  // `errors` is the list of error objects of the 422 body.
  explicit ValidationError(nlohmann::json errors);
  nlohmann::json errors;
};

// Where a parameter comes from; the first element of an error's "loc".
enum class ParamSource { PATH, QUERY, FORM };

struct IntBounds {
  std::optional<std::int64_t> ge;  // minimum allowed
  std::optional<std::int64_t> le;  // maximum allowed
};

// How an empty value ("?thread_id=") counts for an optional parameter.
enum class EmptyValue { INVALID, ABSENT };

// A whole number path parameter ("{thread_id}").
std::int64_t path_int(const Request& request, std::string_view name);

// Query parameters. Absent gives the default.
std::int64_t query_int(const Request& request, std::string_view name, std::int64_t default_value, IntBounds bounds = {});
std::optional<std::int64_t> query_optional_int(const Request& request, std::string_view name, IntBounds bounds = {},
                                               EmptyValue empty = EmptyValue::INVALID);
std::string query_text(const Request& request, std::string_view name, std::string default_value = "");
// The usual spellings: 1/0, true/false, yes/no, on/off, t/f, y/n (any letter case).
bool query_bool(const Request& request, std::string_view name, bool default_value = false);

// Form fields. A required field that is absent or empty is refused.
std::string form_required(const Request& request, std::string_view name);
std::string form_text(const Request& request, std::string_view name, std::string default_value = "");
std::int64_t form_int(const Request& request, std::string_view name, IntBounds bounds = {});
std::int64_t form_int(const Request& request, std::string_view name, std::int64_t default_value, IntBounds bounds);
double form_double(const Request& request, std::string_view name);

// Parsing rules shared by the helpers (nullopt when the text is not of the type).
std::optional<std::int64_t> parse_whole_number(std::string_view text);
std::optional<double> parse_number(std::string_view text);
std::optional<bool> parse_bool(std::string_view text);

// One error object ("loc", "msg", "type", "input") for a hand-written check.
nlohmann::json validation_error_entry(ParamSource source, std::string_view name, std::string msg, std::string type,
                                      const nlohmann::json& input = nullptr);

}  // namespace hotami::http
