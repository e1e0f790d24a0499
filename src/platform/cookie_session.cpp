/*
 * Signs and checks session cookies with HMAC-SHA256 from OpenSSL, using an unpadded base64url
 * coder written here. sign builds "data.time" and appends its signature. verify checks the
 * signature first, then checks the timestamp's age against SESSION_MAX_AGE using the injected
 * clock, and only then decodes and parses the JSON. load and has_valid_cookie find the cookie in a
 * Cookie header with cookie_value and pass it to verify. set_cookie_header chooses between a fresh
 * cookie, an expiring one and none.
 */
#include "platform/cookie_session.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cctype>
#include <charconv>

namespace hotami::http {
namespace {

constexpr char B64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64url_encode(std::string_view data) {
  std::string out;
  // This is an upper bound of four characters per started 3-byte group. No '=' padding is written,
  // so the output is often shorter.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += B64URL[(v >> 18) & 63];
    out += B64URL[(v >> 12) & 63];
    out += B64URL[(v >> 6) & 63];
    out += B64URL[v & 63];
  }
  // Trailing bytes without padding: one leftover byte gives two characters and two give three. For
  // example, "ab" encodes to three characters.
  if (i + 1 == data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += B64URL[(v >> 18) & 63];
    out += B64URL[(v >> 12) & 63];
  } else if (i + 2 == data.size()) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    out += B64URL[(v >> 18) & 63];
    out += B64URL[(v >> 12) & 63];
    out += B64URL[(v >> 6) & 63];
  }
  return out;
}

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // Each character carries 6 bits, so a length of 4n+1 cannot hold whole bytes and is rejected.
  // Lengths of 4n+2 and 4n+3 are the unpadded tails.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = b64_value(c);
    if (v < 0) return std::nullopt;
    // buffer gains 6 bits per character and yields a byte whenever 8 are ready; bits left over
    // after the last character are dropped.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string attributes() {
  return "; path=/; Max-Age=" + std::to_string(SESSION_MAX_AGE.count()) + "; httponly; samesite=lax";
}

}  // namespace

CookieSession::CookieSession(std::string secret_key, Clock now) : key_(std::move(secret_key)), now_(std::move(now)) {
  // An empty Clock falls back to the system clock, so now_ can always be called.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

std::string CookieSession::signature(std::string_view payload) const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(payload.data()),
       payload.size(), digest, &length);
  // A SHA-256 digest of 32 bytes encodes to 43 characters, none of them a dot.
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string CookieSession::sign(const nlohmann::json& data) const {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  // The seconds since the epoch follow the encoded JSON, and the signature covers both.
  std::string payload = base64url_encode(data.dump()) + "." + std::to_string(seconds);
  return payload + "." + signature(payload);
}

std::optional<nlohmann::json> CookieSession::verify(std::string_view value) const {
  // The split is at the last dot because the signature's alphabet has no dot, while the payload
  // itself contains one.
  auto last_dot = value.rfind('.');
  if (last_dot == std::string_view::npos) return std::nullopt;
  auto payload = value.substr(0, last_dot);
  // The signature is checked before anything inside the payload is parsed.
  if (!constant_time_equal(signature(payload), value.substr(last_dot + 1))) return std::nullopt;

  auto time_dot = payload.rfind('.');
  if (time_dot == std::string_view::npos) return std::nullopt;
  auto stamp = payload.substr(time_dot + 1);
  long long signed_at = 0;
  auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), signed_at);
  // The stamp must parse completely as a decimal integer; any trailing text rejects the cookie.
  if (ec != std::errc{} || end != stamp.data() + stamp.size()) return std::nullopt;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  auto age = now - signed_at;
  // A cookie stamped in the future or older than the maximum age fails. An age of exactly
  // SESSION_MAX_AGE seconds still passes.
  if (age < 0 || age > SESSION_MAX_AGE.count()) return std::nullopt;

  auto json_text = base64url_decode(payload.substr(0, time_dot));
  if (!json_text) return std::nullopt;
  auto data = nlohmann::json::parse(*json_text, nullptr, false);
  // The parse does not throw; only a JSON object is accepted, so a signed array or number reads as
  // no session.
  if (data.is_discarded() || !data.is_object()) return std::nullopt;
  return data;
}

nlohmann::json CookieSession::load(std::string_view cookie_header) const {
  auto value = cookie_value(cookie_header, SESSION_COOKIE_NAME);
  if (!value) return nlohmann::json::object();
  auto data = verify(*value);
  return data ? std::move(*data) : nlohmann::json::object();
}

bool CookieSession::has_valid_cookie(std::string_view cookie_header) const {
  auto value = cookie_value(cookie_header, SESSION_COOKIE_NAME);
  return value && verify(*value).has_value();
}

std::optional<std::string> CookieSession::set_cookie_header(const nlohmann::json& data, bool request_had_session) const {
  // A non-empty session is re-signed on every answer, which renews its timestamp and so restarts
  // the age window.
  if (data.is_object() && !data.empty()) return std::string(SESSION_COOKIE_NAME) + "=" + sign(data) + attributes();
  if (request_had_session)
    return std::string(SESSION_COOKIE_NAME) +
           "=null; path=/; expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; httponly; samesite=lax";
  return std::nullopt;
}

std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name) {
  std::size_t pos = 0;
  // Walks the ';'-separated pieces. The first piece whose trimmed name matches wins, so a repeated
  // name yields its first value.
  while (pos <= cookie_header.size()) {
    auto semi = cookie_header.find(';', pos);
    auto piece = trim(cookie_header.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && trim(piece.substr(0, eq)) == name) {
      auto value = trim(piece.substr(eq + 1));
      // One pair of surrounding double quotes is removed, e.g. "abc" in quotes becomes abc.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return std::nullopt;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Comparing digests keeps the time independent of where, or whether, the lengths differ.
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0 && a.size() == b.size();
}

}  // namespace hotami::http
