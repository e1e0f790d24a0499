/*
 * Tests the html wrapper. Document parses any byte string into a tree, select and select_first
 * take CSS selector lists, and Node gives tag, attributes, classes, children and several text
 * views. select returns nodes in document order with each node once, and selecting from a Node
 * searches only below it. Parsing caps nesting depth so hostile pages take bounded time. Unclosed
 * board posts and paragraphs do not count toward that cap.
 */
#include "platform/html.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hotami::html {
namespace {

// Mapping the nodes to their text makes a failing comparison show which node differed.
std::vector<std::string> texts(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.text());
  return out;
}

// The outer div's text '12' includes its child p. The 'a b' paragraph matches both selectors yet
// appears once, and swapping the selector order changes nothing. The chained selector keeps only
// the link that has an href.
TEST(HtmlTest, SelectorListsGiveDocumentOrderWithoutRepeats) {
  Document doc(
      "<div class='b'>1<p class='a'>2</p></div><p class='a b'>3</p>"
      "<ul class='pagination'><li><a href='/x_2_DESC.html'>4</a></li><li><a>5</a></li></ul>"
      "<span class='date'>6</span><time>7</time>");
  EXPECT_EQ(texts(doc.select(".a, .b")), (std::vector<std::string>{"12", "2", "3"}));
  EXPECT_EQ(texts(doc.select(".b, .a")), (std::vector<std::string>{"12", "2", "3"}));
  EXPECT_EQ(texts(doc.select("ul.pagination a[href]")), (std::vector<std::string>{"4"}));
  EXPECT_EQ(texts(doc.select("time, .date")), (std::vector<std::string>{"6", "7"}));
  EXPECT_TRUE(doc.select("article").empty());
}

// outer->select finds the inner div.post but never outer itself, and the image after outer is out
// of reach. A list whose first alternative matches nothing still returns the second's matches.
TEST(HtmlTest, ElementSelectionLooksOnlyBelowTheElement) {
  Document doc("<div class='post'><div class='post'><img class='image' src='in.jpg'></div></div><img class='image' src='out.jpg'>");
  auto outer = doc.select_first("div.post");
  ASSERT_TRUE(outer);
  auto inner = outer->select("div.post");
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_FALSE(inner[0] == *outer);
  auto images = outer->select("img.entry_image, img.image");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].attr_or_empty("src"), "in.jpg");
}

// text_nodes lists only text, skipping the comment and the contents of script and style. text
// joins the pieces unchanged, and stripped_text strips each piece and joins them with the
// separator. children() still holds the comment and all four elements, br included.
TEST(HtmlTest, TextLeavesOutCommentsScriptsAndStyles) {
  Document doc("<dd> one <!-- hidden --><script>var x;</script><style>p{}</style><b>two</b><br>\n three </dd>");
  auto dd = doc.select_first("dd");
  ASSERT_TRUE(dd);
  EXPECT_EQ(dd->text_nodes(), (std::vector<std::string>{" one ", "two", "\n three "}));
  EXPECT_EQ(dd->text(), " one two\n three ");
  EXPECT_EQ(dd->stripped_text("|"), "one|two|three");
  std::vector<NodeKind> kinds;
  for (const auto& child : dd->children()) kinds.push_back(child.kind());
  EXPECT_EQ(kinds, (std::vector<NodeKind>{NodeKind::text, NodeKind::comment, NodeKind::element, NodeKind::element,
                                          NodeKind::element, NodeKind::element, NodeKind::text}));
}

// strip trims ideographic and no-break spaces as well as ASCII whitespace at both ends, but keeps
// the U+3000 inside the text.
TEST(HtmlTest, StripRemovesUnicodeSpaceOnly) {
  EXPECT_EQ(strip("\u3000 \t\u00a0本文\u3000x\n"), "本文\u3000x");
  EXPECT_EQ(strip(" \n "), "");
  EXPECT_EQ(strip("abc"), "abc");
}

// Entities are decoded before stripping. A whitespace-only title gives an empty string, while no
// title element gives nullopt, so callers can tell the two apart.
TEST(HtmlTest, TitleIsTheFirstTitleStrippedOrAbsent) {
  EXPECT_EQ(Document("<title>\n  スレッド &amp; 1 \n</title><title>second</title>").title(), "スレッド & 1");
  EXPECT_EQ(Document("<title>   </title>").title(), "");
  EXPECT_EQ(Document("<p>no title</p>").title(), std::nullopt);
}

TEST(HtmlTest, AttributesAndClasses) {
  Document doc("<a class=' submit  big ' href='?cid=12' data-x>t</a>");
  auto a = doc.select_first("a.submit[href]");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->tag(), "a");
  EXPECT_EQ(a->attr("href"), "?cid=12");
  EXPECT_EQ(a->attr("data-x"), "");
  EXPECT_EQ(a->attr("title"), std::nullopt);
  EXPECT_EQ(a->classes(), (std::vector<std::string>{"submit", "big"}));
  EXPECT_TRUE(a->has_class("big"));
  EXPECT_FALSE(a->has_class("bi"));
}

// Each page, from empty to 200000 '<' characters, must parse and allow title() and text() on every
// node without throwing.
TEST(HtmlTest, MalformedMarkupStillGivesATree) {
  const std::vector<std::string> pages = {
      "",
      "<",
      "</div></dl><dd>orphan",
      "<table><tr><td>投稿者 <a href='x.jpg'>No.1</table></td>",
      "<dl><dt>1 <dd>body<dl><dt>2<dd>inner",
      std::string("\xff\xfe<p>\x80 bad bytes</p>"),
      std::string(200000, '<'),
  };
  for (const auto& page : pages) {
    Document doc(page);
    (void)doc.title();
    for (const auto& n : doc.select("*")) (void)n.text();
  }
  // The inner dl opens inside an unclosed dd, yet both dl and both dd elements are still found.
  Document nested("<dl><dt>1 <dd>body<dl><dt>2<dd>inner");
  EXPECT_EQ(nested.find_all("dl").size(), 2u);
  EXPECT_EQ(nested.find_all("dd").size(), 2u);
}

// 5000 nested divs are read whole. At 200000 the span beyond the depth cap is lost, while the
// title before it is kept.
TEST(HtmlTest, DeepNestingIsReadButHostileNestingIsCutShort) {
  auto nested = [](int depth) {
    std::string page = "<title>t</title>";
    for (int i = 0; i < depth; ++i) page += "<div>";
    return page + "<span class='res'>deep</span>";
  };
  Document deep(nested(5000));
  ASSERT_EQ(deep.select(".res").size(), 1u);
  EXPECT_EQ(deep.select_first(".res")->text(), "deep");

  // Beyond the bound the page is read only up to it, in bounded time.
  Document hostile(nested(200000));
  EXPECT_TRUE(hostile.select(".res").empty());
  EXPECT_EQ(hostile.title(), "t");

  // Unclosed posts and list items do not count as nesting.
  std::string board = "<dl>";
  // 10000 posts, each with unclosed dt, dd and p, must all be found, along with the span after the
  // list.
  for (int i = 1; i <= 10000; ++i) board += "<dt>" + std::to_string(i) + "<dd>text<br><p>a<p>b";
  Document posts(board + "</dl><span class='res'>end</span>");
  EXPECT_EQ(posts.find_all("dt").size(), 10000u);
  EXPECT_EQ(posts.select(".res").size(), 1u);
}

// A malformed selector throws std::invalid_argument rather than quietly matching nothing.
TEST(HtmlTest, UnreadableSelectorIsAProgrammingError) {
  Document doc("<p>x</p>");
  EXPECT_THROW(doc.select("p[["), std::invalid_argument);
}

}  // namespace
}  // namespace hotami::html
