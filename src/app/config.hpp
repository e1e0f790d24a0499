#pragma once
// The process-wide settings mapping, loaded once from config.yaml over the defaults.
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hotami {

using Json = nlohmann::json;

struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The defaults, with a secret key drawn for this process.
const Json& default_config();

// Merges override into base in place (mappings recursively, everything else replaced).
Json& deep_merge(Json& base, const Json& override_value);

// Reads CONFIG_PATH (when present) over the defaults. Throws ConfigError naming the
// file on bad UTF-8, bad YAML, tags or a top level that is not a mapping.
Json load_config();

// Writes cfg to CONFIG_PATH as block-style YAML with sorted keys. Throws ConfigError.
void save_config(const Json& cfg);

// The live mapping; loaded on first use. REQUIRES: loading succeeds (else throws).
Json& config();

// Value at a dotted path such as "crawler.request_timeout"; throws ConfigError when a
// section on the way is not a mapping or the key is absent.
const Json& config_at(std::string_view dotted_path);

// Value at a dotted path, or nullptr when a key on the way is absent or not a mapping.
const Json* config_find(std::string_view dotted_path);

// Typed lookups with the conversions a hand-edited file may need ("3" for 3 is refused).
long long config_int(std::string_view dotted_path);
double config_double(std::string_view dotted_path);
std::string config_string(std::string_view dotted_path);
bool config_bool(std::string_view dotted_path);

// Tests reload the mapping after pointing the process at another directory.
void test_reload_config();

// YAML text <-> plain values (mappings, lists, text, numbers, booleans, null).
Json parse_yaml_document(const std::string& text, const std::string& source_name);
std::string dump_yaml(const Json& value);

}  // namespace hotami
