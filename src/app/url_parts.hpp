#pragma once
// Splitting URLs into their parts and resolving relative references, tolerant of the
// malformed links that real board pages carry.
#include <optional>
#include <string>
#include <string_view>

namespace hotami {

// The components of a URL as written (no decoding, no case change), split by the
// generic syntax: scheme ":" "//" authority path "?" query "#" fragment.
struct UrlParts {
  std::string scheme;     // "" when the URL has none
  std::string netloc;     // the authority (user info, host, port) as written; "" when absent
  std::string path;       // without the ";" parameters of the last segment, query or fragment
  std::string params;     // what followed ";" in the last path segment
  std::string query;      // without "?"
  std::string fragment;   // without "#"
  bool has_authority = false;
};

// nullopt when the URL cannot be parsed: its authority holds an unbalanced "[" or "]",
// or a character no host may carry (white space, control characters). Any other text,
// relative references and non-ASCII characters included, splits.
std::optional<UrlParts> split_url(std::string_view url);

// The network location lower-cased (ASCII letters only); "" when absent or unparsable.
std::string url_netloc(std::string_view url);
// The path as written; "" when unparsable.
std::string url_path(std::string_view url);

// Resolves ref against base by the standard rules for relative references (RFC 3986 5.2).
// Returns ref unchanged when base has no scheme or either text cannot be resolved.
std::string resolve_url_reference(std::string_view base, std::string_view ref);

}  // namespace hotami
