/*
 * Exercises HttpClient against a local fake server. get_one builds a fresh client per request and
 * uses run_task to drive the coroutine to its end. failure_of_get turns a thrown ClientError into
 * its ClientFailure kind and can also capture the message; when nothing is thrown it records a
 * test failure. The fixture clears the connect-to list and the extra CA file before and after
 * every test, so only the HTTPS test routes a site host to a fake server and trusts the test CA.
 */
#include "platform/http_client.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "app/site_hosts.hpp"
#include "fake_server.hpp"
#include "run_task.hpp"
#include "test_env.hpp"

namespace hotami {
namespace {

using http::ClientError;
using http::ClientFailure;
using http::FetchOptions;
using http::FetchResult;
using http::HttpClient;
using testing::FakeReply;
using testing::FakeServer;
using testing::run_task;

// The only header the tests that check outgoing headers pass in.
const http::Params UA = {{"User-Agent", "TestAgent/1.0"}};

// A new client for each call, so no connection or cookie carries over from one call to the next.
FetchResult get_one(const std::string& url, FetchOptions options = {}, http::ClientOptions client_options = {}) {
  HttpClient client(client_options);
  return run_task(client.get(url, std::move(options)));
}

// Returns other after ADD_FAILURE when the GET succeeds. This keeps a missing error a visible
// failure without throwing out of the test.
ClientFailure failure_of_get(const std::string& url, http::ClientOptions client_options = {}, std::string* message = nullptr) {
  try {
    get_one(url, {}, client_options);
  } catch (const ClientError& e) {
    if (message) *message = e.what();
    return e.failure;
  }
  ADD_FAILURE() << "no error for " << url;
  return ClientFailure::other;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Resetting in SetUp as well as TearDown means hook settings left by any earlier test cannot
  // leak in.
  void SetUp() override {
    http::test_set_connect_to({});
    http::test_set_extra_ca_file("");
  }
  void TearDown() override {
    http::test_set_connect_to({});
    http::test_set_extra_ca_file("");
  }
  FakeServer server_;
};

TEST_F(HttpClientTest, GetReturnsStatusHeadersAndBodyAndSendsOnlyGivenHeaders) {
  FakeReply reply = FakeReply::bytes("hello", "text/plain; charset=utf-8", 200);
  reply.headers.emplace_back("X-Extra", "yes");
  server_.serve("/page?x=1", reply);
  // FetchOptions holds the headers and an optional body limit. The empty Referer, Cookie and
  // Accept-Encoding show that nothing beyond the given headers is added.
  FetchResult r = get_one(server_.url("/page?x=1"), {UA, std::nullopt});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.body, "hello");
  // Sent as "X-Extra" and read as "x-extra", so header lookup ignores case.
  EXPECT_EQ(r.header("x-extra"), "yes");
  EXPECT_EQ(r.content_type(), "text/plain; charset=utf-8");
  EXPECT_EQ(r.final_url, server_.url("/page?x=1"));
  ASSERT_EQ(server_.requests().size(), 1u);
  const auto seen = server_.requests()[0];
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.header("User-Agent"), "TestAgent/1.0");
  EXPECT_EQ(seen.header("Referer"), "");
  EXPECT_EQ(seen.header("Cookie"), "");
  EXPECT_EQ(seen.header("Accept-Encoding"), "");
}

TEST_F(HttpClientTest, HeadSendsHeadAndReturnsNoBody) {
  server_.serve("/file.jpg", FakeReply::bytes(std::string(1000, 'x'), "image/jpeg"));
  HttpClient client;
  FetchResult r = run_task(client.head(server_.url("/file.jpg"), {UA, std::nullopt}));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  // HEAD still reports the length the body would have had, even though no body is read.
  EXPECT_EQ(r.header("Content-Length"), "1000");
  EXPECT_EQ(server_.count("HEAD", "/file.jpg"), 1);
  EXPECT_EQ(server_.count("GET", "/file.jpg"), 0);
}

// A 404 is an ordinary result until raise_for_status, which throws StatusError carrying the status
// and the URL.
TEST_F(HttpClientTest, ErrorStatusesAreResultsUntilRaised) {
  server_.serve("/gone", FakeReply::status_only(404));
  FetchResult r = get_one(server_.url("/gone"));
  EXPECT_EQ(r.status, 404);
  EXPECT_FALSE(r.ok());
  try {
    r.raise_for_status();
    FAIL() << "404 raised nothing";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.status, 404);
    EXPECT_NE(std::string(e.what()).find(server_.url("/gone")), std::string::npos) << e.what();
  }
}

// Starting at /r2, the hops r2→r3 … r21→/end make 20 redirects, which is allowed. Starting at /r1
// makes 21, which fails. 301 and 302 alternate.
TEST_F(HttpClientTest, RedirectsAreFollowedUpToTwentyHops) {
  // /r0 -> /r1 -> ... -> /r21 -> /end
  for (int i = 0; i <= 21; ++i) {
    std::string next = i == 21 ? "/end" : "/r" + std::to_string(i + 1);
    server_.serve("/r" + std::to_string(i), FakeReply::redirect(next, i % 2 ? 301 : 302));
  }
  server_.serve("/end", FakeReply::html("done"));
  FetchResult r = get_one(server_.url("/r2"));  // exactly 20 redirects
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  // url keeps the requested address, while final_url is where the redirects ended.
  EXPECT_EQ(r.url, server_.url("/r2"));
  EXPECT_EQ(r.final_url, server_.url("/end"));

  std::string message;
  EXPECT_EQ(failure_of_get(server_.url("/r1"), {}, &message), ClientFailure::too_many_redirects);  // 21
  EXPECT_NE(message.find(server_.url("/r1")), std::string::npos) << message;
}

TEST_F(HttpClientTest, RefusedConnectionNamesTheUrl) {
  // A free port has no listener, so the connect is refused.
  std::string url = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/thread";
  std::string message;
  EXPECT_EQ(failure_of_get(url, {}, &message), ClientFailure::connect);
  EXPECT_NE(message.find(url), std::string::npos) << message;
}

// With a 0.3 s time-out, the silent reply (1.5 s delay) must fail well before it would arrive.
TEST_F(HttpClientTest, TimeOutAppliesToEachWaitNotToTheWholeRequest) {
  http::ClientOptions quick;
  quick.timeout = std::chrono::duration<double>(0.3);

  FakeReply silent = FakeReply::html("late");
  silent.delay = std::chrono::milliseconds(1500);
  server_.serve("/silent", silent);
  auto start = std::chrono::steady_clock::now();
  std::string message;
  EXPECT_EQ(failure_of_get(server_.url("/silent"), quick, &message), ClientFailure::timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
  EXPECT_NE(message.find(server_.url("/silent")), std::string::npos) << message;

  // A steady trickle that takes longer than the time-out in all is not cut off.
  FakeReply trickle = FakeReply::html(std::string(8, 'a'));
  // 8 one-byte chunks 80 ms apart take about 640 ms in all, but no single gap reaches 300 ms.
  trickle.chunk_size = 1;
  trickle.chunk_delay = std::chrono::milliseconds(80);
  server_.serve("/trickle", trickle);
  FetchResult r = get_one(server_.url("/trickle"), {}, quick);
  EXPECT_EQ(r.body, "aaaaaaaa");

  // A stall in the middle of the body is a time-out too.
  FakeReply stall = FakeReply::html(std::string(4, 'b'));
  // Two 2-byte chunks with a 700 ms gap between them, longer than the time-out.
  stall.chunk_size = 2;
  stall.chunk_delay = std::chrono::milliseconds(700);
  server_.serve("/stall", stall);
  EXPECT_EQ(failure_of_get(server_.url("/stall"), quick), ClientFailure::timeout);
}

// 1 MiB arrives in 16 chunks of 64 KiB, 60 ms apart. The 100 KiB limit is crossed in the second
// chunk, so the call must return in under 600 ms with the body cut to exactly the limit, while
// status and headers are kept.
TEST_F(HttpClientTest, BodyLimitStopsTheTransferAsSoonAsItIsExceeded) {
  const std::size_t limit = 100 * 1024;
  FakeReply big = FakeReply::bytes(std::string(1024 * 1024, 'z'), "image/png");
  big.chunk_size = 64 * 1024;
  big.chunk_delay = std::chrono::milliseconds(60);  // 16 pieces: about a second in all
  server_.serve("/big.png", big);
  auto start = std::chrono::steady_clock::now();
  FetchResult r = get_one(server_.url("/big.png"), {{}, limit});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
  EXPECT_TRUE(r.body_limit_exceeded);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type(), "image/png");
  EXPECT_EQ(r.body.size(), limit);

  // A body exactly at the limit is not counted as exceeding it.
  server_.serve("/exact.png", FakeReply::bytes(std::string(limit, 'e'), "image/png"));
  FetchResult exact = get_one(server_.url("/exact.png"), {{}, limit});
  EXPECT_FALSE(exact.body_limit_exceeded);
  EXPECT_EQ(exact.body.size(), limit);
}

TEST_F(HttpClientTest, LargeBodiesArriveWhole) {
  std::string body;
  // A repeating 26-letter pattern, so reordered or dropped pieces change the content and not just
  // the length.
  for (int i = 0; i < 6 * 1024 * 1024; ++i) body.push_back(static_cast<char>('a' + i % 26));
  server_.serve("/large.mp4", FakeReply::bytes(body, "video/mp4"));
  FetchResult r = get_one(server_.url("/large.mp4"));
  EXPECT_EQ(r.body.size(), body.size());
  // EXPECT_TRUE rather than EXPECT_EQ keeps a failure from printing both 6 MiB strings.
  EXPECT_TRUE(r.body == body);
}

TEST_F(HttpClientTest, ConnectionCutMidBodyIsAProtocolError) {
  FakeReply cut = FakeReply::html("partial");
  // The server sends less than it declared and closes, which the client reports as protocol, not
  // as a short body.
  cut.cut_short = true;
  server_.serve("/cut", cut);
  EXPECT_EQ(failure_of_get(server_.url("/cut")), ClientFailure::protocol);
}

TEST_F(HttpClientTest, TextIsDecodedByTheDeclaredCharset) {
  struct Case {
    std::string content_type;
    std::string body;
    std::string text;
  };
  // Shift_JIS and quoted euc-jp are decoded by name. With no charset, an undecodable byte becomes
  // the replacement character. An unknown charset name leaves plain text as it is.
  const std::vector<Case> cases = {
      {"text/html; charset=Shift_JIS", "\x82\xa0\x82\xa2", "あい"},
      {"text/html; charset=\"euc-jp\"", "\xa4\xa2", "あ"},
      {"text/html", "ok \xff end", "ok \xEF\xBF\xBD end"},
      {"text/html; charset=utf-8", "caf\xc3\xa9", "café"},
      {"text/html; charset=no-such-charset", "plain", "plain"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string path = "/t" + std::to_string(i);
    server_.serve(path, FakeReply::bytes(cases[i].body, cases[i].content_type));
    EXPECT_EQ(get_one(server_.url(path)).text(), cases[i].text) << cases[i].content_type;
  }
}

// One client reuses a single connection and sends back the cookie from Set-Cookie. A fresh client
// has neither, so it opens a second connection and sends no Cookie.
TEST_F(HttpClientTest, OneClientSharesConnectionsAndCookiesWhichEndWithIt) {
  FakeReply login = FakeReply::html("hi");
  login.headers.emplace_back("Set-Cookie", "sid=abc; Path=/");
  server_.serve("/first", login);
  server_.serve("/second", FakeReply::html("again"));
  {
    HttpClient client;
    run_task(client.get(server_.url("/first")));
    run_task(client.get(server_.url("/second")));
  }
  EXPECT_EQ(server_.connections_accepted(), 1);
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("Cookie"), "sid=abc");

  HttpClient fresh;
  run_task(fresh.get(server_.url("/second")));
  EXPECT_EQ(server_.requests().back().header("Cookie"), "");
  EXPECT_EQ(server_.connections_accepted(), 2);
}

// The slow request runs in a spawned coroutine while the fast one is awaited. "fast" ending first
// shows the slow wait does not block the executor.
TEST_F(HttpClientTest, WaitingRequestDoesNotHoldTheLoop) {
  FakeReply slow = FakeReply::html("slow");
  slow.delay = std::chrono::milliseconds(300);
  server_.serve("/slow", slow);
  server_.serve("/fast", FakeReply::html("fast"));
  std::vector<std::string> finished;
  run_task([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    bool slow_done = false;
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          HttpClient client;
          auto r = co_await client.get(server_.url("/slow"));
          finished.push_back(r.body);
        },
        [&](std::exception_ptr) { slow_done = true; });
    HttpClient client;
    auto r = co_await client.get(server_.url("/fast"));
    finished.push_back(r.body);
    while (!slow_done) co_await sleep_for(std::chrono::duration<double>(0.02));
  }());
  EXPECT_EQ(finished, (std::vector<std::string>{"fast", "slow"}));
}

TEST_F(HttpClientTest, SiteHostsReachTheFakeServerOverHttpsWithTheTestCa) {
  FakeServer tls(FakeServer::Scheme::https);
  std::string host(FIVECHAN_CDN_HOSTS[1]);
  tls.serve_on(host, "/file/plane/abc.png", FakeReply::bytes("PNG", "image/png"));
  http::test_set_connect_to({tls.connect_to_entry(host)});

  std::string url = "https://" + host + "/file/plane/abc.png";
  // Without the extra CA the site host's certificate is rejected. After setting the CA the same
  // URL succeeds, and the request reaches the fake server under the site host's name.
  EXPECT_EQ(failure_of_get(url), ClientFailure::tls) << "the test CA must not be trusted by default";

  http::test_set_extra_ca_file(testing::test_certificates().ca_file.string());
  FetchResult r = get_one(url);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "PNG");
  EXPECT_EQ(tls.requests().back().host, host);
}

}  // namespace
}  // namespace hotami
