// Reading the answers and logged events of real daemons in tests: a missing
// key gives a text that fails the check instead of stopping the run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "atomic_file.hpp"
#include "json.hpp"

namespace holvan::e2e {

// The text under `key`; empty when there is none.
inline std::string text_at(const Json& object, std::string_view key) {
  const Json* value = object.is_object() ? object.get(key) : nullptr;
  return value && value->is_string() ? value->as_string() : std::string();
}

// The object under `key`; null when there is none.
inline Json object_at(const Json& object, std::string_view key) {
  const Json* value = object.is_object() ? object.get(key) : nullptr;
  return value && value->is_object() ? *value : Json();
}

// An item's text size in an app.json as a toy window holds it.
inline std::string size_in(const std::filesystem::path& app_json, std::string_view key) {
  auto parsed = parse_json(read_file(app_json).value_or(""));
  if (!parsed || !parsed->is_object()) return "(no app.json)";
  const Json* size = parsed->get(key);
  for (std::string_view step : {"state", "text", "size"}) size = size && size->is_object() ? size->get(step) : nullptr;
  return size ? write_json(*size) : "(no size)";
}

// The compact text of the value under `key`.
inline std::string written(const Json& object, std::string_view key) {
  const Json* value = object.is_object() ? object.get(key) : nullptr;
  return value ? write_json(*value) : "(no " + std::string(key) + ")";
}

// The last event of a daemon's log named `name` whose text holds `part`.
inline std::optional<Json> last_event(const std::string& log, std::string_view name, std::string_view part) {
  constexpr std::string_view kPrefix = "[holvand] ";
  const std::string tag = R"("event":")" + std::string(name) + "\"";
  std::optional<Json> found;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string_view line = std::string_view(log).substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(kPrefix) || line.find(tag) == std::string_view::npos ||
        line.find(part) == std::string_view::npos)
      continue;
    if (auto event = parse_json(line.substr(kPrefix.size()))) found = std::move(*event);
  }
  return found;
}

}  // namespace holvan::e2e
