// Labels of setting keys and the rows kept for review answers.
#include "apps/setting_rows.hpp"

#include <gtest/gtest.h>

using namespace holvan;

TEST(SettingRows, Labels) {
  struct Case {
    const char* key;
    const char* label;
  } cases[] = {
      {"crs.white_balance.temp", "White balance temp"},
      {"exposure", "Exposure"},
      {"a.b", "A b"},
      {"x..y", " y"},
      {"", ""},
      {"crs.Tone_curve", "Crs Tone curve"},
  };
  for (const auto& c : cases) EXPECT_EQ(setting_label(c.key), c.label) << c.key;
}

TEST(SettingRows, KeptRowsAndTheirForms) {
  std::vector<SettingDiff> rows{{"crs.exposure", Json(1), Json(2)}, {"crs.wb.temp", Json(nullptr), Json("5000")}};
  auto all = setting_rows(rows);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(write_json(all[1]), R"({"main":null,"member":"5000","setting":"crs.wb.temp"})");

  EXPECT_EQ(changed_setting_rows(rows, true, {}).size(), 2u);
  EXPECT_TRUE(changed_setting_rows(rows, false, {}).empty());
  auto picked = changed_setting_rows(rows, false, {"Wb temp"});
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].get("setting")->as_string(), "crs.wb.temp");

  auto clash = clash_setting_rows(rows, {"whole item"});
  ASSERT_EQ(clash.size(), 2u);
  EXPECT_EQ(write_json(clash[0]), R"({"a":1,"b":2,"setting":"crs.exposure"})");
  EXPECT_EQ(clash_setting_rows(rows, {"Crs exposure"}).size(), 1u);
  EXPECT_TRUE(clash_setting_rows(rows, {"exposure"}).empty()) << "labels compare byte for byte";
}
