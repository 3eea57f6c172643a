/*
 * Turns setting diffs into JSON rows for the review answers, in the order of the input; the
 * filtered variants turn a diff's key into its label and look that label up in a list by linear
 * search.
 */
#include "apps/setting_rows.hpp"

#include <algorithm>

namespace holvan {

namespace {

Json row(const SettingDiff& d, const char* first, const char* second) {
  return Json(JsonObject{{"setting", d.key}, {first, d.first}, {second, d.second}});
}

bool holds(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

std::vector<Json> setting_rows(const std::vector<SettingDiff>& rows) {
  std::vector<Json> out;
  for (const auto& d : rows) out.push_back(row(d, "main", "member"));
  return out;
}

std::vector<Json> changed_setting_rows(const std::vector<SettingDiff>& rows, bool whole,
                                       const std::vector<std::string>& labels) {
  std::vector<Json> out;
  for (const auto& d : rows)
    if (whole || holds(labels, setting_label(d.key))) out.push_back(row(d, "main", "member"));
  return out;
}

std::vector<Json> clash_setting_rows(const std::vector<SettingDiff>& rows, const std::vector<std::string>& fields) {
  // With kWholeItemLabel in the list each diff gives a row, whatever else the list names; an empty
  // list gives no rows, since no label can match.
  const bool whole = holds(fields, kWholeItemLabel);
  std::vector<Json> out;
  for (const auto& d : rows)
    if (whole || holds(fields, setting_label(d.key))) out.push_back(row(d, "a", "b"));
  return out;
}

}  // namespace holvan
