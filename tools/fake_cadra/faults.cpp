#include "faults.hpp"

#include <string_view>

#include "standin.hpp"

using holvan::Json;
using holvan::Result;

namespace fake_cadra {

namespace {

Result<std::string> one_of(const Json& v, std::string_view name, std::set<std::string_view> allowed) {
  if (!v.is_string() || !allowed.contains(v.as_string())) {
    std::string list;
    for (std::string_view a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
    return holvan::fail("fault " + std::string(name) + " takes one of " + list);
  }
  return v.as_string();
}

}  // namespace

Result<Faults> parse_faults(const Json& value) {
  Faults f;
  if (value.is_null()) return f;
  const holvan::JsonObject* obj = value.if_object();
  if (!obj) return holvan::fail("faults must be a JSON object");
  for (const auto& [name, v] : *obj) {
    if (v.is_null()) continue;
    if (name == "no_id_block") {
      if (!v.is_bool()) return holvan::fail("fault no_id_block takes true or false");
      f.no_id_block = v.as_bool();
    } else if (name == "refuse") {
      const holvan::JsonObject* m = v.if_object();
      if (!m) return holvan::fail("fault refuse takes an object: command -> text");
      for (const auto& [command, text] : *m) {
        if (!text.is_string()) return holvan::fail("fault refuse takes an object: command -> text");
        f.refuse[command] = text.as_string();
      }
    } else if (name == "fail_request") {
      f.fail_request = HV_TRY(holvan::standin::fault_count(v, name));
      if (*f.fail_request == 0) return holvan::fail("fault fail_request counts from 1");
    } else if (name == "slow_ms") {
      f.slow_ms = HV_TRY(holvan::standin::fault_count(v, name));
    } else if (name == "slow_commands") {
      HV_TRYV(holvan::standin::fault_texts(v, name, f.slow_commands));
    } else if (name == "exit_after") {
      f.exit_after = HV_TRY(holvan::standin::fault_count(v, name));
    } else if (name == "close_after") {
      f.close_after = HV_TRY(holvan::standin::fault_count(v, name));
    } else if (name == "noise") {
      std::set<std::string> kinds;
      HV_TRYV(holvan::standin::fault_texts(v, name, kinds));
      static const std::set<std::string> known{"text", "notification", "foreign_id", "float_id", "text_id"};
      for (const std::string& k : kinds) {
        if (k == "*") {
          f.noise = known;
        } else if (!known.contains(k)) {
          return holvan::fail("unknown noise kind " + k);
        } else {
          f.noise.insert(k);
        }
      }
    } else if (name == "bad_media_item") {
      f.bad_media_item = HV_TRY(one_of(v, name, {"text", "negative", "float", "missing"}));
    } else if (name == "structured") {
      f.structured = HV_TRY(one_of(v, name, {"off", "differ"}));
    } else {
      return holvan::fail("unknown fault " + name);
    }
  }
  return f;
}

Json merge_faults(const Json& base, const Json& change) {
  Json out = base.is_object() ? base : Json::object();
  if (const holvan::JsonObject* c = change.if_object()) {
    for (const auto& [name, v] : *c) {
      if (v.is_null()) {
        out.as_object().erase(name);
      } else {
        out.as_object().insert_or_assign(name, v);
      }
    }
  }
  return out;
}

}  // namespace fake_cadra
