// Board labels, thread titles, display fields and the page templates of this area.
#include "app/web/template_globals.hpp"

#include <gtest/gtest.h>

#include "test_env.hpp"

namespace hotami::web {
namespace {

// Most board types keep their own name as the label, while a few map to a fixed Japanese label;
// "5chan_jp" shortens to "5chan", and an empty type must give an empty label rather than any
// fallback.
TEST(TemplateGlobals, BoardLabels) {
  const std::pair<const char*, const char*> cases[] = {
      {"5chan_jp", "5chan"}, {"5ch", "5ch"},   {"legmemory", "legmemory"}, {"peta2", "peta2"}, {"direct", "単体取得"},
      {"generic", "その他"}, {"recovered", "復元"}, {"futaba", "futaba"},   {"", ""},
  };
  // The board type is streamed into the failure message so a failing row can be told apart.
  for (const auto& [type, label] : cases) EXPECT_EQ(thread_board_label(type), label) << type;
}

// A "direct" thread shows the fixed URL-direct title whatever its stored title is; any other type
// shows its title, or the untitled placeholder when the title is null or empty.
TEST(TemplateGlobals, ThreadDisplayTitle) {
  struct Case {
    std::string board_type;
    std::optional<std::string> title;
    std::string expected;
  };
  const Case cases[] = {
      {"direct", "単体取得", "単体取得（URL直接）"},
      {"direct", std::nullopt, "単体取得（URL直接）"},
      {"generic", "", "(タイトル未取得)"},
      {"5ch", std::nullopt, "(タイトル未取得)"},
      {"legmemory", "スレタイ", "スレタイ"},
  };
  for (const auto& c : cases) {
    Thread t;
    t.board_type = c.board_type;
    t.title = c.title;
    EXPECT_EQ(thread_display_title(t), c.expected) << c.board_type;
  }
}

// The reset at both ends keeps registered fields from leaking between tests; the registered
// callback dereferences file_size, so the record must set it.
TEST(TemplateGlobals, RecordJsonCarriesDisplayAndRegisteredFields) {
  test_reset_template_globals();
  add_image_fields([](const ImageRecord& r, nlohmann::json& j) { j["size_text"] = std::to_string(*r.file_size) + " B"; });
  Thread t;
  t.id = 3;
  t.board_type = "5chan_jp";
  t.last_checked_at = make_datetime(2024, 1, 2, 3, 4, 5);
  auto tj = thread_json(t);
  EXPECT_EQ(tj["board_label"], "5chan");
  EXPECT_EQ(tj["display_title"], "(タイトル未取得)");
  // A missing title stays JSON null, while display_title carries the placeholder text.
  EXPECT_EQ(tj["title"], nullptr);
  // The timestamp is serialized in ISO form with no zone suffix.
  EXPECT_EQ(tj["last_checked_at"], "2024-01-02T03:04:05");

  ImageRecord r;
  r.file_size = 1234;
  r.status = ImageStatus::FAVORITE;
  auto ij = image_json(r);
  EXPECT_EQ(ij["status"], "FAVORITE");
  EXPECT_EQ(ij["status_label"], "お気に入り");
  // The value comes from the callback registered above, so it shows registered fields are run
  // inside image_json.
  EXPECT_EQ(ij["size_text"], "1234 B");
  test_reset_template_globals();
}

TEST(TemplateGlobals, FunctionsReachTheEngine) {
  test_reset_template_globals();
  auto dir = hotami::testing::make_temp_dir("hotami-globals");
  // The functions are used as sections: their body is rendered first, so {{{t}}} yields
  // "recovered" unescaped, and that text is then passed to the function.
  hotami::testing::write_file(dir / "t.html", "{{app_title}}|{{#thread_board_label}}{{{t}}}{{/thread_board_label}}|"
                                              "{{#format_bytes}}{{{n}}}{{/format_bytes}}");
  add_template_function("format_bytes", [](const std::string& n) { return n + " バイト"; });
  http::TemplateEngine engine(dir);
  install_template_globals(engine);
  // "recovered" goes through thread_board_label to "復元", and the number 5 renders as "5" before
  // the registered suffix is added; app_title comes from install_template_globals.
  EXPECT_EQ(engine.render("t.html", {{"t", "recovered"}, {"n", 5}}), "ほたみ画像収集クローラー|復元|5 バイト");
  std::filesystem::remove_all(dir);
  test_reset_template_globals();
}

}  // namespace
}  // namespace hotami::web
