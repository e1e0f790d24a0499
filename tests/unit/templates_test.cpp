// Template rendering: escaping, partials, globals, text functions and failures.
#include "platform/templates.hpp"

#include <gtest/gtest.h>

#include "test_env.hpp"

namespace hotami::http {
namespace {

using hotami::testing::make_temp_dir;
using hotami::testing::write_file;

// Each test gets a fresh temporary directory, which is removed afterwards.
class TemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("hotami-templates"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// Double braces escape &, <, >, ' and " in both attribute and text positions, with ' becoming
// &apos;; triple braces emit the value verbatim.
TEST_F(TemplatesTest, EscapesHostileTextUnlessTripleBraced) {
  write_file(dir_ / "page.html", "<p title=\"{{title}}\">{{title}}</p>{{{trusted}}}");
  TemplateEngine engine(dir_);
  auto out = engine.render("page.html", {{"title", "<script>alert('x')</script>&\""}, {"trusted", "<b>ok</b>"}});
  EXPECT_EQ(out,
            "<p title=\"&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;&amp;&quot;\">"
            "&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;&amp;&quot;</p><b>ok</b>");
}

// Null, false and an empty list are falsy; a non-empty list repeats its section with each item as
// the context. Numbers, 0 included, print as text, and dotted names reach into nested objects.
TEST_F(TemplatesTest, JsonValuesMapToMustacheSections) {
  write_file(dir_ / "page.html",
             "{{#error}}E:{{error}}{{/error}}{{^error}}no error{{/error}}|"
             "{{#items}}[{{name}}={{n}}]{{/items}}{{^items}}none{{/items}}|"
             "{{#flag}}on{{/flag}}{{^flag}}off{{/flag}}|{{count}}|{{ratio}}|{{thread.title}}");
  TemplateEngine engine(dir_);
  auto out = engine.render("page.html", {{"error", nullptr},
                                         {"items", {{{"name", "a"}, {"n", 1}}, {{"name", "b"}, {"n", -2}}}},
                                         {"flag", false},
                                         {"count", 0},
                                         {"ratio", 1.5},
                                         {"thread", {{"title", "スレ"}}}});
  EXPECT_EQ(out, "no error|[a=1][b=-2]|off|0|1.5|スレ");
  // Names missing from the second context render empty, and a non-empty string section is truthy
  // and can read its own name.
  EXPECT_EQ(engine.render("page.html", {{"error", "失敗"}, {"items", nlohmann::json::array()}, {"flag", true}}),
            "E:失敗|none|on|||");
}

// Partial names resolve from the template root, with or without ".html", and a partial sees
// globals and the items of the enclosing list.
TEST_F(TemplatesTest, PartialsComeFromThePartialsDirectory) {
  write_file(dir_ / "partials" / "header.html", "<h1>{{app_title}}</h1>");
  write_file(dir_ / "partials" / "card.html", "<li>{{name}}</li>");
  write_file(dir_ / "page.html", "{{> partials/header}}<ul>{{#items}}{{> partials/card.html}}{{/items}}</ul>");
  TemplateEngine engine(dir_);
  engine.set_global("app_title", "題<名>");
  auto out = engine.render("page.html", {{"items", {{{"name", "x"}}, {{"name", "<y>"}}}}});
  EXPECT_EQ(out, "<h1>題&lt;名&gt;</h1><ul><li>x</li><li>&lt;y&gt;</li></ul>");
  // The page's context wins over a global of the same name.
  EXPECT_EQ(engine.render("page.html", {{"app_title", "own"}}), "<h1>own</h1><ul></ul>");
}

TEST_F(TemplatesTest, TextFunctionsGetTheRenderedBodyAndAreEscaped) {
  write_file(dir_ / "page.html", "{{#shout}}{{{word}}}{{/shout}}|{{#shout}}{{word}}{{/shout}}");
  TemplateEngine engine(dir_);
  engine.set_function("shout", [](const std::string& s) { return "<" + s + "!>"; });
  // The first body is unescaped "a&b", wrapped and then escaped once. The second body is already
  // "a&amp;b", so escaping the result gives "&amp;amp;".
  EXPECT_EQ(engine.render("page.html", {{"word", "a&b"}}), "&lt;a&amp;b!&gt;|&lt;a&amp;amp;b!&gt;");
}

// The parsed template is reused after the file changes, until clear_cache drops it.
TEST_F(TemplatesTest, CachesParsedTemplatesUntilCleared) {
  write_file(dir_ / "page.html", "one");
  TemplateEngine engine(dir_);
  EXPECT_EQ(engine.render("page.html", {}), "one");
  write_file(dir_ / "page.html", "two");
  EXPECT_EQ(engine.render("page.html", {}), "one");
  engine.clear_cache();
  EXPECT_EQ(engine.render("page.html", {}), "two");
}

// Each failure throws TemplateError: a missing file, an unclosed section, a missing partial found
// only at render time, and a path leading outside the root. The final render shows the engine
// still works after these failures.
TEST_F(TemplatesTest, MissingOrBrokenTemplatesFailLoudly) {
  write_file(dir_ / "broken.html", "{{#open}}never closed");
  write_file(dir_ / "uses_missing.html", "a{{> partials/nothing}}b");
  write_file(dir_ / "ok.html", "fine");
  TemplateEngine engine(dir_);
  EXPECT_THROW(engine.render("absent.html", {}), TemplateError);
  EXPECT_THROW(engine.render("broken.html", {}), TemplateError);
  EXPECT_THROW(engine.render("uses_missing.html", {}), TemplateError);
  EXPECT_THROW(engine.render("../outside.html", {}), TemplateError);
  EXPECT_EQ(engine.render("ok.html", {}), "fine");
}

}  // namespace
}  // namespace hotami::http
