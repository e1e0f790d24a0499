/*
 * Implements the read-only DOM on the MyHTML parser and the MyCSS/Modest selector engine.
 * Document's constructor first runs limit_nesting, a rough tag scan that cuts the page where open
 * elements exceed MAX_NESTING, then parses what remains. DocumentImpl owns every engine object and
 * creates the selector engine only on the first select. A Node is a DocumentImpl pointer plus a
 * tree node, and text_nodes, select, find_all and find all traverse with walk_descendants, an
 * iterative walk in document order. strip decodes UTF-8 by hand to apply Python's set of
 * white-space characters.
 */
#include "platform/html.hpp"

#include <modest/finder/finder.h>
#include <mycss/mycss.h>
#include <mycss/selectors/init.h>
#include <mycss/selectors/list.h>
#include <myhtml/myhtml.h>

#include <cctype>
#include <initializer_list>
#include <cstdint>
#include <stdexcept>
#include <unordered_set>

namespace hotami::html {

namespace {

myhtml_tree_node_t* as_node(void* p) { return static_cast<myhtml_tree_node_t*>(p); }

// Nodes whose content text_nodes leaves out: script, style and comments.
bool skips_text(myhtml_tree_node_t* node) {
  auto id = myhtml_node_tag_id(node);
  return id == MyHTML_TAG_SCRIPT || id == MyHTML_TAG_STYLE || id == MyHTML_TAG__COMMENT;
}

// Visits the descendants of scope in document order without recursion (pages may nest
// deeper than the stack allows). visit returns false to leave a node's subtree unvisited.
template <class Visit>
void walk_descendants(myhtml_tree_node_t* scope, Visit&& visit) {
  // After a leaf or a skipped subtree, the walk climbs to the nearest ancestor that has a next
  // sibling. Reaching scope ends the walk, so scope itself and its siblings are never visited.
  myhtml_tree_node_t* node = myhtml_node_child(scope);
  while (node) {
    bool enter = visit(node);
    myhtml_tree_node_t* child = enter ? myhtml_node_child(node) : nullptr;
    if (child) {
      node = child;
      continue;
    }
    while (node != scope && !myhtml_node_next(node)) node = myhtml_node_parent(node);
    // The nullptr check ends the walk if the parent chain runs out before reaching scope.
    if (node == scope || node == nullptr) break;
    node = myhtml_node_next(node);
  }
}

// Python's notion of white space, which the boards' text rules were written against.
bool is_space(char32_t c) {
  // Includes the controls 0x1C to 0x1F, which Python counts as white space and C's isspace does
  // not.
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point at text[i] (well-formed UTF-8 assumed; anything else is one unit).
char32_t code_point_at(std::string_view text, std::size_t i, std::size_t& length) {
  // Continuation bytes are masked but not checked. A stray continuation byte, or a lead byte whose
  // sequence would run past the end, gives U+FFFD with length 1. For example, E3 80 80 decodes to
  // 0x3000.
  auto b = static_cast<unsigned char>(text[i]);
  auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F); };
  if (b < 0x80) {
    length = 1;
    return b;
  }
  if ((b & 0xE0) == 0xC0 && i + 1 < text.size()) {
    length = 2;
    return (static_cast<char32_t>(b & 0x1F) << 6) | cont(1);
  }
  if ((b & 0xF0) == 0xE0 && i + 2 < text.size()) {
    length = 3;
    return (static_cast<char32_t>(b & 0x0F) << 12) | (cont(1) << 6) | cont(2);
  }
  if ((b & 0xF8) == 0xF0 && i + 3 < text.size()) {
    length = 4;
    return (static_cast<char32_t>(b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  }
  length = 1;
  return 0xFFFD;
}

// The parser's time grows with the square of the nesting depth, so a hostile page of
// tens of thousands of unclosed elements would hold the event loop for seconds. The
// page is cut where a rough count of open elements passes this depth; real pages stay
// far below it.
constexpr std::size_t MAX_NESTING = 8192;

// Characters accepted in a tag name by limit_nesting; the name ends at the first other character.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':';
}

bool is_void_tag(std::string_view name) {
  // Elements with no end tag; they are never pushed as open.
  static constexpr std::string_view VOID[] = {"area", "base", "br",   "col",   "embed", "hr",  "img",
                                              "input", "link", "meta", "param", "source", "track", "wbr"};
  for (auto v : VOID) {
    if (v == name) return true;
  }
  return false;
}

// The content of these elements is scanned only for their own end tag, so markup inside them is
// not counted.
bool is_raw_text_tag(std::string_view name) {
  return name == "script" || name == "style" || name == "textarea" || name == "title" || name == "xmp";
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

// Block starts end an open paragraph, as the parser does.
bool closes_paragraph(std::string_view name) {
  return is_one_of(name, {"address", "article", "aside", "blockquote", "div", "dl", "dd", "dt", "fieldset", "footer",
                          "form", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hr", "li", "main", "nav", "ol",
                          "p", "pre", "section", "table", "ul"});
}

// Tags that end an open sibling of the same group (dl posts, list items, table cells).
int sibling_group(std::string_view name) {
  // The numbers only tell the groups apart; 0 means no group.
  if (name == "li") return 2;
  if (name == "dt" || name == "dd") return 3;
  if (name == "option") return 4;
  if (name == "tr") return 5;
  if (name == "td" || name == "th") return 6;
  return 0;
}

// A container stops the backward search in open_element, so an li inside a nested ul does not
// close the outer li.
bool is_container(std::string_view name) {
  return is_one_of(name, {"dl", "ul", "ol", "menu", "table", "tbody", "thead", "tfoot", "select", "body", "html"});
}

// Mimics the parser's implied end tags so the open count tracks the tree. A block start closes an
// open p, and a new li, dt/dd, option, tr or td/th closes the nearest open sibling of its group
// within the last 16 entries. For example, [ul, li, b] plus li drops li and b, giving [ul, li].
void open_element(std::vector<std::string>& open, std::string name) {
  if (!open.empty() && open.back() == "p" && closes_paragraph(name)) open.pop_back();
  if (int group = sibling_group(name); group != 0) {
    // The nearest open sibling of the group ends, with whatever inline elements it holds.
    for (std::size_t k = 0; k < open.size() && k < 16; ++k) {
      const std::string& candidate = open[open.size() - 1 - k];
      if (sibling_group(candidate) == group) {
        open.resize(open.size() - 1 - k);
        break;
      }
      if (is_container(candidate) || sibling_group(candidate) != 0) break;
    }
  }
  open.push_back(std::move(name));
}

// Returns the page unchanged, or the prefix before the start tag that pushed the open count past
// MAX_NESTING. The scan keeps the whole page when it meets an unterminated comment, a tag without
// '>', or a raw-text element without its end tag.
std::string_view limit_nesting(std::string_view page) {
  std::vector<std::string> open;
  std::size_t pos = 0;
  while ((pos = page.find('<', pos)) != std::string_view::npos) {
    std::size_t tag_start = pos;
    if (page.substr(pos, 4) == "<!--") {
      std::size_t end = page.find("-->", pos + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    bool closing = pos + 1 < page.size() && page[pos + 1] == '/';
    std::size_t name_start = pos + (closing ? 2 : 1);
    std::size_t name_end = name_start;
    while (name_end < page.size() && is_name_char(page[name_end])) ++name_end;
    // A tag runs to the next '>' after its name, attributes included; a '>' inside a quoted value
    // is taken as the end.
    std::size_t gt = page.find('>', name_end);
    if (gt == std::string_view::npos) break;
    pos = gt + 1;
    if (name_end == name_start) continue;  // "<!doctype", "<?", a stray "<"
    std::string name(page.substr(name_start, name_end - name_start));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A close tag pops the nearest matching element and everything opened after it; a close tag
    // that matches nothing is ignored.
    if (closing) {
      // Only the nearest open elements are searched, which keeps the scan linear.
      for (std::size_t k = 0; k < open.size() && k < 64; ++k) {
        if (open[open.size() - 1 - k] == name) {
          open.resize(open.size() - 1 - k);
          break;
        }
      }
      continue;
    }
    // Void tags and tags written with "/>" are not pushed.
    if (is_void_tag(name) || page[gt - 1] == '/') continue;
    if (is_raw_text_tag(name)) {
      // Looks for "</" followed by the same name, ignoring case: inside a script, "</div>" is
      // skipped and "</SCRIPT>" matches. pos moves to that end tag, and the next pass reads it as
      // a close tag.
      std::string end_tag = "</" + name;
      std::size_t end = pos;
      for (;;) {
        end = page.find("</", end);
        if (end == std::string_view::npos) return page;
        std::string candidate(page.substr(end, end_tag.size()));
        for (auto& c : candidate) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (candidate == end_tag) break;
        end += 2;
      }
      pos = end;
      continue;
    }
    open_element(open, std::move(name));
    // tag_start is this tag's '<', so the cut keeps everything before the element that went one
    // level too deep.
    if (open.size() > MAX_NESTING) return page.substr(0, tag_start);
  }
  return page;
}

}  // namespace

// Skips the leading white-space code points, then sets end to the byte just after the last
// non-space code point, so white space inside the text stays. " ab c \n" gives "ab c"; an empty or
// all-space text gives "".
std::string strip(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 1;
    if (!is_space(code_point_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < text.size()) {
    std::size_t len = 1;
    bool space = is_space(code_point_at(text, i, len));
    i += len;
    if (!space) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

// Owns the parser, the tree and the selector engine, which is made lazily; each Node keeps a raw
// pointer to it.
struct DocumentImpl {
  myhtml_t* myhtml = nullptr;
  myhtml_tree_t* tree = nullptr;
  mycss_t* mycss = nullptr;
  mycss_entry_t* css_entry = nullptr;
  modest_finder_t* finder = nullptr;

  // Frees in reverse order of creation: the finder and the CSS entry before the CSS engine, and
  // the tree before the parser.
  ~DocumentImpl() {
    if (finder) modest_finder_destroy(finder, true);
    if (css_entry) mycss_entry_destroy(css_entry, true);
    if (mycss) mycss_destroy(mycss, true);
    if (tree) myhtml_tree_destroy(tree);
    if (myhtml) myhtml_destroy(myhtml);
  }

  // Runs on the first select. finder is created last, so once it is set the engine is ready.
  void ensure_css() {
    if (finder) return;
    mycss = mycss_create();
    if (!mycss || mycss_init(mycss) != MyCSS_STATUS_OK) throw std::runtime_error("html: selector engine did not start");
    css_entry = mycss_entry_create();
    if (!css_entry || mycss_entry_init(mycss, css_entry) != MyCSS_STATUS_OK) {
      throw std::runtime_error("html: selector engine did not start");
    }
    finder = modest_finder_create_simple();
    if (!finder) throw std::runtime_error("html: selector engine did not start");
  }

  Node wrap(myhtml_tree_node_t* node) { return Node(this, node); }
};

// --- Node ----------------------------------------------------------------------------

NodeKind Node::kind() const {
  // Text and comment ids get their own kinds, the undefined, doctype and end-of-file ids count as
  // other, and every other id is an element.
  auto id = myhtml_node_tag_id(as_node(node_));
  if (id == MyHTML_TAG__TEXT) return NodeKind::text;
  if (id == MyHTML_TAG__COMMENT) return NodeKind::comment;
  if (id == MyHTML_TAG__UNDEF || id == MyHTML_TAG__DOCTYPE || id == MyHTML_TAG__END_OF_FILE) return NodeKind::other;
  return NodeKind::element;
}

std::string Node::tag() const {
  if (!is_element()) return "";
  std::size_t len = 0;
  const char* name = myhtml_tag_name_by_id(doc_->tree, myhtml_node_tag_id(as_node(node_)), &len);
  return name ? std::string(name, len) : std::string();
}

std::optional<std::string> Node::attr(std::string_view name) const {
  if (!is_element()) return std::nullopt;
  // The key is passed with its length, so name need not be NUL-terminated. An attribute with no
  // value gives "" rather than nullopt.
  myhtml_tree_attr_t* a = myhtml_attribute_by_key(as_node(node_), name.data(), name.size());
  if (!a) return std::nullopt;
  std::size_t len = 0;
  const char* value = myhtml_attribute_value(a, &len);
  return value ? std::string(value, len) : std::string();
}

std::string Node::attr_or_empty(std::string_view name) const { return attr(name).value_or(""); }

std::vector<std::string> Node::classes() const {
  std::vector<std::string> out;
  // Splits on space, tab, LF, CR and FF and drops empty pieces; duplicates are kept in order, so "
  // a\tb  a" gives a, b, a.
  std::string value = attr_or_empty("class");
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && std::string_view(" \t\n\r\f").find(value[i]) != std::string_view::npos) ++i;
    std::size_t start = i;
    while (i < value.size() && std::string_view(" \t\n\r\f").find(value[i]) == std::string_view::npos) ++i;
    if (i > start) out.push_back(value.substr(start, i - start));
  }
  return out;
}

bool Node::has_class(std::string_view name) const {
  // Parses the class list again on each call.
  for (const auto& c : classes()) {
    if (c == name) return true;
  }
  return false;
}

std::vector<std::string> Node::text_nodes() const {
  std::vector<std::string> out;
  auto* self = as_node(node_);
  auto take = [&](myhtml_tree_node_t* n) {
    std::size_t len = 0;
    const char* data = myhtml_node_text(n, &len);
    if (data) out.emplace_back(data, len);
  };
  auto id = myhtml_node_tag_id(self);
  // A text node is its own single piece.
  if (id == MyHTML_TAG__TEXT) {
    take(self);
    return out;
  }
  // A script, style or comment node yields no text.
  if (skips_text(self)) return out;
  // A text node is taken whole and not entered; script, style and comment subtrees are not
  // entered.
  walk_descendants(self, [&](myhtml_tree_node_t* n) {
    if (myhtml_node_tag_id(n) == MyHTML_TAG__TEXT) {
      take(n);
      return false;
    }
    return !skips_text(n);
  });
  return out;
}

std::string Node::text() const {
  std::string out;
  for (const auto& piece : text_nodes()) out += piece;
  return out;
}

// The pieces "  a ", "\n" and "b" with sep "|" give "a|b".
std::string Node::stripped_text(std::string_view sep) const {
  std::string out;
  bool first = true;
  for (const auto& piece : text_nodes()) {
    std::string s = strip(piece);
    if (s.empty()) continue;
    if (!first) out += sep;
    out += s;
    first = false;
  }
  return out;
}

std::vector<Node> Node::children() const {
  std::vector<Node> out;
  for (auto* c = myhtml_node_child(as_node(node_)); c; c = myhtml_node_next(c)) out.push_back(doc_->wrap(c));
  return out;
}

// Parses css with the document's shared selector engine and puts the matches into a set. After
// freeing the engine's lists, it walks the subtree so the results come out in document order, and
// a node matched by several alternatives appears only once.
std::vector<Node> Node::select(std::string_view css) const {
  doc_->ensure_css();
  mystatus_t status = 0;
  mycss_selectors_t* selectors = mycss_entry_selectors(doc_->css_entry);
  mycss_selectors_list_t* list = mycss_selectors_parse(selectors, MyENCODING_UTF_8, css.data(), css.size(), &status);
  // A list can parse with an OK status and still carry the bad-selector flag, so both are checked;
  // the list is freed before throwing.
  if (!list || status != MyCSS_STATUS_OK || (list->flags & MyCSS_SELECTORS_FLAGS_SELECTOR_BAD)) {
    if (list) mycss_selectors_list_destroy(selectors, list, true);
    throw std::invalid_argument("html: unreadable selector " + std::string(css));
  }
  myhtml_collection_t* found = nullptr;
  // The search starts at this node. The later walk never visits node_ itself, so node_ is never
  // returned.
  modest_finder_by_selectors_list(doc_->finder, as_node(node_), list, &found);
  std::unordered_set<myhtml_tree_node_t*> matched;
  if (found) {
    for (std::size_t i = 0; i < found->length; ++i) matched.insert(found->list[i]);
    myhtml_collection_destroy(found);
  }
  mycss_selectors_list_destroy(selectors, list, true);

  // The engine reports per alternative of a list; callers want document order.
  std::vector<Node> out;
  // Skips the walk when nothing matched.
  if (matched.empty()) return out;
  walk_descendants(as_node(node_), [&](myhtml_tree_node_t* n) {
    if (matched.count(n)) out.push_back(doc_->wrap(n));
    return true;
  });
  return out;
}

std::optional<Node> Node::select_first(std::string_view css) const {
  // Runs the full select and keeps the first match in document order.
  auto all = select(css);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::vector<Node> Node::find_all(std::string_view tag) const {
  std::vector<Node> out;
  walk_descendants(as_node(node_), [&](myhtml_tree_node_t* n) {
    Node node = doc_->wrap(n);
    // tag() is lower case, so a tag argument with upper-case letters never matches.
    if (node.is_element() && node.tag() == tag) out.push_back(node);
    return true;
  });
  return out;
}

std::optional<Node> Node::find(std::string_view tag) const {
  std::optional<Node> out;
  walk_descendants(as_node(node_), [&](myhtml_tree_node_t* n) {
    // Once a match is found, every node returns false, so no further subtree is entered; the walk
    // only steps past the remaining siblings.
    if (out) return false;
    Node node = doc_->wrap(n);
    if (node.is_element() && node.tag() == tag) out = node;
    return !out;
  });
  return out;
}

// --- Document ------------------------------------------------------------------------

Document::Document(std::string_view html) : impl_(std::make_unique<DocumentImpl>()) {
  impl_->myhtml = myhtml_create();
  // Single-threaded parse mode. If any step throws, impl_ is destroyed and frees whatever was
  // already created.
  if (!impl_->myhtml || myhtml_init(impl_->myhtml, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0) != MyHTML_STATUS_OK) {
    throw std::runtime_error("html: parser did not start");
  }
  impl_->tree = myhtml_tree_create();
  if (!impl_->tree || myhtml_tree_init(impl_->tree, impl_->myhtml) != MyHTML_STATUS_OK) {
    throw std::runtime_error("html: parser did not start");
  }
  // The parser refuses empty input; an empty page is an empty document.
  html = limit_nesting(html);
  // Empty input, including a page that limit_nesting cut down to nothing, is parsed as one space.
  static const char empty[] = " ";
  const char* data = html.empty() ? empty : html.data();
  std::size_t size = html.empty() ? 1 : html.size();
  myhtml_parse(impl_->tree, MyENCODING_UTF_8, data, size);
}

Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

// The document node, which sits above the html element; its descendants hold the whole page.
Node Document::root() const { return impl_->wrap(myhtml_tree_get_document(impl_->tree)); }

std::optional<std::string> Document::title() const {
  // The first title element in document order anywhere in the page, not only in head.
  auto node = root().find("title");
  if (!node) return std::nullopt;
  return node->stripped_text("");
}

}  // namespace hotami::html
