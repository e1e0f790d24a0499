/*
 * Compiles Mustache template files below dir_ into Node trees and renders those trees against a
 * JSON context. compiled() reads a file, parses it with parse() and caches the tree under mutex_.
 * render() hands the tree to a fresh Renderer, which walks it while keeping a stack of section
 * scopes and tracking where the current output line starts. Partials are fetched through the same
 * cache during the walk. A text function renders its section body in a child Renderer that gets a
 * copy of the current stack. Names are resolved against the section stack first, then the root:
 * functions, the page context and the globals.
 */
#include "platform/templates.hpp"

#include <fstream>
#include <sstream>
#include <vector>

namespace hotami::http {

// A parsed template: a tree of text runs, line ends, variables, sections and partial tags.
// Rendering reads the JSON context in place; nothing is copied or converted per request.
struct TemplateEngine::Node {
  // text and newline are literal output; variable is escaped and raw_variable is not; section and
  // inverted own children; partial names another template file.
  enum class Kind { text, newline, variable, raw_variable, section, inverted, partial };
  Kind kind = Kind::text;
  std::string text;               // text, line end, the tag's name or the partial's name
  // "a.b" becomes {"a","b"}; an empty tag gives one empty segment, not an empty path.
  std::vector<std::string> path;  // the name split at dots; empty for "."
  std::vector<Node> children;     // of a section
};

// Held by shared_ptr, so a render in progress keeps its tree even if clear_cache drops it
// meanwhile.
struct TemplateEngine::Compiled {
  std::vector<Node> nodes;
};

namespace {

using Json = nlohmann::json;
using Node = TemplateEngine::Node;

// Returns a view into s, so it must not outlive s; an all-blank input gives an empty view.
std::string_view trim(std::string_view s) {
  const auto* spaces = " \t\r\n";
  auto first = s.find_first_not_of(spaces);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(spaces) - first + 1);
}

// "a.b" gives {"a","b"} and "a..b" gives {"a","","b"}; only "." gives an empty path.
std::vector<std::string> split_path(const std::string& name) {
  std::vector<std::string> parts;
  if (name == ".") return parts;
  std::size_t start = 0;
  while (true) {
    auto dot = name.find('.', start);
    parts.emplace_back(name.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// "ab\r\ncd" becomes text "ab", newline "\r\n", text "cd". Text is merged into a preceding text
// node, so text split by a comment tag stays one node.
void append_text(std::vector<Node>& into, std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) {
      if (!into.empty() && into.back().kind == Node::Kind::text)
        into.back().text.append(text.substr(start, end - start));
      else
        into.push_back({Node::Kind::text, std::string(text.substr(start, end - start)), {}, {}});
    }
    if (end == text.size()) break;
    // At the last character, comparing one remaining character with the two-character "\r\n"
    // fails, so the length is 1.
    auto length = text.compare(end, 2, "\r\n") == 0 ? 2 : 1;
    into.push_back({Node::Kind::newline, std::string(text.substr(end, length)), {}, {}});
    start = end + length;
  }
}

// open holds the child vector of each open section, innermost last. The pointer to the last node's
// children stays valid because nodes are only ever pushed into the innermost vector, so an outer
// vector never reallocates while a section inside it is open. open_names records each open
// section's name and tag position for error messages.
std::vector<Node> parse(const std::string& source, const std::string& name) {
  auto fail = [&](const std::string& what, std::size_t at) {
    throw TemplateError(name + ": " + what + " at " + std::to_string(at));
  };
  std::vector<Node> root;
  std::vector<std::vector<Node>*> open{&root};
  std::vector<std::pair<std::string, std::size_t>> open_names;
  std::size_t pos = 0;
  while (pos < source.size()) {
    auto tag = source.find("{{", pos);
    if (tag == std::string::npos) tag = source.size();
    append_text(*open.back(), std::string_view(source).substr(pos, tag - pos));
    if (tag == source.size()) break;

    // "{{{" starts a raw tag that must close with "}}}"; anything else closes with "}}".
    bool triple = tag + 2 < source.size() && source[tag + 2] == '{';
    auto contents_at = tag + (triple ? 3 : 2);
    auto end = source.find(triple ? "}}}" : "}}", contents_at);
    // fail always throws, so the code below only runs when a closing brace pair was found.
    if (end == std::string::npos) fail("unclosed tag", tag);
    auto contents = trim(std::string_view(source).substr(contents_at, end - contents_at));
    pos = end + (triple ? 3 : 2);

    Node node;
    if (triple) {
      node.kind = Node::Kind::raw_variable;
      node.text = contents;
    } else if (contents.empty()) {
      node.kind = Node::Kind::variable;
    } else {
      auto sigil = contents.front();
      auto rest = std::string(trim(contents.substr(1)));
      switch (sigil) {
        // Skips the node entirely, so a comment leaves no output; the text on both sides merges
        // through append_text.
        case '!': continue;  // comment
        case '=': fail("delimiter changes are not supported", tag); break;
        case '&': node.kind = Node::Kind::raw_variable; node.text = rest; break;
        case '>': node.kind = Node::Kind::partial; node.text = rest; break;
        case '#': node.kind = Node::Kind::section; node.text = rest; break;
        case '^': node.kind = Node::Kind::inverted; node.text = rest; break;
        case '/':
          // A closing tag must name the innermost open section; on a mismatch the error points at
          // where that open section began.
          if (open_names.empty()) fail("unopened section \"" + rest + "\"", tag);
          if (open_names.back().first != rest)
            fail("unclosed section \"" + open_names.back().first + "\"", open_names.back().second);
          open.pop_back();
          open_names.pop_back();
          continue;
        // No sigil: the whole trimmed contents is the name.
        default: node.kind = Node::Kind::variable; node.text = contents; break;
      }
    }
    node.path = split_path(node.text);
    open.back()->push_back(std::move(node));
    // A section or inverted node just pushed becomes the target for the nodes that follow, until
    // its closing tag.
    if (open.back()->back().kind == Node::Kind::section || open.back()->back().kind == Node::Kind::inverted) {
      open_names.emplace_back(open.back()->back().text, tag);
      open.push_back(&open.back()->back().children);
    }
  }
  // Sections still open at the end of the source are reported at the position of the innermost
  // one.
  if (!open_names.empty()) fail("unclosed section \"" + open_names.back().first + "\"", open_names.back().second);
  return root;
}

// Copies unescaped runs in bulk: "a<b" appends "a", then "&lt;", then "b".
void append_escaped(std::string& out, std::string_view s) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char* entity = nullptr;
    switch (s[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&apos;"; break;
      default: continue;
    }
    out.append(s.substr(plain, i - plain));
    out.append(entity);
    plain = i + 1;
  }
  out.append(s.substr(plain));
}

// Empty strings, zero and empty objects count as true; only null, false and an empty array count
// as false.
bool is_false(const Json& value) {
  return value.is_null() || (value.is_boolean() && !value.get<bool>()) || (value.is_array() && value.empty());
}

}  // namespace

// One render: the context stack and the output with its current line. A line that held a
// rendered section and printed only blanks is dropped with its line end, so section tags on
// lines of their own leave no empty lines behind.
class TemplateEngine::Renderer {
 public:
  // Keeps references to the engine and context, so both must outlive the render.
  Renderer(const TemplateEngine& engine, const Json& context) : engine_(engine), context_(context) {}

  // The closing end_line handles a last line without a line end: if it held only a section and
  // blanks, it is cut.
  std::string run(const std::vector<Node>& nodes) {
    walk(nodes);
    end_line(nullptr);
    return std::move(out_);
  }

 private:
  // A value found by name, or a text function (only at the root, where functions live).
  struct Found {
    const Json* value = nullptr;
    const TemplateFunction* function = nullptr;
  };

  // Follows path[from..] through nested objects; yields null as soon as a value is not an object
  // or a key is missing.
  static const Json* descend(const Json* value, const std::vector<std::string>& path, std::size_t from) {
    for (auto i = from; i < path.size() && value; ++i) {
      if (!value->is_object()) return nullptr;
      auto it = value->find(path[i]);
      value = it == value->end() ? nullptr : &*it;
    }
    return value;
  }

  // For {{#user}}{{name}}{{/user}}, "name" is tried in user first, then at the root. Each stack
  // level is tried with the full path, innermost first. "." gives the innermost scope, or the
  // context when no section is open.
  Found lookup(const Node& node) const {
    if (node.path.empty()) return {stack_.empty() ? &context_ : stack_.back(), nullptr};
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
      if (auto* value = descend(*it, node.path, 0)) return {value, nullptr};
    // The root: text functions, then the page's context, then the globals.
    if (node.path.size() == 1)
      if (auto f = engine_.functions_.find(node.text); f != engine_.functions_.end()) return {nullptr, &f->second};
    // Once the first segment is found in the context, the result comes from there even if the rest
    // of the path is missing, so a global with the same first key is not consulted.
    for (const Json* root : {&context_, &engine_.globals_}) {
      if (!root->is_object()) continue;
      auto it = root->find(node.path.front());
      if (it != root->end()) return {descend(&*it, node.path, 1), nullptr};
    }
    return {};
  }

  // For the line "  {{#a}}…{{/a}}\n", section_on_line_ is set and only blanks follow line_start_,
  // so the line is cut back to line_start_ and its line end is dropped.
  void end_line(const Node* newline) {
    bool blank = section_on_line_ &&
                 out_.find_first_not_of(" \t", line_start_) == std::string::npos;
    if (blank)
      out_.resize(line_start_);
    else if (newline)
      out_ += newline->text;
    line_start_ = out_.size();
    section_on_line_ = false;
  }

  // Booleans, null, objects and arrays print nothing. Numbers print as JSON, so 1.5 prints "1.5".
  void print(const Json& value, bool escape) {
    if (value.is_string()) {
      const auto& s = value.get_ref<const std::string&>();
      if (escape)
        append_escaped(out_, s);
      else
        out_.append(s);
    } else if (value.is_number()) {
      out_ += value.dump();
    }
  }

  // Marks the line both before and after the body, so the line of the opening tag and the line of
  // the closing tag can each be dropped. A null scope (inverted sections) leaves the stack
  // unchanged.
  void section(const Node& node, const Json* scope) {
    section_on_line_ = true;
    if (scope) stack_.push_back(scope);
    walk(node.children);
    if (scope) stack_.pop_back();
    section_on_line_ = true;
  }

  void walk(const std::vector<Node>& nodes) {
    for (const auto& node : nodes) {
      switch (node.kind) {
        case Node::Kind::text: out_ += node.text; break;
        case Node::Kind::newline: end_line(&node); break;
        case Node::Kind::variable:
        case Node::Kind::raw_variable:
          if (auto found = lookup(node); found.value) {
            print(*found.value, node.kind == Node::Kind::variable);
          } else if (found.function) {
            throw TemplateError(node.text + " is a text function; use it as a section");
          }
          break;
        // A function gets its body rendered by a separate Renderer sharing the current scopes. The
        // function's result is then escaped into this output.
        case Node::Kind::section: {
          auto found = lookup(node);
          if (found.function) {
            Renderer body(engine_, context_);
            body.stack_ = stack_;
            append_escaped(out_, (*found.function)(body.run(node.children)));
          } else if (found.value && !is_false(*found.value)) {
            // A non-empty array renders the body once per item, with that item as the innermost
            // scope.
            if (found.value->is_array()) {
              for (const auto& item : *found.value) section(node, &item);
            } else {
              section(node, found.value);
            }
          }
          break;
        }
        case Node::Kind::inverted: {
          auto found = lookup(node);
          // Renders when the name is missing or false. A name that resolves to a text function
          // never renders an inverted section.
          if (!found.function && (!found.value || is_false(*found.value))) section(node, nullptr);
          break;
        }
        // A partial shares this renderer's stack, output and line state, so its lines follow the
        // same blank-line rule. The shared_ptr temporary keeps the tree alive for the whole walk.
        case Node::Kind::partial: walk(engine_.partial(node.text)->nodes); break;
      }
    }
  }

  const TemplateEngine& engine_;
  const Json& context_;
  // Pointers into the context, the globals or array items; they stay valid only while those JSON
  // values are alive and unchanged.
  std::vector<const Json*> stack_;
  std::string out_;
  std::size_t line_start_ = 0;
  bool section_on_line_ = false;
};

namespace {

// Rejects empty and absolute names and any ".." component, so "a/../b" is refused even though it
// stays below dir_.
bool is_safe_name(const std::string& name) {
  std::filesystem::path p(name);
  if (name.empty() || p.is_absolute()) return false;
  for (const auto& part : p)
    if (part == "..") return false;
  return true;
}

}  // namespace

TemplateEngine::TemplateEngine(std::filesystem::path dir) : dir_(std::move(dir)) {}
TemplateEngine::~TemplateEngine() = default;

std::string TemplateEngine::read_template(const std::string& name) const {
  if (!is_safe_name(name)) throw TemplateError("invalid template name: " + name);
  // Binary mode keeps "\r\n" intact, so append_text sees the real line ends.
  std::ifstream in(dir_ / name, std::ios::binary);
  if (!in) throw TemplateError("template not found: " + (dir_ / name).string());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lock is held through reading and parsing, so concurrent first uses of a name parse it only
// once. A parse failure caches nothing, so the next call tries again.
std::shared_ptr<const TemplateEngine::Compiled> TemplateEngine::compiled(const std::string& name) const {
  std::lock_guard lock(mutex_);
  if (auto it = cache_.find(name); it != cache_.end()) return it->second;
  auto c = std::make_shared<Compiled>();
  c->nodes = parse(read_template(name), name);
  cache_.emplace(name, c);
  return c;
}

std::shared_ptr<const TemplateEngine::Compiled> TemplateEngine::partial(const std::string& name) const {
  // "partials/header" loads "partials/header.html"; "notes.txt" loads as is. Both paths share one
  // cache keyed by the final file name.
  return compiled(std::filesystem::path(name).has_extension() ? name : name + ".html");
}

std::string TemplateEngine::render(const std::string& name, const nlohmann::json& context) const {
  auto c = compiled(name);
  return Renderer(*this, context).run(c->nodes);
}

// Replaces any global of the same name; it is read at render time, not cached with the templates.
void TemplateEngine::set_global(const std::string& name, nlohmann::json value) { globals_[name] = std::move(value); }

void TemplateEngine::set_function(const std::string& name, TemplateFunction function) {
  functions_[name] = std::move(function);
}

// Later renders re-read the files; renders already running keep their trees through shared_ptr.
void TemplateEngine::clear_cache() const {
  std::lock_guard lock(mutex_);
  cache_.clear();
}

}  // namespace hotami::http
