// The router as a function from request to response, and the parameter helpers.
#include "platform/router.hpp"

#include <gtest/gtest.h>

#include "platform/params.hpp"
#include "test_env.hpp"
#include "web_client.hpp"

namespace hotami::http {
namespace {

using hotami::testing::run_sync;

// Splits the target at the first '?' into path and raw query. A Content-Type header is added only
// when one is given.
Request make_request(std::string method, std::string target, std::string body = "", std::string content_type = "") {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  r.body = std::move(body);
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

// Echoes what the handler saw, so tests can check the parameters the router filled.
Handler echo(std::string name) {
  // The name is copied into the handler. Path and form parameters come back as JSON string values
  // keyed by name.
  return [name](Request& r) -> Task<Response> {
    nlohmann::json j = {{"route", name}};
    for (const auto& [k, v] : r.path_params) j["path"][k] = v;
    for (const auto& [k, v] : r.form_params) j["form"][k] = v;
    co_return Response::json(j);
  };
}

// Plain placeholders such as `{thread_id}` are parsed as integers, as the 422 cases show, while
// `{name:str}` accepts any text.
Router sample_router() {
  Router router;
  router.get("/", echo("home"));
  router.get("/threads", echo("threads"));
  router.post("/threads/{thread_id}/toggle", echo("toggle"));
  router.get("/view/{image_id}", echo("view"));
  router.get("/tags/{name:str}", echo("tag"));
  router.post("/login", echo("login"));
  return router;
}

struct RouteCase {
  std::string method;
  std::string target;
  int status;             // 200 or the HttpError/422 status
  std::string route;      // when 200
};

// HEAD is served by a GET route, and "-3" is a valid integer. A trailing slash gives 404. A known
// path with another method gives 405. Non-integer or overflowing path values give 422.
TEST(Router, MatchesMethodAndPathOrRefuses) {
  const RouteCase cases[] = {
      {"GET", "/", 200, "home"},
      {"GET", "/threads", 200, "threads"},
      {"HEAD", "/threads", 200, "threads"},
      {"POST", "/threads/12/toggle", 200, "toggle"},
      {"POST", "/threads/-3/toggle", 200, "toggle"},
      {"GET", "/tags/abc", 200, "tag"},
      {"GET", "/threads/", 404, ""},
      {"GET", "/nothing", 404, ""},
      {"GET", "/threads/12", 404, ""},
      {"GET", "/threads/12/toggle", 405, ""},
      {"POST", "/threads", 405, ""},
      {"DELETE", "/", 405, ""},
      {"POST", "/threads/abc/toggle", 422, ""},
      {"GET", "/view/1.5", 422, ""},
      {"GET", "/view/99999999999999999999", 422, ""},
  };
  auto router = sample_router();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto request = make_request(c.method, c.target);
    try {
      // If dispatch returns normally, the case must have expected 200.
      auto response = run_sync(router.dispatch(request));
      EXPECT_EQ(c.status, 200);
      EXPECT_EQ(nlohmann::json::parse(response.body)["route"], c.route);
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status, c.status);
      // Refusals carry the standard reason phrase of their status as the detail.
      EXPECT_EQ(e.detail, reason_phrase(c.status));
    } catch (const ValidationError& e) {
      EXPECT_EQ(c.status, 422);
      ASSERT_EQ(e.errors.size(), 1u);
      // The single error is located in the path and typed `int_parsing`.
      EXPECT_EQ(e.errors[0]["loc"][0], "path");
      EXPECT_EQ(e.errors[0]["type"], "int_parsing");
    }
  }
}

TEST(Router, FillsPathQueryAndFormParameters) {
  auto router = sample_router();
  // The query holds percent-encoded UTF-8 and a '+'. The form body is percent-encoded, and the
  // content type carries a charset parameter that must not stop it from being read as a form.
  auto request = make_request("POST", "/threads/7/toggle?x=1&q=%E3%81%82+b", "url=http%3A%2F%2Fa%2Fb&fast_mode=1",
                              "application/x-www-form-urlencoded; charset=UTF-8");
  auto response = run_sync(router.dispatch(request));
  auto j = nlohmann::json::parse(response.body);
  EXPECT_EQ(j["path"]["thread_id"], "7");
  EXPECT_EQ(j["form"]["url"], "http://a/b");
  EXPECT_EQ(j["form"]["fast_mode"], "1");
  EXPECT_EQ(request.query_param("q"), "あ b");
  // `path_int` turns the string "7" that the router stored into the number 7.
  EXPECT_EQ(path_int(request, "thread_id"), 7);
}

TEST(Router, RejectsMalformedPatterns) {
  Router router;
  // Refused patterns: no leading slash, an unknown converter, a placeholder that is not a whole
  // segment, and an empty name.
  EXPECT_THROW(router.get("threads", echo("x")), std::invalid_argument);
  EXPECT_THROW(router.get("/a/{id:float}", echo("x")), std::invalid_argument);
  EXPECT_THROW(router.get("/a/x{id}", echo("x")), std::invalid_argument);
  EXPECT_THROW(router.get("/a/{}", echo("x")), std::invalid_argument);
}

TEST(Router, ServesStaticFilesInsideTheirDirectoryOnly) {
  auto dir = hotami::testing::make_temp_dir("hotami-static");
  hotami::testing::write_file(dir / "app.css", "body{}");
  hotami::testing::write_file(dir / "sub" / "x.js", "1");
  // A file beside the served directory whose name begins with the directory's name; it must stay
  // out of reach through "..".
  hotami::testing::write_file(dir.parent_path() / (dir.filename().string() + "-secret.txt"), "secret");
  Router router;
  router.static_files("/static/", dir);

  auto css = make_request("GET", "/static/app.css");
  auto response = run_sync(router.dispatch(css));
  ASSERT_TRUE(response.file.has_value());
  // 6 is the length of "body{}".
  EXPECT_EQ(response.file->length, 6u);
  EXPECT_EQ(response.header("Content-Type"), "text/css; charset=utf-8");
  auto js = make_request("HEAD", "/static/sub/x.js");
  EXPECT_EQ(run_sync(router.dispatch(js)).header("Content-Type"), "text/javascript; charset=utf-8");

  // A parent-directory escape, the directory itself, a subdirectory, a missing file, and a doubled
  // slash before an absolute path. Every one must give 404.
  for (std::string target : {"/static/../" + dir.filename().string() + "-secret.txt", std::string("/static/"),
                             std::string("/static/sub"), std::string("/static/missing.css"),
                             std::string("/static//etc/passwd")}) {
    SCOPED_TRACE(target);
    auto request = make_request("GET", target);
    try {
      run_sync(router.dispatch(request));
      ADD_FAILURE() << "served";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status, 404);
    }
  }
  auto post = make_request("POST", "/static/app.css");
  // Static routes answer only GET and HEAD. Only the exception type is checked, not its status.
  EXPECT_THROW(run_sync(router.dispatch(post)), HttpError);
  // Removes both the temporary directory and the sibling file written outside it.
  std::filesystem::remove_all(dir);
  std::filesystem::remove(dir.parent_path() / (dir.filename().string() + "-secret.txt"));
}

TEST(FormBody, ParsesUrlEncodedAndMultipartTextFields) {
  // "%E3%81%82" is UTF-8 for "あ", '+' becomes a space, and a key with no '=' gets an empty value.
  EXPECT_EQ(parse_form_body("application/x-www-form-urlencoded", "a=1&b=%E3%81%82&c=x+y&d"),
            (Params{{"a", "1"}, {"b", "あ"}, {"c", "x y"}, {"d", ""}}));

  // The part with a filename is a file upload and is left out, and the ";name=" inside its
  // filename must not be read as a field name. The lowercase header name is accepted. Only the
  // CRLF before each boundary is removed, so the inner line break in "note" survives.
  const std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"url\"\r\n\r\n"
      "http://example.com/a?b=c\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"upload\"; filename=\"a;name=evil.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "file bytes\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"note\"\r\n\r\n"
      "line1\r\nline2\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
      "\r\n"
      "--XyZ--\r\n";
  EXPECT_EQ(parse_form_body("multipart/form-data; boundary=XyZ", body),
            (Params{{"url", "http://example.com/a?b=c"}, {"note", "line1\r\nline2"}, {"empty", ""}}));
  // A quoted boundary gives the same three fields.
  EXPECT_EQ(parse_form_body("multipart/form-data; boundary=\"XyZ\"", body).size(), 3u);
  // Broken bodies give what could be read, never a crash.
  EXPECT_TRUE(parse_form_body("multipart/form-data; boundary=XyZ", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"")
                  .empty());
  // Without a boundary parameter, and for any other content type, nothing is parsed.
  EXPECT_TRUE(parse_form_body("multipart/form-data", body).empty());
  EXPECT_TRUE(parse_form_body("text/plain", "a=1").empty());
}

struct IntCase {
  std::optional<std::string> value;  // nullopt: parameter absent
  IntBounds bounds;
  std::optional<std::int64_t> expected;  // nullopt: 422
  std::string type;                      // error type when refused
};

TEST(Params, QueryIntParsesAndChecksBounds) {
  // Absent gives the default of 100, surrounding spaces are trimmed, and a single '+' is allowed.
  // Bounds include both ends, so "0" is refused only when the minimum is 1.
  const IntCase cases[] = {
      {std::nullopt, {0, 200}, 100, ""},
      {"0", {0, 200}, 0, ""},
      {"200", {1, 200}, 200, ""},
      {" 7 ", {}, 7, ""},
      {"+7", {}, 7, ""},
      {"-1", {0, std::nullopt}, std::nullopt, "greater_than_equal"},
      {"201", {1, 200}, std::nullopt, "less_than_equal"},
      {"0", {1, 200}, std::nullopt, "greater_than_equal"},
      {"", {}, std::nullopt, "int_parsing"},
      {"1e3", {}, std::nullopt, "int_parsing"},
      {"12abc", {}, std::nullopt, "int_parsing"},
      {"++1", {}, std::nullopt, "int_parsing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    Request r;
    if (c.value) r.query_params.emplace_back("limit", *c.value);
    try {
      auto v = query_int(r, "limit", 100, c.bounds);
      ASSERT_TRUE(c.expected.has_value());
      EXPECT_EQ(v, *c.expected);
    } catch (const ValidationError& e) {
      EXPECT_FALSE(c.expected.has_value());
      EXPECT_EQ(e.errors[0]["type"], c.type);
      // `loc` names the source and then the parameter, here ["query", "limit"].
      EXPECT_EQ(e.errors[0]["loc"], nlohmann::json::array({"query", "limit"}));
      EXPECT_TRUE(e.errors[0]["msg"].is_string());
    }
  }
}

TEST(Params, OptionalIntBoolAndFormFields) {
  Request r;
  r.query_params = {{"thread_id", ""}, {"rare", "yes"}, {"bad", "maybe"}, {"off", "OFF"}};
  r.form_params = {{"username", "admin"}, {"password", ""}, {"count", "x"}, {"ratio", "1.5"}};

  EXPECT_EQ(query_optional_int(r, "missing"), std::nullopt);
  // An empty value is an error by default, and `EmptyValue::ABSENT` treats it as missing instead.
  EXPECT_EQ(query_optional_int(r, "thread_id", {}, EmptyValue::ABSENT), std::nullopt);
  EXPECT_THROW(query_optional_int(r, "thread_id"), ValidationError);
  // "yes" and "OFF" both read as booleans, in either case. A missing key takes the given default,
  // and "maybe" is refused.
  EXPECT_TRUE(query_bool(r, "rare"));
  EXPECT_FALSE(query_bool(r, "off", true));
  EXPECT_TRUE(query_bool(r, "missing", true));
  EXPECT_THROW(query_bool(r, "bad"), ValidationError);

  EXPECT_EQ(form_required(r, "username"), "admin");
  // An empty field and an absent field both give type "missing", located under "body".
  for (const char* name : {"password", "absent"}) {
    try {
      form_required(r, name);
      ADD_FAILURE() << name;
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.errors[0]["type"], "missing");
      EXPECT_EQ(e.errors[0]["loc"], nlohmann::json::array({"body", name}));
    }
  }
  EXPECT_EQ(form_text(r, "absent", "dflt"), "dflt");
  EXPECT_THROW(form_int(r, "count"), ValidationError);
  EXPECT_EQ(form_int(r, "password", 30, {}), 30);  // empty optional field takes the default
  EXPECT_DOUBLE_EQ(form_double(r, "ratio"), 1.5);
}

}  // namespace
}  // namespace hotami::http
