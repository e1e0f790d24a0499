// Signed-cookie sessions: what verifies, what reads as an empty session, and the
// Set-Cookie answers.
#include "platform/cookie_session.hpp"

#include <gtest/gtest.h>

namespace hotami::http {
namespace {

using namespace std::chrono;

// Lets a test move time by hand. fn returns a clock that reads now through this, so each later
// load sees changes to now, and the FakeClock must outlive any CookieSession given that clock.
struct FakeClock {
  system_clock::time_point now = system_clock::time_point(seconds(1'700'000'000));
  CookieSession::Clock fn() {
    return [this] { return now; };
  }
};

// Places the session cookie among other cookies, so load must pick it out by name.
std::string header_for(const std::string& value) { return "theme=dark; session=" + value + "; other=1"; }

TEST(CookieSession, RoundTripsDataAndSetsTheCookieAttributes) {
  FakeClock clock;
  CookieSession sessions("key-1", clock.fn());
  nlohmann::json data = {{"session_user", "管理者"}};
  auto set_cookie = sessions.set_cookie_header(data, false);
  ASSERT_TRUE(set_cookie.has_value());
  EXPECT_TRUE(set_cookie->starts_with("session="));
  // Max-Age 604800 seconds is seven days; no secure attribute is set.
  for (const char* attribute : {"; path=/", "; Max-Age=604800", "; httponly", "; samesite=lax"})
    EXPECT_NE(set_cookie->find(attribute), std::string::npos) << attribute;
  EXPECT_EQ(set_cookie->find("secure"), std::string::npos);

  // Offset 8 is the length of session=, so this takes the cookie value up to the first attribute
  // separator.
  auto value = set_cookie->substr(8, set_cookie->find(';') - 8);
  EXPECT_EQ(sessions.load(header_for(value)), data);
  EXPECT_TRUE(sessions.has_valid_cookie(header_for(value)));
}

TEST(CookieSession, EmptySessionExpiresTheCookieOnlyWhenOneCameIn) {
  CookieSession sessions("key-1");
  // An empty session with no incoming cookie needs no header. With one, the answer expires the
  // cookie at once, by both a past expires date and Max-Age=0.
  EXPECT_EQ(sessions.set_cookie_header(nlohmann::json::object(), false), std::nullopt);
  auto expired = sessions.set_cookie_header(nlohmann::json::object(), true);
  ASSERT_TRUE(expired.has_value());
  EXPECT_NE(expired->find("expires=Thu, 01 Jan 1970 00:00:00 GMT"), std::string::npos);
  EXPECT_NE(expired->find("Max-Age=0"), std::string::npos);
}

TEST(CookieSession, BrokenForeignOrOldCookiesReadAsEmpty) {
  FakeClock clock;
  CookieSession sessions("key-1", clock.fn());
  CookieSession foreign("key-2", clock.fn());
  const nlohmann::json data = {{"session_user", "admin"}};
  const auto good = sessions.sign(data);
  const auto dot = good.find('.');
  std::string tampered_data = good;
  // Each tampering flips one character to a value that always differs from the original.
  tampered_data[0] = tampered_data[0] == 'e' ? 'f' : 'e';
  std::string tampered_sig = good;
  tampered_sig.back() = tampered_sig.back() == 'A' ? 'B' : 'A';
  // The same signature over data naming another user.
  auto forged = CookieSession("key-1", clock.fn()).sign({{"session_user", "root"}});
  // Joins another user's data part to good's signature. Since the signature covers the data, the
  // pair must not verify.
  std::string swapped = forged.substr(0, forged.find('.')) + good.substr(dot);

  // Every variant must read as an empty object and fail has_valid_cookie. The untouched cookie
  // still loading afterwards shows the failures come from the changes, not from the key or clock.
  const std::pair<std::string, std::string> cases[] = {
      {"tampered data", tampered_data},
      {"tampered signature", tampered_sig},
      {"data of another cookie", swapped},
      {"truncated", good.substr(0, good.size() - 5)},
      {"signature only", good.substr(good.rfind('.') + 1)},
      {"no dots", "abcdef"},
      {"empty", ""},
      {"foreign key", foreign.sign(data)},
      {"not base64", "!!!." + good.substr(dot + 1)},
      {"unsigned json", "{\"session_user\":\"admin\"}"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sessions.load(header_for(value)), nlohmann::json::object());
    EXPECT_FALSE(sessions.has_valid_cookie(header_for(value)));
  }
  EXPECT_EQ(sessions.load(header_for(good)), data);
}

TEST(CookieSession, LastsSevenDaysFromSigning) {
  FakeClock clock;
  CookieSession sessions("key-1", clock.fn());
  const nlohmann::json data = {{"session_user", "admin"}};
  const auto value = sessions.sign(data);

  // Still valid exactly 604800 seconds after signing and stale one second later, so the age limit
  // is inclusive.
  clock.now += seconds(604800);
  EXPECT_EQ(sessions.load(header_for(value)), data);
  clock.now += seconds(1);
  EXPECT_EQ(sessions.load(header_for(value)), nlohmann::json::object());
  // A cookie from the future (clock set back) does not verify either.
  clock.now -= days(30);
  EXPECT_EQ(sessions.load(header_for(value)), nlohmann::json::object());
}

TEST(CookieSession, SignedDataThatIsNotAnObjectReadsAsEmpty) {
  CookieSession sessions("key-1");
  // Only a JSON object counts as session data; a signed array or string loads as empty.
  EXPECT_EQ(sessions.load("session=" + sessions.sign(nlohmann::json::array({1, 2}))), nlohmann::json::object());
  EXPECT_EQ(sessions.load("session=" + sessions.sign("text")), nlohmann::json::object());
}

TEST(CookieHeader, FindsTheNamedCookie) {
  // Names must match whole, so mysession and session2 are not session. Surrounding quotes are
  // stripped, and a bare name with no = gives nullopt.
  EXPECT_EQ(cookie_value("a=1; session=xyz; b=2", "session"), "xyz");
  EXPECT_EQ(cookie_value("session=\"q\"", "session"), "q");
  EXPECT_EQ(cookie_value("mysession=1; session2=3", "session"), std::nullopt);
  EXPECT_EQ(cookie_value("", "session"), std::nullopt);
  EXPECT_EQ(cookie_value(";;session", "session"), std::nullopt);
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  // Any length difference, a trailing space included, counts as unequal; two empty texts are
  // equal.
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_FALSE(constant_time_equal("secret", "Secret"));
  EXPECT_FALSE(constant_time_equal("secret", "secret "));
  EXPECT_FALSE(constant_time_equal("", "x"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

}  // namespace
}  // namespace hotami::http
