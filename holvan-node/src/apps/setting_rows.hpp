// The "settings" rows of the review answers: one row per setting whose value
// differs between two sides, as {"setting", "main", "member"} for a member's
// waiting work and {"setting", "a", "b"} for a clash, filtered by the field
// labels (`setting_label`) the change or the clash names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "merge.hpp"

namespace holvan {

// One differing setting: its dotted key and its value on each side (null when a side lacks it).
struct SettingDiff {
  std::string key;
  Json first;
  Json second;
};

// Every row as {"main": first, "member": second, "setting": key}.
std::vector<Json> setting_rows(const std::vector<SettingDiff>& rows);
// The same, but unless `whole` only the rows whose label is among `labels`.
std::vector<Json> changed_setting_rows(const std::vector<SettingDiff>& rows, bool whole,
                                       const std::vector<std::string>& labels);
// The rows a clash names (all when its fields hold "whole item"), as {"a", "b", "setting"}.
std::vector<Json> clash_setting_rows(const std::vector<SettingDiff>& rows, const std::vector<std::string>& fields);

}  // namespace holvan
