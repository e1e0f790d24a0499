// The settings form: reading the posted fields and bounding them before they are stored.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/web/settings_routes.hpp"
#include "platform/params.hpp"

namespace hotami::web {
namespace {

using detail::apply_settings;
using detail::read_settings_form;
using detail::SettingsForm;

// Every field sits inside its allowed range, so a case that changes some fields leaves the rest
// stored as given, and a failure points only at what the case changed.
SettingsForm middle_values() {
  SettingsForm f;
  f.check_interval_min = 120;
  f.check_interval_max = 300;
  f.image_delay_min = 2.0;
  f.image_delay_max = 5.0;
  f.thread_delay_min = 5.0;
  f.thread_delay_max = 10.0;
  f.page_delay_min = 1.5;
  f.page_delay_max = 4.0;
  f.max_file_size_mb = 500;
  f.unconfirmed_days = 30;
  f.confirmed_days = 90;
  f.archive_auto_enabled = true;
  f.archive_auto_days = 30;
  return f;
}

// One case: a trace label, an edit applied to the middle form before storing, and the JSON
// pointers into the config with the value each must hold afterwards.
struct BoundCase {
  const char* name;
  std::function<void(SettingsForm&)> post;
  std::vector<std::pair<nlohmann::json::json_pointer, nlohmann::json>> stored;
};

// The expected values give the bounds. The check interval is at least 60 with no ceiling. The
// image pause maximum runs from 1.0 to 120.0 and its minimum is at most 60. The thread pause
// minimum is at most 120 and its maximum at most 300. The page pause is at least 0.5, the size is
// 1 to 2048, and day counts are at least 1. Each maximum is raised to its clamped minimum: image
// minimum 90 becomes 60, so maximum 10 becomes 60, not 90.
TEST(SettingsBounds, EachMinimumIsClampedFirstThenItsMaximum) {
  using ptr = nlohmann::json::json_pointer;
  const BoundCase cases[] = {
      {"interval below the floor",
       [](auto& f) { f.check_interval_min = 30, f.check_interval_max = 45; },
       {{ptr("/crawler/check_interval_min"), 60}, {ptr("/crawler/check_interval_max"), 60}}},
      {"interval has no ceiling",
       [](auto& f) { f.check_interval_min = 100000, f.check_interval_max = 200000; },
       {{ptr("/crawler/check_interval_min"), 100000}, {ptr("/crawler/check_interval_max"), 200000}}},
      {"image pauses outside both ends",
       [](auto& f) { f.image_delay_min = 0.2, f.image_delay_max = 500; },
       {{ptr("/crawler/image_delay_min"), 1.0}, {ptr("/crawler/image_delay_max"), 120.0}}},
      {"image maximum below a clamped minimum",
       [](auto& f) { f.image_delay_min = 90, f.image_delay_max = 10; },
       {{ptr("/crawler/image_delay_min"), 60.0}, {ptr("/crawler/image_delay_max"), 60.0}}},
      {"thread pauses above their ceilings",
       [](auto& f) { f.thread_delay_min = 200, f.thread_delay_max = 1000; },
       {{ptr("/crawler/thread_delay_min"), 120.0}, {ptr("/crawler/thread_delay_max"), 300.0}}},
      {"page maximum raised to the clamped minimum",
       [](auto& f) { f.page_delay_min = 0.1, f.page_delay_max = 0.2; },
       {{ptr("/crawler/page_delay_min"), 0.5}, {ptr("/crawler/page_delay_max"), 0.5}}},
      {"fractional pauses inside the range are kept",
       [](auto& f) { f.page_delay_min = 0.75, f.page_delay_max = 2.25; },
       {{ptr("/crawler/page_delay_min"), 0.75}, {ptr("/crawler/page_delay_max"), 2.25}}},
      {"size limit below one", [](auto& f) { f.max_file_size_mb = 0; }, {{ptr("/crawler/max_file_size_mb"), 1}}},
      {"size limit above 2048", [](auto& f) { f.max_file_size_mb = 5000; }, {{ptr("/crawler/max_file_size_mb"), 2048}}},
      {"retention below one day",
       [](auto& f) { f.unconfirmed_days = 0, f.confirmed_days = -5; },
       {{ptr("/retention/unconfirmed_days"), 1}, {ptr("/retention/confirmed_days"), 1}}},
      {"archive age below one day", [](auto& f) { f.archive_auto_days = 0; }, {{ptr("/archive/auto_days"), 1}}},
      {"automatic archiving off",
       [](auto& f) { f.archive_auto_enabled = false; },
       {{ptr("/archive/auto_enabled"), false}}},
  };
  // Each case starts from a fresh middle form and an empty config object, so apply_settings itself
  // must create every section the case checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto form = middle_values();
    c.post(form);
    nlohmann::json cfg = nlohmann::json::object();
    apply_settings(form, cfg);
    for (const auto& [where, value] : c.stored) {
      SCOPED_TRACE(where.to_string());
      ASSERT_TRUE(cfg.contains(where));
      EXPECT_EQ(cfg[where], value);
      // Whole-number settings stay whole numbers; pauses are stored as fractional numbers.
      EXPECT_EQ(cfg[where].is_number_float(), value.is_number_float());
    }
  }
}

// Keys outside the form, such as credentials and crawler settings the form lacks, survive
// untouched. A section holding a non-mapping value is replaced by a mapping. A form key already
// present is overwritten with the posted value.
TEST(SettingsBounds, OnlyTheFormsKeysChangeAndMissingSectionsAreCreated) {
  nlohmann::json cfg = {
      {"auth", {{"username", "u"}, {"password", "p"}, {"secret_key", "k"}}},
      {"crawler",
       {{"request_timeout", 180}, {"user_agent", "UA"}, {"probe_delay_min", 0.8}, {"check_interval_min", 5}}},
      {"retention", "not a mapping"},
      {"ng_domains", {"x.com"}},
  };
  auto before = cfg;
  apply_settings(middle_values(), cfg);

  EXPECT_EQ(cfg["auth"], before["auth"]);
  EXPECT_EQ(cfg["ng_domains"], before["ng_domains"]);
  EXPECT_EQ(cfg["crawler"]["request_timeout"], 180);
  EXPECT_EQ(cfg["crawler"]["user_agent"], "UA");
  EXPECT_EQ(cfg["crawler"]["probe_delay_min"], 0.8);
  // The old 5 is neither kept nor clamped; the form's 120 replaces it.
  EXPECT_EQ(cfg["crawler"]["check_interval_min"], 120);
  EXPECT_EQ(cfg["retention"], (nlohmann::json{{"unconfirmed_days", 30}, {"confirmed_days", 90}}));
  EXPECT_EQ(cfg["archive"], (nlohmann::json{{"auto_enabled", true}, {"auto_days", 30}}));
  EXPECT_EQ(cfg.size(), before.size() + 1);  // the archive section
}

http::Request form_request(http::Params fields) {
  http::Request r;
  r.method = "POST";
  r.path = "/settings";
  r.form_params = std::move(fields);
  return r;
}

// Every field the reader requires, as text the way a browser posts it. The two archive fields are
// left out so their defaults can be tested.
http::Params full_form() {
  return {{"check_interval_min", "120"}, {"check_interval_max", "300"}, {"image_delay_min", "2"},
          {"image_delay_max", "5.5"},    {"thread_delay_min", "5"},     {"thread_delay_max", "10"},
          {"page_delay_min", "1.5"},     {"page_delay_max", "4"},       {"max_file_size_mb", "500"},
          {"unconfirmed_days", "30"},    {"confirmed_days", "90"}};
}

// Removes every entry with that name, so the result lacks the field even if it appeared twice.
http::Params without(http::Params fields, const std::string& name) {
  std::erase_if(fields, [&](const auto& kv) { return kv.first == name; });
  return fields;
}

// Removing first leaves the new value as the only entry under that name.
http::Params with(http::Params fields, const std::string& name, const std::string& value) {
  fields = without(std::move(fields), name);
  fields.emplace_back(name, value);
  return fields;
}

// With no archive fields posted, automatic archiving is off and the age defaults to 30 days. The
// flag is true only for the exact text 1, so on, true, empty and 01 all read as false.
TEST(SettingsForm, ArchiveFieldsAreOptionalAndTheFlagIsExactlyOne) {
  auto f = read_settings_form(form_request(full_form()));
  EXPECT_EQ(f.check_interval_min, 120);
  EXPECT_DOUBLE_EQ(f.image_delay_max, 5.5);
  EXPECT_FALSE(f.archive_auto_enabled);
  EXPECT_EQ(f.archive_auto_days, 30);

  const std::pair<const char*, bool> flags[] = {
      {"1", true}, {"on", false}, {"true", false}, {"", false}, {"01", false}};
  for (const auto& [value, expected] : flags) {
    SCOPED_TRACE(value);
    EXPECT_EQ(read_settings_form(form_request(with(full_form(), "archive_auto_enabled", value))).archive_auto_enabled,
              expected);
  }
  // An empty age counts as absent and falls back to 30 rather than being refused.
  EXPECT_EQ(read_settings_form(form_request(with(full_form(), "archive_auto_days", ""))).archive_auto_days, 30);
  EXPECT_EQ(read_settings_form(form_request(with(full_form(), "archive_auto_days", "7"))).archive_auto_days, 7);
}

// Each bad value replaces one valid field. ValidationError is raised for empty text, non-numeric
// text, nan, inf, a fraction in a whole-number field and trailing text. A malformed archive age is
// refused too, even though that field may be left out.
TEST(SettingsForm, MissingOrMalformedFieldsAreRefused) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"check_interval_min", ""},     {"check_interval_max", "abc"}, {"image_delay_min", "fast"},
      {"thread_delay_max", "nan"},    {"page_delay_min", "inf"},     {"max_file_size_mb", "1.5"},
      {"unconfirmed_days", "3 days"}, {"archive_auto_days", "x"},
  };
  for (const auto& [name, value] : bad) {
    SCOPED_TRACE(name + "=" + value);
    EXPECT_THROW(read_settings_form(form_request(with(full_form(), name, value))), http::ValidationError);
  }
  // Every field of the full form is required: dropping any one of them throws.
  for (const auto& [name, value] : full_form()) {
    SCOPED_TRACE("without " + name);
    EXPECT_THROW(read_settings_form(form_request(without(full_form(), name))), http::ValidationError);
  }
}

}  // namespace
}  // namespace hotami::web
