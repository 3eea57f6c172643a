// The rows kept for review answers.
#include "apps/setting_rows.hpp"

#include <gtest/gtest.h>

using namespace holvan;

TEST(SettingRows, KeptRowsAndTheirForms) {
  std::vector<SettingDiff> rows{{"crs.exposure", Json(1), Json(2)}, {"crs.wb.temp", Json(nullptr), Json("5000")}};
  auto all = setting_rows(rows);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(write_json(all[1]), R"({"main":null,"member":"5000","setting":"crs.wb.temp"})");

  // With the flag set every row is kept; with it clear only rows whose label is listed, so an
  // empty list keeps none. The label here drops the first part of the path: "crs.wb.temp" is
  // picked by "Wb temp".
  EXPECT_EQ(changed_setting_rows(rows, true, {}).size(), 2u);
  EXPECT_TRUE(changed_setting_rows(rows, false, {}).empty());
  auto picked = changed_setting_rows(rows, false, {"Wb temp"});
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].get("setting")->as_string(), "crs.wb.temp");

  // "whole item" keeps both rows although neither has that label. Clash labels keep the first part
  // of the path, so "Crs exposure" finds crs.exposure and plain "exposure" finds nothing.
  auto clash = clash_setting_rows(rows, {"whole item"});
  ASSERT_EQ(clash.size(), 2u);
  EXPECT_EQ(write_json(clash[0]), R"({"a":1,"b":2,"setting":"crs.exposure"})");
  EXPECT_EQ(clash_setting_rows(rows, {"Crs exposure"}).size(), 1u);
  EXPECT_TRUE(clash_setting_rows(rows, {"exposure"}).empty()) << "labels compare byte for byte";

  // A label that starts outside a-z is upper-cased as the merge writes it into a clash's fields.
  std::vector<SettingDiff> accented{{"\xC3\xA9talonnage", Json(1), Json(2)}};
  // The case change turns the bytes C3 A9 into C3 89, so a rule for a-z alone would miss this row.
  EXPECT_EQ(clash_setting_rows(accented, {"\xC3\x89talonnage"}).size(), 1u);
}
