#pragma once
// A small read-only DOM over an HTML5 parser: lenient parsing of real-world markup,
// CSS selectors, attributes and text. Malformed markup never fails; it gives a tree.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hotami::html {

enum class NodeKind { element, text, comment, other };

class Document;
struct DocumentImpl;

// A handle to one node. REQUIRES: its Document outlives it.
class Node {
 public:
  NodeKind kind() const;
  bool is_element() const { return kind() == NodeKind::element; }
  // Lower-case tag name of an element; "" for any other node.
  std::string tag() const;

  std::optional<std::string> attr(std::string_view name) const;
  // The attribute's value, or "" when it is absent.
  std::string attr_or_empty(std::string_view name) const;
  std::vector<std::string> classes() const;
  bool has_class(std::string_view name) const;

  // The text nodes below this node in document order (this node itself when it is a text
  // node); comments and the insides of script and style elements are not text.
  std::vector<std::string> text_nodes() const;
  // The text nodes concatenated.
  std::string text() const;
  // The text nodes stripped of surrounding white space, empty ones dropped, joined by sep.
  std::string stripped_text(std::string_view sep) const;

  // Direct children (elements, text and comments) in order.
  std::vector<Node> children() const;
  // Descendant elements matching the selector, in document order without repeats.
  // Throws std::invalid_argument for a selector the engine cannot read.
  std::vector<Node> select(std::string_view css) const;
  std::optional<Node> select_first(std::string_view css) const;
  // Descendant elements with the tag name, in document order.
  std::vector<Node> find_all(std::string_view tag) const;
  std::optional<Node> find(std::string_view tag) const;

  bool operator==(const Node& other) const { return node_ == other.node_; }

 private:
  friend class Document;
  friend struct DocumentImpl;
  Node(DocumentImpl* doc, void* node) : doc_(doc), node_(node) {}
  DocumentImpl* doc_;
  void* node_;  // myhtml_tree_node_t*
};

class Document {
 public:
  // Parses UTF-8 text.
  explicit Document(std::string_view html);
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  Node root() const;
  std::vector<Node> select(std::string_view css) const { return root().select(css); }
  std::optional<Node> select_first(std::string_view css) const { return root().select_first(css); }
  std::vector<Node> find_all(std::string_view tag) const { return root().find_all(tag); }

  // The first title element's text nodes, each stripped, empty ones dropped, joined
  // without separator; nullopt when the page has no title element.
  std::optional<std::string> title() const;

 private:
  std::unique_ptr<DocumentImpl> impl_;
};

// Removes surrounding Unicode white space.
std::string strip(std::string_view text);

}  // namespace hotami::html
