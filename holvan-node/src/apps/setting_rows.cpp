#include "apps/setting_rows.hpp"

#include <algorithm>

namespace holvan {

std::string setting_label(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = key.find('.', start);
    parts.push_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::string label(parts.back());
  if (parts.size() >= 2) label = std::string(parts[parts.size() - 2]) + " " + label;
  std::replace(label.begin(), label.end(), '_', ' ');
  if (!label.empty() && label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 'a' + 'A');
  return label;
}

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
  const bool whole = holds(fields, "whole item");
  std::vector<Json> out;
  for (const auto& d : rows)
    if (whole || holds(fields, setting_label(d.key))) out.push_back(row(d, "a", "b"));
  return out;
}

}  // namespace holvan
