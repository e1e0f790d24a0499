/*
 * Builds the live configuration: built-in defaults, with a generated secret key, deep-merged with
 * config.yaml when it exists, then storage.base_dir made absolute. The YAML is read into JSON
 * following YAML 1.1 plain-scalar rules, so "yes" becomes true and "0x10" becomes 16, and
 * dump_yaml quotes whatever would not read back as the same type. The merged value is loaded once
 * under a mutex on the first config() call and served from then on. The config_* getters walk a
 * dotted path through nested mappings and convert the value they reach.
 */
#include "app/config.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>

#include <openssl/rand.h>
#include <yaml-cpp/yaml.h>

#include "app/paths.hpp"
#include "app/text_util.hpp"
#include "build_settings.hpp"

namespace hotami {
namespace {

std::string random_secret_key() {
  // Draws 32 random bytes and writes them as 64 lowercase hex characters; a failure of OpenSSL
  // throws rather than falling back to a weaker key.
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw ConfigError("cannot draw a secret key: OpenSSL RAND_bytes failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

Json make_defaults() {
  Json d = Json::object();
  d["server"] = {{"host", "127.0.0.1"}, {"port", 8765}};
  // The defaults are cached, so this key is drawn once per cache; a secret_key in config.yaml
  // overrides it, and test_reload_config drops the cache so a new key is drawn.
  d["auth"] = {{"username", "admin"}, {"password", HOTAMI_DEFAULT_PASSWORD}, {"secret_key", random_secret_key()}};
  // The default base_dir follows paths().data_dir as it stands when the defaults are first built.
  d["storage"] = {{"base_dir", (paths().data_dir / "images").string()},
                  {"thumbnail_max_size", 400},
                  {"obfuscated_extension", ".icvault"}};
  d["crawler"] = {{"check_interval_min", 120},   {"check_interval_max", 300},
                  {"request_timeout", 180},      {"max_file_size_mb", 500},
                  {"user_agent", "ImageCrawler/1.0 (personal use)"},
                  {"image_delay_min", 2.0},      {"image_delay_max", 5.0},
                  {"thread_delay_min", 5.0},     {"thread_delay_max", 10.0},
                  {"page_delay_min", 1.5},       {"page_delay_max", 4.0},
                  {"probe_delay_min", 0.8},      {"probe_delay_max", 2.0}};
  d["retention"] = {{"unconfirmed_days", 30}, {"confirmed_days", 90}};
  d["ui"] = {{"mode", "webview"}};
  d["archive"] = {{"auto_enabled", true}, {"auto_days", 30}};
  // deep_merge only merges mappings, so a user's ng_domains list replaces this list as a whole.
  d["ng_domains"] = {"twitter.com", "x.com", "instagram.com", "youtube.com", "youtu.be", "drive.google.com", "dropbox.com"};
  return d;
}

// --- YAML -> plain values -------------------------------------------------

const std::regex& int_pattern() {
  // Decimal integers with underscores, hexadecimal with 0x, and octal with 0o or a leading zero;
  // "08" matches none of these and stays text.
  static const std::regex r("[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?0o?[0-7_]+");
  return r;
}
const std::regex& float_pattern() {
  static const std::regex r(
      "[-+]?([0-9][0-9_]*)?\\.[0-9_]*([eE][-+]?[0-9]+)?|[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  return r;
}

std::string without_underscores(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

// What a plain (unquoted, untagged) scalar means, as YAML 1.1 loaders read it.
Json resolve_plain_scalar(const std::string& s) {
  static const char* nulls[] = {"", "~", "null", "Null", "NULL"};
  for (auto* n : nulls)
    if (s == n) return nullptr;
  static const char* trues[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  static const char* falses[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
  for (auto* t : trues)
    if (s == t) return true;
  for (auto* f : falses)
    if (s == f) return false;
  if (std::regex_match(s, int_pattern())) {
    std::string digits = without_underscores(s);
    bool negative = false;
    std::size_t pos = 0;
    // The sign is taken off before the base is chosen, so "-0x1F" reads as hex 31 and returns -31.
    if (digits[0] == '-' || digits[0] == '+') negative = digits[0] == '-', pos = 1;
    int base = 10;
    if (digits.compare(pos, 2, "0x") == 0) base = 16, pos += 2;
    else if (digits.compare(pos, 2, "0o") == 0) base = 8, pos += 2;
    else if (digits.size() > pos + 1 && digits[pos] == '0') base = 8, pos += 1;
    long long value = 0;
    auto [ptr, ec] = std::from_chars(digits.data() + pos, digits.data() + digits.size(), value, base);
    // A number that overflows long long makes from_chars fail, and the original text is kept as a
    // string.
    if (ec == std::errc() && ptr == digits.data() + digits.size()) return negative ? -value : value;
    return s;
  }
  if (std::regex_match(s, float_pattern())) {
    std::string t = without_underscores(s);
    if (t.find("nan") != std::string::npos || t.find("NaN") != std::string::npos || t.find("NAN") != std::string::npos)
      return std::nan("");
    if (t.find("inf") != std::string::npos || t.find("Inf") != std::string::npos || t.find("INF") != std::string::npos)
      return t[0] == '-' ? -INFINITY : INFINITY;
    try {
      return std::stod(t);
    } catch (...) {
      // Matches that stod cannot convert stay text: "." fits the float pattern but stays the
      // string ".", and "1e999" is out of range and stays a string.
      return s;
    }
  }
  return s;
}

Json to_json(const YAML::Node& node, const std::string& source) {
  const std::string& tag = node.Tag();
  static const std::string core = "tag:yaml.org,2002:";
  // Untagged scalars carry "?" when plain and "!" when quoted, so the "!" case below keeps a
  // quoted 'yes' as text.
  const bool plain_tag = tag.empty() || tag == "?" || tag == "!";
  // Only the core YAML tags are accepted; any other tag, and core tags outside the listed kinds,
  // throw.
  if (!plain_tag && tag.rfind(core, 0) != 0) throw ConfigError(source + ": unsupported YAML tag " + tag);
  const std::string kind = plain_tag ? "" : tag.substr(core.size());
  if (!kind.empty() && kind != "str" && kind != "int" && kind != "float" && kind != "bool" && kind != "null" &&
      kind != "map" && kind != "seq")
    throw ConfigError(source + ": unsupported YAML tag " + tag);
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar: {
      const std::string& s = node.Scalar();
      if (tag == "!" || kind == "str") return s;
      Json v = resolve_plain_scalar(s);
      if (kind == "int" && !v.is_number_integer()) throw ConfigError(source + ": not an integer: " + s);
      // An explicit float tag turns a whole number into a float: "!!float 3" gives 3.0.
      if (kind == "float" && v.is_number_integer()) v = v.get<double>();
      if (kind == "float" && !v.is_number_float()) throw ConfigError(source + ": not a number: " + s);
      if (kind == "bool" && !v.is_boolean()) throw ConfigError(source + ": not a boolean: " + s);
      return v;
    }
    case YAML::NodeType::Sequence: {
      Json arr = Json::array();
      for (const auto& item : node) arr.push_back(to_json(item, source));
      return arr;
    }
    case YAML::NodeType::Map: {
      Json obj = Json::object();
      for (const auto& kv : node) {
        Json key = to_json(kv.first, source);
        std::string key_text;
        if (key.is_string()) key_text = key.get<std::string>();
        else if (key.is_null()) key_text = "null";
        else key_text = key.dump();
        obj[key_text] = to_json(kv.second, source);
      }
      return obj;
    }
  }
  // Reached only for a node type the switch does not list.
  return nullptr;
}

// --- plain values -> YAML -------------------------------------------------

std::string float_text(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v < 0 ? "-.inf" : ".inf";
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, ptr);
  // to_chars writes the shortest text that reads back exactly; ".0" is added when it has neither
  // point nor exponent, so 3.0 gives "3.0" and not the integer "3".
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

void emit(YAML::Emitter& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [k, item] : v.items()) {  // std::map keeps keys sorted
        out << YAML::Key;
        // Keys that would read back as something other than text, such as "true", "123" or "", are
        // double-quoted so they reload as strings.
        if (!resolve_plain_scalar(k).is_string()) out << YAML::DoubleQuoted;
        out << k << YAML::Value;
        emit(out, item);
      }
      out << YAML::EndMap;
      break;
    case Json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& item : v) emit(out, item);
      out << YAML::EndSeq;
      break;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      Json back = resolve_plain_scalar(s);
      // A string is quoted when it would read back as another type or when trim would change it:
      // "yes" and " a" are quoted, "abc" is not.
      if (!back.is_string() || s != trim(s)) out << YAML::DoubleQuoted;
      out << s;
      break;
    }
    case Json::value_t::boolean:
      out << (v.get<bool>() ? "true" : "false");
      break;
    case Json::value_t::number_integer:
      out << std::to_string(v.get<long long>());
      break;
    case Json::value_t::number_unsigned:
      out << std::to_string(v.get<unsigned long long>());
      break;
    case Json::value_t::number_float:
      out << float_text(v.get<double>());
      break;
    // JSON null and any other remaining type are written as YAML null.
    default:
      out << YAML::Null;
      break;
  }
}

// The loaded configuration and the mutex that guards its first load and every reload.
struct LiveConfig {
  std::mutex mutex;
  std::optional<Json> value;
};

LiveConfig& live() {
  static LiveConfig c;
  return c;
}

std::optional<Json>& cached_defaults() {
  static std::optional<Json> d;
  return d;
}

// Splits on every dot: "a.b" gives ["a","b"], "a..b" gives ["a","","b"] and "" gives [""].
std::vector<std::string> split_path(std::string_view dotted) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = dotted.find('.', start);
    parts.emplace_back(dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

Json parse_yaml_document(const std::string& text, const std::string& source_name) {
  // UTF-8 is checked before parsing so the error names the source instead of coming from the YAML
  // parser.
  if (!is_valid_utf8(text)) throw ConfigError(source_name + ": not valid UTF-8");
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw ConfigError(source_name + ": invalid YAML: " + e.what());
  }
  return to_json(root, source_name);
}

std::string dump_yaml(const Json& value) {
  YAML::Emitter out;
  out.SetIndent(2);
  out.SetMapFormat(YAML::Block);
  out.SetSeqFormat(YAML::Block);
  emit(out, value);
  if (!out.good()) throw ConfigError(std::string("cannot write YAML: ") + out.GetLastError());
  // The emitter output has no final newline, so one is added.
  return std::string(out.c_str()) + "\n";
}

const Json& default_config() {
  auto& d = cached_defaults();
  if (!d) d = make_defaults();
  return *d;
}

Json& deep_merge(Json& base, const Json& override_value) {
  for (const auto& [key, value] : override_value.items()) {
    auto it = base.find(key);
    // Only where both sides are mappings does the merge go deeper; lists, scalars and null
    // replace. A user crawler.request_timeout of 60 thus keeps every other crawler default.
    if (it != base.end() && it->is_object() && value.is_object()) deep_merge(*it, value);
    else base[key] = value;
  }
  return base;
}

Json load_config() {
  Json cfg = default_config();
  const auto& path = paths().config_path;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError(path.string() + ": cannot be read");
    std::stringstream buf;
    buf << in.rdbuf();
    Json doc = parse_yaml_document(buf.str(), path.string());
    // A document that is null, false, 0, "" or an empty list or mapping counts as no overrides;
    // any other non-mapping is refused below.
    const bool empty = doc.is_null() || (doc.is_boolean() && !doc.get<bool>()) ||
                       (doc.is_number() && doc.get<double>() == 0) || (doc.is_string() && doc.get<std::string>().empty()) ||
                       ((doc.is_array() || doc.is_object()) && doc.empty());
    if (empty) doc = Json::object();
    if (!doc.is_object()) throw ConfigError(path.string() + ": the top level must be a mapping");
    deep_merge(cfg, doc);
  }
  const auto& storage = cfg["storage"];
  // Checked after the merge because the user's file can replace storage or base_dir with a value
  // of another type.
  if (!storage.is_object() || !storage.contains("base_dir") || !storage["base_dir"].is_string())
    throw ConfigError(path.string() + ": storage.base_dir must be a path in a storage mapping");
  std::filesystem::path base_dir = storage["base_dir"].get<std::string>();
  // A relative base_dir is made absolute against the current working directory, and
  // weakly_canonical resolves only the part of the path that exists.
  base_dir = std::filesystem::weakly_canonical(std::filesystem::absolute(base_dir), ec);
  cfg["storage"]["base_dir"] = base_dir.string();
  return cfg;
}

void save_config(const Json& cfg) {
  const auto& path = paths().config_path;
  const std::string text = dump_yaml(cfg);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw ConfigError(path.string() + ": cannot be written");
  out << text;
  out.flush();
  // The second check after flush catches write errors that the open did not show.
  if (!out) throw ConfigError(path.string() + ": cannot be written");
}

Json& config() {
  auto& c = live();
  std::lock_guard lock(c.mutex);
  // Loaded on the first call only; if load_config throws, no value is stored and the next call
  // tries again.
  if (!c.value) c.value = load_config();
  return *c.value;
}

void test_reload_config() {
  auto& c = live();
  std::lock_guard lock(c.mutex);
  cached_defaults().reset();
  // The defaults cache is dropped as well, so paths() changes take effect and a new secret key is
  // drawn.
  c.value = load_config();
}

const Json* config_find(std::string_view dotted_path) {
  const Json* node = &config();
  for (const auto& part : split_path(dotted_path)) {
    // Unlike config_at, a missing key or a non-mapping on the way gives nullptr instead of
    // throwing.
    if (!node->is_object()) return nullptr;
    auto it = node->find(part);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

const Json& config_at(std::string_view dotted_path) {
  const Json* node = &config();
  std::string walked;
  for (const auto& part : split_path(dotted_path)) {
    // The message names the deepest key reached: for "a.b.c" with a.b a number it reads "config:
    // a.b is not a mapping".
    if (!node->is_object()) throw ConfigError("config: " + (walked.empty() ? "top level" : walked) + " is not a mapping");
    auto it = node->find(part);
    if (it == node->end()) throw ConfigError("config: missing key " + std::string(dotted_path));
    node = &*it;
    walked += walked.empty() ? part : "." + part;
  }
  return *node;
}

long long config_int(std::string_view dotted_path) {
  const Json& v = config_at(dotted_path);
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  // Floats are truncated toward zero (2.9 gives 2) and strings go through stoll, which accepts
  // leading digits, so "12abc" gives 12.
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (...) {
    }
  }
  throw ConfigError("config: " + std::string(dotted_path) + " is not a whole number");
}

double config_double(std::string_view dotted_path) {
  const Json& v = config_at(dotted_path);
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    try {
      std::size_t used = 0;
      std::string s = trim(v.get<std::string>());
      double d = std::stod(s, &used);
      // Here the whole trimmed string must be a number: " 1.5 " gives 1.5, while "1.5x" throws.
      if (used == s.size()) return d;
    } catch (...) {
    }
  }
  throw ConfigError("config: " + std::string(dotted_path) + " is not a number");
}

std::string config_string(std::string_view dotted_path) {
  const Json& v = config_at(dotted_path);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  // Other values come back as JSON text: 8765 gives "8765" and a list gives its JSON array text.
  return v.dump();
}

bool config_bool(std::string_view dotted_path) {
  const Json& v = config_at(dotted_path);
  if (v.is_boolean()) return v.get<bool>();
  // Non-zero numbers are true, and any non-empty string is true, including "false".
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  // Mappings and lists count as true even when empty; only null is false here.
  return !v.is_null();
}

}  // namespace hotami
