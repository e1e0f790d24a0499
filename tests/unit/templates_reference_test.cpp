// The template engine against a reference mustache implementation: every page template of
// the application, and a set of tricky snippets, rendered with random contexts must give
// the same bytes. Contexts are built from the names each template uses, with values of
// every kind (missing, null, booleans, numbers, hostile texts, objects, lists of objects).
#include <random>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <kainjow/mustache.hpp>

#include "platform/templates.hpp"
#include "test_env.hpp"

namespace hotami::http {
namespace {

namespace mstch = kainjow::mustache;
using nlohmann::json;

// Mustache data has no numeric kind, so numbers fall to the default branch and become their dump
// text (for example -7 gives "-7" and 1.5 gives "1.5"); null becomes false so that sections skip
// it.
mstch::data to_data(const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      mstch::data out{mstch::data::type::object};
      for (const auto& [key, item] : value.items()) out.set(key, to_data(item));
      return out;
    }
    case json::value_t::array: {
      mstch::data out{mstch::data::type::list};
      for (const auto& item : value) out.push_back(to_data(item));
      return out;
    }
    case json::value_t::string: return mstch::data{value.get_ref<const std::string&>()};
    case json::value_t::boolean: return mstch::data{value.get<bool>()};
    case json::value_t::null:
    case json::value_t::discarded: return mstch::data{false};
    default: return mstch::data{value.dump()};
  }
}

// Serves partials from the template directory, appending ".html" when the name has none, so
// "partials/header" reads "partials/header.html". Loaded partials are kept in a mutable map
// because get_partial is const, and the returned pointer must stay valid; std::map nodes do not
// move when new ones are inserted.
class FileContext : public mstch::context<std::string> {
 public:
  FileContext(const mstch::data* data, std::filesystem::path dir) : mstch::context<std::string>(data), dir_(dir) {}
  const mstch::data* get_partial(const std::string& name) const override {
    auto file = std::filesystem::path(name).has_extension() ? name : name + ".html";
    auto it = loaded_.find(file);
    if (it == loaded_.end()) it = loaded_.emplace(file, mstch::data{testing::read_file(dir_ / file)}).first;
    return &it->second;
  }

 private:
  std::filesystem::path dir_;
  mutable std::map<std::string, mstch::data> loaded_;
};

// Both engines get this same function so their outputs can be compared; the angle brackets, quote
// and ampersand in its result force escaping to matter.
std::string shout(const std::string& s) { return "<" + s + "'&>"; }

std::string reference_render(const std::filesystem::path& dir, const std::string& name, const json& globals,
                             const json& context) {
  auto merged = globals;
  // Context keys overwrite globals of the same name, matching the engine's rule that the page
  // context wins.
  for (const auto& [key, value] : context.items()) merged[key] = value;
  auto data = to_data(merged);
  // The body is rendered before shout is applied, and the result is escaped, mirroring how the
  // engine treats text functions.
  data.set("shout", mstch::lambda2{[](const std::string& body, const mstch::renderer& render) {
             return mstch::html_escape(shout(render(body)));
           }});
  mstch::mustache tmpl(testing::read_file(dir / name));
  FileContext ctx(&data, dir);
  auto out = tmpl.render(ctx);
  // The reference reports errors only through is_valid after rendering, so an error is turned into
  // an exception that the caller uses to skip the round.
  if (!tmpl.is_valid()) throw std::runtime_error(tmpl.error_message());
  return out;
}

// The names a template and its partials use, by the depth of sections around them.
std::set<std::string> names_in(const std::filesystem::path& dir, const std::string& name, int depth = 0) {
  std::set<std::string> names;
  auto source = testing::read_file(dir / name);
  // Captures an optional sigil (#, ^, &, >, /) and the tag name, allowing a third brace; for
  // example "{{# items }}" gives sigil "#" and name "items".
  static const std::regex tag(R"(\{\{\{?\s*([#^&>/]?)\s*([^}\s]+)\s*\}?\}\})");
  for (std::sregex_iterator it(source.begin(), source.end(), tag), end; it != end; ++it) {
    auto sigil = (*it)[1].str();
    auto tag_name = (*it)[2].str();
    // A closing tag only repeats a name already collected from its opening tag.
    if (sigil == "/") continue;
    if (sigil == ">") {
      // Partials are followed to three levels at most, which bounds the recursion if a partial
      // includes itself.
      if (depth < 3) {
        auto file = std::filesystem::path(tag_name).has_extension() ? tag_name : tag_name + ".html";
        for (auto& n : names_in(dir, file, depth + 1)) names.insert(n);
      }
      continue;
    }
    std::size_t start = 0;
    // For example "x.y" adds "x" and then "y"; on the last segment dot is npos, so substr takes
    // the rest of the name.
    while (true) {  // every segment of a dotted name is a name too
      auto dot = tag_name.find('.', start);
      names.insert(tag_name.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  // The implicit iterator "{{.}}" is not a context key.
  names.erase(".");
  return names;
}

// Builds random contexts over a fixed list of names; the seeded mt19937 makes every run, and so
// every failure, reproducible.
class ContextMaker {
 public:
  ContextMaker(std::vector<std::string> names, unsigned seed) : names_(std::move(names)), rng_(seed) {}

  json object(int depth) {
    json out = json::object();
    // Each name is present with probability 2/3 and is otherwise left missing.
    for (const auto& name : names_)
      if (pick(3) != 0) out[name] = value(depth);
    return out;
  }

 private:
  unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }

  json value(int depth) {
    static const std::vector<json> scalars = {nullptr, true,  false, 0,  -7,      1.5,
                                              "",      "  ",  "a",   "x<y>&\"'z", "スレ\nタイトル"};
    // Kinds 0 to 10 are the scalars, 11 is a nested object, and 12 to 13 are a list of 0 to 2
    // objects. From depth 2 on only scalars are drawn, so object(0) nests at most two levels deep.
    auto kind = pick(depth < 2 ? 14 : 11);
    if (kind < scalars.size()) return scalars[kind];
    if (kind == 11) return object(depth + 1);
    json list = json::array();
    for (auto n = pick(3); n > 0; --n) list.push_back(object(depth + 1));
    return list;
  }

  std::vector<std::string> names_;
  std::mt19937 rng_;
};

class TemplatesReferenceTest : public ::testing::Test {
 protected:
  void expect_same(const std::filesystem::path& dir, const std::string& name, int rounds) {
    auto names = names_in(dir, name);
    // The template's names feed one maker, while the globals come from fixed names; the globals
    // are drawn once and given to both engines.
    ContextMaker maker({names.begin(), names.end()}, 1234);
    ContextMaker global_maker({"app_title", "title", "items"}, 99);
    TemplateEngine engine(dir);
    engine.set_function("shout", shout);
    auto globals = global_maker.object(1);
    for (const auto& [key, value] : globals.items()) engine.set_global(key, value);
    for (int i = 0; i < rounds; ++i) {
      auto context = maker.object(0);
      // A random value named shout is dropped so that the tag finds the function registered in
      // both engines.
      context.erase("shout");
      std::string expected;
      try {
        expected = reference_render(dir, name, globals, context);
      } catch (const std::exception&) {
        continue;  // the reference refuses (a function used as a plain variable); so do we
      }
      // ASSERT ends the rounds at the first mismatch, and the dumped context allows it to be
      // reproduced.
      ASSERT_EQ(engine.render(name, context), expected) << name << " with " << context.dump();
    }
  }
};

TEST_F(TemplatesReferenceTest, EveryPageTemplateRendersAsTheReference) {
  auto dir = testing::source_dir() / "src" / "app" / "web" / "templates";
  int pages = 0;
  // Files in subdirectories, partials included, are also rendered as top-level pages.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.path().extension() != ".html") continue;
    auto name = std::filesystem::relative(entry.path(), dir).generic_string();
    SCOPED_TRACE(name);
    expect_same(dir, name, 150);
    ++pages;
  }
  // This guards against a wrong directory making the loop pass with nothing checked.
  EXPECT_GT(pages, 5);
}

TEST_F(TemplatesReferenceTest, TrickySnippetsRenderAsTheReference) {
  auto dir = testing::make_temp_dir("hotami-templates-ref");
  // The snippets cover standalone-line whitespace, CRLF, dotted names inside lists, lookups of
  // outer names from inside lists, unescaped forms and comments, function sections spanning
  // several lines, and indented partials.
  const std::vector<std::string> snippets = {
      "a\n  {{#x}}\n  b\n  {{/x}}\nc\n",
      "{{#x}}{{/x}}\n{{^x}}\n{{/x}}\r\n\t{{#y}} {{/y}}\t\r\nend",
      "{{#items}}\n  - {{title}} {{x.y}}{{#x}}({{y}}){{/x}}\n{{/items}}\n",
      "{{#x}}{{#items}}{{x}}|{{app_title}}{{/items}}{{/x}}",
      "<{{{x}}}>{{& y}}{{ x }}{{! a comment }}",
      "{{#shout}}{{x}} and {{{y}}}\n  {{#items}}\n{{title}}{{/items}}{{/shout}}\n",
      "  {{> part}}\n{{#items}}{{> part}}{{/items}}",
  };
  // This partial is shared by the last snippet and is found through the ".html" rule.
  testing::write_file(dir / "part.html", "[{{x}}{{#y}}\n{{y}}\n{{/y}}]\n");
  for (std::size_t i = 0; i < snippets.size(); ++i) {
    auto name = "s" + std::to_string(i) + ".html";
    testing::write_file(dir / name, snippets[i]);
    SCOPED_TRACE(snippets[i]);
    expect_same(dir, name, 300);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hotami::http
