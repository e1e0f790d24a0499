// Login, logout, the session cookie and the job status endpoints over real HTTP.
#include <gtest/gtest.h>

#include "app/clock.hpp"
#include "app/config.hpp"
#include "app/db.hpp"
#include "app/jobs.hpp"
#include "platform/cookie_session.hpp"
#include "web_client.hpp"

namespace hotami::testing {
namespace {

// Starts the server in SetUp, so each test talks to a running server on port_.
class AuthTest : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    start_server();
  }
};

// Max-Age=604800 is 7 days of 86400 seconds, the same span ForgedOrStaleCookiesAreNoLogin checks
// for expiry.
TEST_F(AuthTest, LoginSetsTheSessionCookieAndRedirectsHome) {
  WebClient client(port_);
  auto r = client.login();
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/");
  auto cookies = r.headers_named("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_TRUE(cookies[0].starts_with("session="));
  for (const char* attribute : {"; path=/", "; Max-Age=604800", "; httponly", "; samesite=lax"})
    EXPECT_NE(cookies[0].find(attribute), std::string::npos) << attribute;

  // Logged in: the login page sends the user home, and every answer renews the cookie.
  auto again = client.get("/login");
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(again.header("Location"), "/");
  EXPECT_EQ(again.headers_named("Set-Cookie").size(), 1u);
  EXPECT_EQ(client.get("/api/status").status, 200);
}

// Credentials must match exactly. A case change, a trailing or leading space or another user each
// re-renders the login page with the error, sets no cookie and leaves the client logged out.
TEST_F(AuthTest, WrongCredentialsShowTheLoginPageAgain) {
  const auto user = config_string("auth.username");
  const auto password = config_string("auth.password");
  std::string upper = password;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Only a password with a lowercase letter makes the uppercase case a different password.
  ASSERT_NE(upper, password);
  const http::Params cases[] = {
      {{"username", user}, {"password", upper}},
      {{"username", user}, {"password", password + " "}},
      {{"username", " " + user}, {"password", password}},
      {{"username", "someone"}, {"password", password}},
  };
  for (const auto& form : cases) {
    // A fresh client per case, so no cookie from an earlier case can log it in.
    WebClient client(port_);
    auto r = client.post_form("/login", form);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("ユーザー名またはパスワードが違います"), std::string::npos);
    EXPECT_TRUE(r.headers_named("Set-Cookie").empty());
    EXPECT_EQ(client.get("/api/status").status, 303);
  }
  WebClient client(port_);
  // An empty password is refused with 422, not with the login page.
  EXPECT_EQ(client.post_form("/login", {{"username", user}, {"password", ""}}).status, 422);
}

// Without a login, logout only redirects. With a login it sends a single cookie with Max-Age=0,
// after which the client's session_cookie is empty and the login page is served again.
TEST_F(AuthTest, LogoutEndsTheSessionWithOrWithoutALogin) {
  WebClient stranger(port_);
  auto anonymous = stranger.get("/logout");
  EXPECT_EQ(anonymous.status, 303);
  EXPECT_EQ(anonymous.header("Location"), "/login");
  EXPECT_TRUE(anonymous.headers_named("Set-Cookie").empty());

  WebClient client(port_);
  client.login();
  auto r = client.get("/logout");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/login");
  auto cookies = r.headers_named("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_NE(cookies[0].find("Max-Age=0"), std::string::npos);
  EXPECT_TRUE(client.session_cookie.empty());
  EXPECT_EQ(client.get("/api/status").status, 303);
  EXPECT_EQ(client.get("/login").status, 200);
}

// A JSON Accept header still gets the 303 to /login, for the GET and the POST alike.
TEST_F(AuthTest, ProtectedEndpointsRedirectToLoginEvenForJson) {
  start_job("スレッドをチェック中...");
  WebClient client(port_);
  for (auto [method, target] : {std::pair{"GET", "/api/status"}, std::pair{"POST", "/api/job/clear"}}) {
    auto r = client.request(method, target, {{"Accept", "application/json"}}, "");
    EXPECT_EQ(r.status, 303) << target;
    EXPECT_EQ(r.header("Location"), "/login");
  }
  EXPECT_TRUE(get_status().busy);  // the redirect leaves the board alone
}

TEST_F(AuthTest, ForgedOrStaleCookiesAreNoLogin) {
  WebClient client(port_);
  client.login();
  const auto good = client.session_cookie;
  ASSERT_FALSE(good.empty());

  // A cookie signed with a different key, alongside a cookie with one character changed, one cut
  // in half and plain text; each must be refused.
  http::CookieSession foreign("not-the-key");
  std::string tampered = good;
  // Index 2 is set to 'A', or to 'B' if it already was 'A', so the cookie always differs from
  // good.
  tampered[2] = tampered[2] == 'A' ? 'B' : 'A';
  for (const auto& cookie : {tampered, good.substr(0, good.size() / 2), foreign.sign({{"session_user", "admin"}}),
                             std::string("garbage")}) {
    WebClient other(port_);
    other.session_cookie = cookie;
    EXPECT_EQ(other.get("/api/status").status, 303) << cookie;
  }

  // Seven days after the last answer the cookie has expired.
  const auto start = now_utc();
  test_set_clock([start] { return start + std::chrono::days(7) + std::chrono::seconds(2); });
  WebClient late(port_);
  late.session_cookie = good;
  EXPECT_EQ(late.get("/api/status").status, 303);
  // Moving the clock back to 6 days accepts the same cookie again, so the refusal above came only
  // from its age at that clock time.
  test_set_clock([start] { return start + std::chrono::days(6); });
  EXPECT_EQ(late.get("/api/status").status, 200);
}

// pending_downloads counts records whose save_status is PENDING, here 2 of 4, even though every
// one is DELETED.
TEST_F(AuthTest, StatusAnswersTheBoardAndThePendingCount) {
  {
    auto db = SessionLocal();
    Thread t;
    t.url = "http://example.invalid/t";
    db->add(t);
    db->commit();
    for (auto state : {SaveStatus::PENDING, SaveStatus::PENDING, SaveStatus::SAVED, SaveStatus::FAILED}) {
      ImageRecord r;
      r.thread_id = t.id;
      r.image_url = "http://example.invalid/" + std::string(name_of(state)) + std::to_string(r.discovered_at.time_since_epoch().count());
      r.save_status = state;
      r.status = ImageStatus::DELETED;  // any curation status counts
      db->add(r);
      db->commit();
    }
  }
  WebClient client(port_);
  client.login();
  auto r = client.get("/api/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // With no job run, both times are null and both messages are empty.
  EXPECT_EQ(r.json(), (nlohmann::json{{"busy", false},
                                      {"message", ""},
                                      {"started_at", nullptr},
                                      {"last_message", ""},
                                      {"last_finished_at", nullptr},
                                      {"pending_downloads", 2}}));

  // Starting a job makes busy true, with its message and a started_at string.
  start_job("ZIPアーカイブ中...");
  auto busy = client.get("/api/status").json();
  EXPECT_EQ(busy["busy"], true);
  EXPECT_EQ(busy["message"], "ZIPアーカイブ中...");
  EXPECT_TRUE(busy["started_at"].is_string());
}

// Clearing answers ok whether or not a job runs; afterwards the status is idle, with the clear's
// own last message and a finish time.
TEST_F(AuthTest, JobClearEndsTheShownJob) {
  WebClient client(port_);
  client.login();
  for (bool running : {false, true}) {
    if (running) start_job("スレッドをチェック中...");
    auto r = client.request("POST", "/api/job/clear", {}, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), (nlohmann::json{{"ok", true}}));
    auto status = client.get("/api/status").json();
    EXPECT_EQ(status["busy"], false);
    EXPECT_EQ(status["message"], "");
    EXPECT_EQ(status["last_message"], "ユーザーが処理表示を閉じました");
    EXPECT_TRUE(status["last_finished_at"].is_string());
  }
}

// A page answered without a login carries no navigation; logged in, even the 404 page has every
// nav link, the job-clear route and the script.
TEST_F(AuthTest, PagesShowTheNavigationOnlyWhenLoggedIn) {
  WebClient client(port_);
  auto anonymous = client.get("/nothing");
  EXPECT_EQ(anonymous.body.find("/settings"), std::string::npos);
  client.login();
  auto page = client.get("/nothing");
  EXPECT_EQ(page.status, 404);
  for (const char* link : {"\"/\"", "\"/threads\"", "\"/boards\"", "\"/album\"", "\"/bookmarks\"", "\"/settings\"",
                           "\"/logout\"", "\"/api/job/clear\"", "/static/app.js"})
    EXPECT_NE(page.body.find(link), std::string::npos) << link;
}

}  // namespace
}  // namespace hotami::testing
