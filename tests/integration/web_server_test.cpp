// The server entry over real sockets: start-up files, error answers, file bodies,
// keep-alive and the transport's limits.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "app/config.hpp"
#include "app/db.hpp"
#include "app/jobs.hpp"
#include "app/paths.hpp"
#include "app/web/app.hpp"
#include "app/web/auth.hpp"
#include "platform/http_server.hpp"
#include "platform/params.hpp"
#include "platform/sqlite.hpp"
#include "server_entry.hpp"
#include "web_client.hpp"

#include <chrono>
#include <thread>

namespace hotami::testing {
namespace {

using http::Request;
using http::Response;

// Adds no setup, so start_server runs against a directory with no config.yaml, which the first
// test checks.
class ServerStartTest : public WebServerTest {};

// The first start must create config.yaml and the database, and the key written to disk must equal
// the non-empty key the process uses.
TEST_F(ServerStartTest, FirstStartWritesConfigDatabaseAndLog) {
  ASSERT_FALSE(std::filesystem::exists(paths().config_path));
  start_server();
  ASSERT_TRUE(std::filesystem::exists(paths().config_path));
  ASSERT_TRUE(std::filesystem::exists(paths().db_path));
  auto written = parse_yaml_document(read_file(paths().config_path), "config.yaml");
  EXPECT_EQ(written["auth"]["secret_key"], config_string("auth.secret_key"));
  EXPECT_FALSE(config_string("auth.secret_key").empty());

  WebClient client(port_);
  auto page = client.get("/login");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("name=\"username\""), std::string::npos);
  EXPECT_NE(page.body.find("name=\"password\""), std::string::npos);

  // The access line is written once the answer has gone out, so it may trail the answer.
  auto log = log_text();
  // Polls up to 100 times at 20 ms, about 2 s in all, for the access line before the log checks.
  for (int i = 0; i < 100 && log.find(" - \"GET /login HTTP/1.1\" 200") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = log_text();
  }
  EXPECT_NE(log.find("[INFO] app.main: デフォルト config.yaml を作成しました"), std::string::npos) << log;
  // The start line names the configured address, not the one the server was given.
  EXPECT_NE(log.find("サーバー起動: http://127.0.0.1:8765"), std::string::npos) << log;
  EXPECT_NE(log.find("127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.find(" - \"GET /login HTTP/1.1\" 200"), std::string::npos) << log;
}

// A session issued before a stop must still work after a restart in which the secret key is read
// back unchanged from config.yaml.
TEST_F(ServerStartTest, LoginSurvivesARestartWithTheWrittenKey) {
  start_server();
  WebClient client(port_);
  ASSERT_EQ(client.login().status, 303);
  ASSERT_EQ(client.get("/api/status").status, 200);
  const auto key = config_string("auth.secret_key");
  stop_server();

  test_reload_config();  // a new process reads config.yaml
  EXPECT_EQ(config_string("auth.secret_key"), key);
  start_server();
  WebClient again(port_);
  // Only the cookie value carries over to a client with no history.
  again.session_cookie = client.session_cookie;
  EXPECT_EQ(again.get("/api/status").status, 200);
  // An existing config.yaml must not be recreated from the example on the second start.
  EXPECT_EQ(log_text().find("config.yaml を config.yaml.example"), std::string::npos);
}

// The example file is copied byte for byte, yet the running values stay the defaults: a generated
// key rather than example-key, port 8765, and the configured password rather than from-example.
TEST_F(ServerStartTest, ExampleConfigIsCopiedButTheFirstRunKeepsTheDefaults) {
  const std::string example = "server:\n  port: 9999\nauth:\n  secret_key: example-key\n  password: from-example\n";
  write_file(paths().base_dir / "config.yaml.example", example);
  start_server();
  EXPECT_EQ(read_file(paths().config_path), example);
  EXPECT_NE(log_text().find("config.yaml を config.yaml.example から作成しました"), std::string::npos);
  EXPECT_NE(config_string("auth.secret_key"), "example-key");
  EXPECT_EQ(config_int("server.port"), 8765);
  WebClient client(port_);
  // A rejected login answers 200 with the form again, while the configured credentials get the 303
  // redirect.
  EXPECT_EQ(client.post_form("/login", {{"username", "admin"}, {"password", "from-example"}}).status, 200);
  EXPECT_EQ(client.login().status, 303);
}

// A second run_server on a port the first still holds must throw rather than block; join returns
// only because of that exception.
TEST_F(ServerStartTest, AnAddressInUseFailsTheStart) {
  start_server();
  const int taken = port_;
  std::exception_ptr error;
  std::thread second([&] {
    try {
      run_server("127.0.0.1", taken);
    } catch (...) {
      error = std::current_exception();
    }
  });
  second.join();
  EXPECT_TRUE(error != nullptr);
}

// Routes that fail in each way the error answers distinguish.
class ErrorAnswerTest : public WebServerTest {
 protected:
  // Registrations are reset and the test routes added before the server starts. TearDown resets
  // them again after the server stops, so later tests see none of these routes.
  void SetUp() override {
    WebServerTest::SetUp();
    web::test_reset_registrations();
    web::add_route_registrar([this](http::Router& router) {
      // The unreachable co_return makes each lambda a coroutine, so the throw happens inside the
      // Task rather than when the handler is called.
      router.get("/boom", [](Request&) -> Task<Response> {
        throw std::runtime_error("kaputt");
        co_return Response{};
      });
      router.get("/api/boom", [](Request&) -> Task<Response> {
        throw std::runtime_error("kaputt");
        co_return Response{};
      });
      // Carries a JSON detail: JSON clients get the object back, while HTML pages show a generic
      // text, as the cases below expect.
      router.get("/teapot", [](Request&) -> Task<Response> {
        throw http::HttpError(418, nlohmann::json{{"why", "short and stout"}});
        co_return Response{};
      });
      router.get("/missing-image", [](Request&) -> Task<Response> {
        throw http::HttpError(404, "画像が見つかりません");
        co_return Response{};
      });
      // The counter is raised only after the commit returns, so it stays 0 while another
      // connection holds the write lock.
      router.post("/api/write", [this](Request&) -> Task<Response> {
        auto db = SessionLocal();
        Thread t;
        t.url = "http://example.invalid/thread";
        db->add(t);
        db->commit();
        ++writes_;
        co_return Response::json({{"ok", true}});
      });
      // query_int throws for a limit outside 1..200 or a non-number before start_job or the
      // counter is reached. A valid limit does start a job.
      router.get("/api/items", [this](Request& r) -> Task<Response> {
        auto limit = http::query_int(r, "limit", 100, {1, 200});
        start_job("should not start");
        ++writes_;
        co_return Response::json({{"limit", limit}});
      });
    });
    start_server();
  }
  void TearDown() override {
    WebServerTest::TearDown();
    web::test_reset_registrations();
  }
  int writes_ = 0;
};

// A browser-style and an API-style Accept header, used to choose the error format.
const http::Params ACCEPT_HTML = {{"Accept", "text/html,application/xhtml+xml"}};
const http::Params ACCEPT_JSON = {{"Accept", "application/json"}};

TEST_F(ErrorAnswerTest, HttpErrorsAnswerHtmlOrJsonByAcceptAndPath) {
  WebClient client(port_);
  struct Case {
    std::string target;
    http::Params headers;
    int status;
    bool html;
    nlohmann::json detail;  // JSON detail, or the text the page shows
  };
  const Case cases[] = {
      {"/nothing", ACCEPT_HTML, 404, true, "Not Found"},
      {"/nothing", {{"Accept", "*/*"}}, 404, true, "Not Found"},
      {"/nothing", {}, 404, true, "Not Found"},
      {"/nothing", ACCEPT_JSON, 404, false, "Not Found"},
      {"/api/nothing", ACCEPT_HTML, 404, false, "Not Found"},
      {"/missing-image", ACCEPT_HTML, 404, true, "画像が見つかりません"},
      {"/missing-image", ACCEPT_JSON, 404, false, "画像が見つかりません"},
      {"/teapot", ACCEPT_HTML, 418, true, "リクエストを処理できませんでした"},
      {"/teapot", ACCEPT_JSON, 418, false, {{"why", "short and stout"}}},
  };
  for (const auto& c : cases) {
    // Adds the target and Accept value to failure output, since several cases share a target.
    SCOPED_TRACE(c.target + " " + (c.headers.empty() ? "<no accept>" : c.headers[0].second));
    auto r = client.get(c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.html) {
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(r.body.find(std::to_string(c.status)), std::string::npos);
      EXPECT_NE(r.body.find(c.detail.get<std::string>()), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.json(), (nlohmann::json{{"detail", c.detail}}));
    }
  }
}

// An API route answers 405 in JSON with Allow naming the one method it accepts, even for an HTML
// Accept. A page route answers 405 with the text in its body.
TEST_F(ErrorAnswerTest, WrongMethodIs405WithAllow) {
  WebClient client(port_);
  auto api = client.get("/api/job/clear", ACCEPT_HTML);
  EXPECT_EQ(api.status, 405);
  EXPECT_EQ(api.json(), (nlohmann::json{{"detail", "Method Not Allowed"}}));
  EXPECT_EQ(api.header("Allow"), "POST");
  auto page = client.request("DELETE", "/login", {}, "");
  EXPECT_EQ(page.status, 405);
  EXPECT_NE(page.body.find("Method Not Allowed"), std::string::npos);
}

// An HttpError, even a plain 404 from an unknown thumbnail, ends the running job and records the
// abort message as last_message.
TEST_F(ErrorAnswerTest, HttpErrorEndsTheShownJob) {
  start_job("スレッドをチェック中...");
  WebClient client(port_);
  EXPECT_EQ(client.get("/thumb/1/unknown").status, 404);
  auto status = get_status();
  EXPECT_FALSE(status.busy);
  EXPECT_EQ(status.last_message, "エラーにより処理を中断しました");
}

// An unhandled exception gives a 500 whose page or JSON hides the exception text, while the log
// records the path and that text. The running job ends as it does for HttpError.
TEST_F(ErrorAnswerTest, UnhandledFailureIs500AndLogged) {
  start_job("作業中");
  WebClient client(port_);
  auto html = client.get("/boom");
  EXPECT_EQ(html.status, 500);
  EXPECT_NE(html.body.find("サーバー内部でエラーが発生しました。時間をおいて再度お試しください。"), std::string::npos);
  EXPECT_EQ(html.body.find("kaputt"), std::string::npos);
  auto json = client.get("/api/boom", ACCEPT_HTML);
  EXPECT_EQ(json.status, 500);
  EXPECT_EQ(json.json(), (nlohmann::json{{"detail", "Internal Server Error"}}));
  EXPECT_FALSE(get_status().busy);
  EXPECT_EQ(get_status().last_message, "エラーにより処理を中断しました");
  auto log = log_text();
  EXPECT_NE(log.find("[ERROR] app.web.app: Unhandled error on /boom\n"), std::string::npos) << log;
  EXPECT_NE(log.find("kaputt"), std::string::npos);
}

// A 50 ms busy timeout and a retry sleeper that returns at once make the blocked write fail
// quickly instead of waiting through retries.
TEST_F(ErrorAnswerTest, BusyDatabaseIs503AndLeavesTheBoardIdle) {
  test_set_busy_timeout_ms(50);
  test_set_retry_sleeper([](double) {});
  start_job("書き込み中");
  sqlite::Connection holder(paths().db_path, 50);
  // BEGIN IMMEDIATE takes SQLite's write lock on a second connection, so the route's commit finds
  // the database busy.
  holder.exec("BEGIN IMMEDIATE");

  WebClient client(port_);
  auto json = client.request("POST", "/api/write", ACCEPT_HTML, "");
  EXPECT_EQ(json.status, 503);
  EXPECT_EQ(json.json(),
            (nlohmann::json{{"detail", "データベースが処理中のため一時的に利用できません。少し待ってから再度お試しください。"}}));
  auto status = get_status();
  EXPECT_FALSE(status.busy);
  EXPECT_EQ(status.last_message, "データベースが一時的にビジーです");
  EXPECT_NE(log_text().find("[WARNING] app.web.app: Database busy on /api/write: "), std::string::npos) << log_text();
  // Zero shows the failing commit threw before the counter line ran.
  EXPECT_EQ(writes_, 0);

  // Releasing the lock lets the same route succeed, which ties the 503 to the lock.
  holder.exec("ROLLBACK");
  EXPECT_EQ(client.request("POST", "/api/write", {}, "").status, 200);
  EXPECT_EQ(writes_, 1);
}

// Each case gets a 422 whose detail list names the field location and error type first. Nothing
// after the check runs, so the counter stays 0 and the earlier job keeps its message.
TEST_F(ErrorAnswerTest, InvalidParametersAre422BeforeTheRouteRuns) {
  start_job("別の作業");
  WebClient client(port_);
  struct Case {
    std::string method, target, type;
    nlohmann::json loc;
  };
  const Case cases[] = {
      {"GET", "/api/items?limit=0", "greater_than_equal", {"query", "limit"}},
      {"GET", "/api/items?limit=201", "less_than_equal", {"query", "limit"}},
      {"GET", "/api/items?limit=ten", "int_parsing", {"query", "limit"}},
      {"POST", "/login", "missing", {"body", "username"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // POST cases send only a password, so username is the missing field.
    auto r = c.method == "GET" ? client.get(c.target, ACCEPT_HTML) : client.post_form(c.target, {{"password", "x"}}, ACCEPT_HTML);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    auto detail = r.json()["detail"];
    ASSERT_TRUE(detail.is_array());
    EXPECT_EQ(detail[0]["loc"], c.loc);
    EXPECT_EQ(detail[0]["type"], c.type);
    EXPECT_TRUE(detail[0]["msg"].is_string());
  }
  EXPECT_EQ(writes_, 0);
  auto status = get_status();
  // Unlike the errors above, a validation failure leaves the running job busy.
  EXPECT_TRUE(status.busy);
  EXPECT_EQ(status.message, "別の作業");
  // 200 is the upper end of the range and is accepted.
  EXPECT_EQ(client.get("/api/items?limit=200").status, 200);
}

TEST_F(ErrorAnswerTest, StaticFilesAndHeadRequests) {
  WebClient client(port_);
  const auto css = read_file(paths().base_dir / "app" / "web" / "static" / "app.css");
  auto get = client.get("/static/app.css");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(get.body, css);
  // HEAD reports the file's full Content-Length but sends no body.
  auto head = client.request("HEAD", "/static/app.css", {}, "");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(css.size()));
  EXPECT_TRUE(head.body.empty());
  // Checked on the raw bytes, because the client parser's skip would hide a body that did arrive.
  // The answer must end right after the blank line.
  auto raw = send_raw(port_, "HEAD /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(raw.ends_with("\r\n\r\n")) << raw;  // header only
  // A .. segment must not reach files outside the static directory; it answers 404.
  EXPECT_EQ(client.get("/static/../config.yaml").status, 404);
}

// Three pipelined requests in one write, and only the last asks to close. The server must keep the
// connection open through the first two and answer all three.
TEST_F(ErrorAnswerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto raw = send_raw(port_,
                      "GET /login HTTP/1.1\r\nHost: x\r\n\r\n"
                      "GET /nothing HTTP/1.1\r\nHost: x\r\nAccept: application/json\r\n\r\n"
                      "GET /static/app.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto first = raw.find("HTTP/1.1 200 OK");
  auto second = raw.find("HTTP/1.1 404 Not Found");
  // The third 200 is searched for after the 404, so its position is checked relative to the second
  // answer.
  auto third = raw.find("HTTP/1.1 200 OK", second);
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_NE(third, std::string::npos);
  EXPECT_LT(first, second);
}

// A request line the parser rejects still gets a 400 before the connection closes.
TEST_F(ErrorAnswerTest, MalformedRequestIs400) {
  auto raw = send_raw(port_, "NOT A REQUEST\r\n\r\n");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 400")) << raw;
}

// The transport alone, with a handler of the test's own and small limits.
class TransportTest : public AppDirTest {
 protected:
  // Runs a bare HttpServer on the shared event loop in a background thread. Port 0 lets the OS
  // choose a free port, which port() reports. restart() is needed because a loop that has stopped
  // returns from run() at once.
  void serve(http::RequestHandler handler, http::ServerOptions options = {}) {
    server_ = std::make_unique<http::HttpServer>(event_loop(), std::move(handler), options);
    server_->listen("127.0.0.1", 0);
    server_->start();
    event_loop().restart();
    thread_ = std::thread([] { event_loop().run(); });
  }
  void TearDown() override {
    if (thread_.joinable()) {
      // Stop is posted onto the loop's own thread, and its callback stops the loop. The join
      // therefore returns only after the server has finished stopping, and only then is server_
      // destroyed.
      asio::post(event_loop(), [this] { server_->stop([] { event_loop().stop(); }); });
      thread_.join();
    }
    server_.reset();
    AppDirTest::TearDown();
  }
  std::unique_ptr<http::HttpServer> server_;
  std::thread thread_;
};

TEST_F(TransportTest, SendsAFileRangeInChunks) {
  std::string content;
  // 700 000 bytes of a letter pattern that repeats every 26 bytes, so most offset mistakes change
  // the bytes compared.
  for (int i = 0; i < 700'000; ++i) content += static_cast<char>('a' + (i * 7) % 26);
  auto file = dir_ / "media.bin";
  write_file(file, content);
  serve([file](Request& r) -> Task<Response> {
    Response res;
    res.status = r.path == "/part" ? 206 : 200;
    res.set_header("Content-Type", "application/octet-stream");
    // Path, offset and length: /part sends 600 000 bytes from offset 1000, /empty a zero length at
    // offset 5, and /gone names a file that does not exist.
    if (r.path == "/part") res.file = http::FileBody{file, 1000, 600'000};
    else if (r.path == "/empty") res.file = http::FileBody{file, 5, 0};
    else if (r.path == "/gone") res.file = http::FileBody{file.string() + ".missing", 0, 10};
    else res.file = http::FileBody{file, 0, 700'000};
    co_return res;
  });
  WebClient client(server_->port());
  auto part = client.get("/part");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Length"), "600000");
  // Comparing with == inside EXPECT_TRUE keeps gtest from printing both 600 000-byte strings on a
  // failure.
  EXPECT_TRUE(part.body == content.substr(1000, 600'000));
  auto whole = client.get("/whole");
  EXPECT_TRUE(whole.body == content);
  auto empty = client.get("/empty");
  EXPECT_EQ(empty.header("Content-Length"), "0");
  EXPECT_TRUE(empty.body.empty());
  auto head = client.request("HEAD", "/part", {}, "");
  EXPECT_EQ(head.header("Content-Length"), "600000");
  EXPECT_TRUE(head.body.empty());
  // The handler sets 200 for /gone, yet the missing file produces a 404 when the answer is sent.
  EXPECT_EQ(client.get("/gone").status, 404);
}

// With body_limit 1024, a body of exactly 1024 bytes passes. A 5000-byte body gets a 413 without
// reaching the handler, so handled ends at 1.
TEST_F(TransportTest, BodiesOverTheLimitAre413) {
  http::ServerOptions options;
  options.body_limit = 1024;
  int handled = 0;
  serve(
      [&handled](Request& r) -> Task<Response> {
        ++handled;
        co_return Response::text(std::to_string(r.body.size()));
      },
      options);
  WebClient client(server_->port());
  EXPECT_EQ(client.request("POST", "/", {{"Content-Type", "text/plain"}}, std::string(1024, 'x')).body, "1024");
  auto raw = send_raw(server_->port(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'y'));
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 413")) << raw.substr(0, 40);
  EXPECT_EQ(handled, 1);
}

// The Expect header must get an interim 100 Continue before the final 200, whose body echoes abc.
TEST_F(TransportTest, ExpectContinueIsAnswered) {
  serve([](Request& r) -> Task<Response> { co_return Response::text(r.body); });
  auto raw = send_raw(server_->port(),
                      "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK")) << raw;
  EXPECT_TRUE(raw.ends_with("abc"));
}

TEST_F(TransportTest, StopClosesIdleConnections) {
  serve([](Request&) -> Task<Response> { co_return Response::text("ok"); });
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket idle(io);
  idle.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server_->port())});
  // One answered request makes the connection an idle keep-alive one on the server.
  boost::asio::write(idle, boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string seen;
  // Reading until the body arrives ensures the server has finished the request and now holds the
  // connection idle.
  while (!seen.ends_with("ok")) {
    char buf[256];
    seen.append(buf, idle.read_some(boost::asio::buffer(buf)));
  }
  asio::post(event_loop(), [this] { server_->stop([] { event_loop().stop(); }); });
  thread_.join();  // returns only once every connection is gone
  EXPECT_EQ(server_->open_connections(), 0u);
  char byte;
  boost::system::error_code ec;
  idle.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);  // closed by the server
}

}  // namespace
}  // namespace hotami::testing
