/*
 * Splits URLs into their written components and resolves relative references with Boost.URL, with
 * hand-written handling for text Boost rejects. split_url tries the strict RFC 3986 parser first
 * and otherwise the permissive generic split, refusing the result only for a malformed authority;
 * either way the parts then pass through split_params. resolve_url_reference retries a failed
 * resolution after percent-encoding the bytes a URI may not hold. It returns the reference as
 * written when that also fails or Boost throws.
 */
#include "app/url_parts.hpp"

#include <boost/url.hpp>

#include "app/text_util.hpp"

namespace hotami {
namespace {

bool is_scheme_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The generic split of RFC 3986 Appendix B, which accepts any text.
UrlParts split_generic(std::string_view url) {
  UrlParts parts;
  // A scheme is taken only when the first of these delimiters is a colon after at least one
  // character, so "a/b:c" has no scheme because "/" comes first.
  std::size_t colon = url.find_first_of(":/?#");
  if (colon != std::string_view::npos && colon > 0 && url[colon] == ':') {
    bool ok = true;
    // A scheme must start with a letter, so "1x:y" keeps its whole text, colon included, in the
    // path.
    for (std::size_t i = 0; i < colon && ok; ++i) ok = is_scheme_char(url[i], i == 0);
    if (ok) {
      parts.scheme = std::string(url.substr(0, colon));
      url.remove_prefix(colon + 1);
    }
  }
  if (url.substr(0, 2) == "//") {
    url.remove_prefix(2);
    std::size_t end = url.find_first_of("/?#");
    parts.netloc = std::string(url.substr(0, end));
    parts.has_authority = true;
    // With no later delimiter the whole rest was authority, leaving an empty path.
    url.remove_prefix(end == std::string_view::npos ? url.size() : end);
  }
  // The fragment is cut before the query, so a "?" inside it, as in "a#b?c", stays in the fragment
  // "b?c".
  std::size_t hash = url.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = std::string(url.substr(hash + 1));
    url = url.substr(0, hash);
  }
  std::size_t question = url.find('?');
  if (question != std::string_view::npos) {
    parts.query = std::string(url.substr(question + 1));
    url = url.substr(0, question);
  }
  parts.path = std::string(url);
  return parts;
}

UrlParts split_with_boost(const boost::urls::url_view& u) {
  UrlParts parts;
  if (u.has_scheme()) parts.scheme = std::string(u.scheme());
  parts.has_authority = u.has_authority();
  if (parts.has_authority) parts.netloc = std::string(u.encoded_authority());
  parts.path = std::string(u.encoded_path());
  if (u.has_query()) parts.query = std::string(u.encoded_query());
  if (u.has_fragment()) parts.fragment = std::string(u.encoded_fragment());
  return parts;
}

// Parameters start at the first ";" of the last path segment.
void split_params(UrlParts& parts) {
  std::size_t last_slash = parts.path.rfind('/');
  // Searching from the last "/" leaves ";" in earlier segments in the path: "/a;x/b;y" gives path
  // "/a;x/b" and params "y".
  std::size_t semi = parts.path.find(';', last_slash == std::string::npos ? 0 : last_slash);
  if (semi == std::string::npos) return;
  parts.params = parts.path.substr(semi + 1);
  parts.path.resize(semi);
}

bool authority_is_malformed(std::string_view netloc) {
  bool open = netloc.find('[') != std::string_view::npos;
  bool close = netloc.find(']') != std::string_view::npos;
  if (open != close) return true;
  for (char c : netloc) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return true;
  }
  return false;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Percent-encodes the bytes a URI may not hold as they stand (non-ASCII, spaces,
// controls, stray "%"), so links copied from pages can still be resolved.
std::string encode_unsafe(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    // A "%" counts as already encoded only with two hex digits after it; "%zz", or "%4" at the end
    // of the text, becomes "%25" followed by the rest.
    bool stray_percent = b == '%' && !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]));
    if (b <= 0x20 || b >= 0x7F || std::string_view("\"<>\\^`{|}").find(static_cast<char>(b)) != std::string_view::npos ||
        stray_percent) {
      out.push_back('%');
      // Each such byte becomes three characters, e.g. a space (0x20) gives "%20" and the byte 0xE3
      // gives "%E3".
      out.push_back(HEX[b >> 4]);
      out.push_back(HEX[b & 0xF]);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

std::optional<std::string> resolve_with_boost(std::string_view base, std::string_view ref) {
  auto b = boost::urls::parse_uri(base);
  // The base must parse as an absolute URI with a scheme; a relative base fails here and the
  // caller falls back to ref.
  if (!b) return std::nullopt;
  auto r = boost::urls::parse_uri_reference(ref);
  if (!r) return std::nullopt;
  boost::urls::url dest;
  if (!boost::urls::resolve(*b, *r, dest)) return std::nullopt;
  return std::string(dest.buffer());
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view url) {
  UrlParts parts;
  if (auto parsed = boost::urls::parse_uri_reference(url)) {
    parts = split_with_boost(*parsed);
  } else {
    parts = split_generic(url);
    // Only the fallback split checks the authority; text that Boost accepts is taken as it parsed.
    if (authority_is_malformed(parts.netloc)) return std::nullopt;
  }
  split_params(parts);
  return parts;
}

std::string url_netloc(std::string_view url) {
  auto parts = split_url(url);
  return parts ? to_lower_ascii(parts->netloc) : std::string();
}

std::string url_path(std::string_view url) {
  auto parts = split_url(url);
  return parts ? parts->path : std::string();
}

std::string resolve_url_reference(std::string_view base, std::string_view ref) {
  try {
    if (auto joined = resolve_with_boost(base, ref)) return *joined;
    // The second attempt encodes both texts, so a link with spaces or non-ASCII characters can
    // still resolve, with those bytes percent-encoded in the result.
    if (auto joined = resolve_with_boost(encode_unsafe(base), encode_unsafe(ref))) return *joined;
  } catch (const std::exception&) {
    // Boost.URL reports size limits by throwing; such a link is kept as written.
  }
  return std::string(ref);
}

}  // namespace hotami
