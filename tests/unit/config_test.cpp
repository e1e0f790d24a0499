/*
 * Tests the YAML configuration: built-in defaults with no file, deep merging of a file over them,
 * rejection of bad files, and saving back as block YAML. Each ConfigTest runs in a fresh app
 * directory from AppDirTest, so paths().config_path starts absent. Values are read by dotted path.
 * test_reload_config reads the file again, which is how saved output is checked to read back the
 * same.
 */
#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app/paths.hpp"
#include "test_env.hpp"

namespace hotami {
namespace {

using testing::AppDirTest;
using testing::read_file;
using testing::write_file;

class ConfigTest : public AppDirTest {};

TEST_F(ConfigTest, DefaultsWithoutFileAndFreshSecretEachStart) {
  // Without a file, the password is 8 characters and the secret key is 64 lower-case hex
  // characters. A reload makes a new key, since nothing has saved the first one.
  EXPECT_EQ(config_string("server.host"), "127.0.0.1");
  EXPECT_EQ(config_int("server.port"), 8765);
  EXPECT_EQ(config_string("auth.username"), "admin");
  EXPECT_EQ(config_string("auth.password").size(), 8u);
  const auto key = config_string("auth.secret_key");
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(config_at("ng_domains").size(), 7u);
  EXPECT_EQ(config_string("storage.base_dir"), (paths().data_dir / "images").string());
  // Held as a float, which is why the saved file further down shows image_delay_min: 2.0.
  EXPECT_TRUE(config_at("crawler.image_delay_min").is_number_float());
  test_reload_config();
  EXPECT_NE(config_string("auth.secret_key"), key);
}

TEST_F(ConfigTest, FileValuesMergeOverDefaults) {
  struct Case {
    const char* yaml;
    const char* path;
    Json expected;
  };
  // Merging is per key. Setting only check_interval_min keeps the default check_interval_max and
  // user_agent. A file's list replaces the default list, and unknown keys are kept. An empty
  // document, ~ or a bare false leave every default. Scalars follow YAML typing: no reads as
  // false, a quoted 'yes' stays text, and a 3 for a float default stays an integer.
  const Case cases[] = {
      {"", "server.port", 8765},
      {"crawler:\n  check_interval_min: 200\n", "crawler.check_interval_min", 200},
      {"crawler:\n  check_interval_min: 200\n", "crawler.check_interval_max", 300},
      {"crawler:\n  check_interval_min: 200\n", "crawler.user_agent", "ImageCrawler/1.0 (personal use)"},
      {"server:\n  port: 9000\n", "server.host", "127.0.0.1"},
      {"ng_domains: []\n", "ng_domains", Json::array()},
      {"extra_key:\n  a: 1\n", "extra_key.a", 1},
      {"~\n", "server.port", 8765},
      {"false\n", "server.port", 8765},
      {"ui:\n  mode: 'yes'\n", "ui.mode", "yes"},
      {"archive:\n  auto_enabled: no\n", "archive.auto_enabled", false},
      {"crawler:\n  image_delay_min: 3\n", "crawler.image_delay_min", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    write_config(c.yaml);
    EXPECT_EQ(config_at(c.path), c.expected);
  }
}

TEST_F(ConfigTest, NonMappingSectionIsKeptAndFailsWhereRead) {
  // A non-mapping section replaces the default section whole. Reading below it makes config_int
  // throw ConfigError, while config_find just returns nullptr.
  write_config("server: 5\n");
  EXPECT_EQ(config_at("server"), 5);
  EXPECT_THROW(config_int("server.port"), ConfigError);
  EXPECT_EQ(config_find("server.port"), nullptr);
}

TEST_F(ConfigTest, BadFilesFailNamingTheFileAndStayUntouched) {
  const std::string bad_inputs[] = {
      std::string("server:\n  host: \"\xff\xfe\"\n"),  // not UTF-8
      "server: [unclosed\n",                         // not YAML
      "- a\n- b\n",                                  // top level is a list
      "just text\n",                                 // top level is text
      "server: !!python/object:os.system ls\n",      // object-building tag
      "storage: 3\n",                                // storage.base_dir cannot be read
  };
  // Every bad file must make load_config throw a ConfigError naming config.yaml, and the file must
  // be left byte for byte as written, not replaced with defaults.
  for (const auto& text : bad_inputs) {
    SCOPED_TRACE(text);
    write_file(paths().config_path, text);
    try {
      load_config();
      ADD_FAILURE() << "loading should fail";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find("config.yaml"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(paths().config_path), text);
  }
}

// A relative base_dir is resolved against the process working directory.
TEST_F(ConfigTest, RelativeBaseDirBecomesAbsoluteUnderWorkingDirectory) {
  write_config("storage:\n  base_dir: media_here\n");
  EXPECT_EQ(config_string("storage.base_dir"), (std::filesystem::current_path() / "media_here").string());
}

TEST_F(ConfigTest, SaveWritesSortedBlockYamlThatReadsBack) {
  // Non-ASCII text must be written as is, with no flow-style braces or brackets. Top-level keys
  // come out sorted, unknown keys such as zzz_extra are kept, and the saved config compares equal
  // after a reload.
  write_config("crawler:\n  user_agent: ほたみ\nzzz_extra: 1\n");
  save_config(config());
  const auto text = read_file(paths().config_path);
  EXPECT_NE(text.find("ほたみ"), std::string::npos);
  EXPECT_EQ(text.find('{'), std::string::npos);
  EXPECT_EQ(text.find('['), std::string::npos);
  EXPECT_NE(text.find("image_delay_min: 2.0"), std::string::npos);
  EXPECT_NE(text.find("port: 8765\n"), std::string::npos);
  EXPECT_NE(text.find("auto_enabled: true"), std::string::npos);
  std::vector<std::size_t> order;
  for (const char* key : {"archive:", "auth:", "crawler:", "ng_domains:", "retention:", "server:", "storage:", "ui:", "zzz_extra:"}) {
    // Each key is matched at a line start; the first key has no newline before it, so position 0
    // is checked separately with rfind.
    auto pos = text.find(std::string("\n") + key);
    if (text.rfind(key, 0) == 0) pos = 0;
    ASSERT_NE(pos, std::string::npos) << key;
    order.push_back(pos);
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  const auto saved = config();
  test_reload_config();
  EXPECT_EQ(config(), saved);
}

TEST_F(ConfigTest, TextsThatLookLikeOtherTypesSurviveASave) {
  // Texts YAML would read as a bool or number, or lose to trimming or emptiness, must be quoted on
  // save to reload as the same strings. The secret key saved with them must come back unchanged
  // too.
  config()["ui"]["mode"] = "true";
  config()["auth"]["password"] = "0123";
  config()["auth"]["username"] = " spaced ";
  config()["crawler"]["user_agent"] = "";
  save_config(config());
  const auto saved = config();
  test_reload_config();
  EXPECT_EQ(config_at("ui.mode"), "true");
  EXPECT_EQ(config_at("auth.password"), "0123");
  EXPECT_EQ(config_at("auth.username"), " spaced ");
  EXPECT_EQ(config_at("crawler.user_agent"), "");
  EXPECT_EQ(config_at("auth.secret_key"), saved["auth"]["secret_key"]);
}

TEST(DeepMerge, MappingsMergeOtherValuesReplace) {
  // deep_merge recurses only where both sides are mappings. a.x survives while a.y becomes 5, the
  // list is replaced, not joined, the mapping s gives way to the plain 3, and new keys are added.
  Json base = {{"a", {{"x", 1}, {"y", 2}}}, {"list", {1, 2, 3}}, {"s", {{"k", 1}}}};
  Json over = {{"a", {{"y", 5}}}, {"list", {9}}, {"s", 3}, {"new", "v"}};
  deep_merge(base, over);
  EXPECT_EQ(base, (Json{{"a", {{"x", 1}, {"y", 5}}}, {"list", {9}}, {"s", 3}, {"new", "v"}}));
}

}  // namespace
}  // namespace hotami
