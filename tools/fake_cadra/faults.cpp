#include "faults.hpp"

#include <set>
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
    if (HV_TRY(holvan::standin::parse_engine_fault(name, v, f.engine))) continue;
    if (name == "no_id_block") {
      if (!v.is_bool()) return holvan::fail("fault no_id_block takes true or false");
      f.no_id_block = v.as_bool();
    } else if (name == "fail_request") {
      f.fail_request = HV_TRY(holvan::standin::fault_count(v, name));
      if (*f.fail_request == 0) return holvan::fail("fault fail_request counts from 1");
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

}  // namespace fake_cadra
