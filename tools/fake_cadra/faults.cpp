/*
 * Fills a Faults value from a JSON object, one branch per fault name. Each entry is offered first
 * to the parser for engine faults, and what that leaves goes down the chain of names here. The
 * first refusal ends the parse, so a caller gets either a complete set or an error, not a
 * half-read one.
 */
#include "faults.hpp"

#include <set>
#include <string_view>

#include "standin.hpp"

using holvan::Json;
using holvan::Result;

namespace fake_cadra {

namespace {

// The set is sorted, so a refusal lists the choices in alphabetical order: a wrong "structured" is
// told "takes one of differ, off".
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
  HV_TRYV(holvan::standin::each_fault(value, [&](const std::string& name, const Json& v) -> Result<> {
    // A true answer means the entry now sits in f.engine, so the chain below must not see it and
    // refuse it as unknown.
    if (HV_TRY(holvan::standin::parse_engine_fault(name, v, f.engine))) return {};
    if (name == "no_id_block") {
      f.no_id_block = HV_TRY(holvan::standin::fault_flag(v, name));
    } else if (name == "fail_request") {
      f.fail_request = HV_TRY(holvan::standin::fault_count(v, name));
      if (*f.fail_request == 0) return holvan::fail("fault fail_request counts from 1");
    } else if (name == "bad_media_item") {
      f.bad_media_item = HV_TRY(one_of(v, name, {"text", "negative", "float", "missing"}));
    } else if (name == "structured") {
      f.structured = HV_TRY(one_of(v, name, {"off", "differ"}));
    } else if (name == "refuse_relink") {
      f.refuse_relink = HV_TRY(holvan::standin::fault_count(v, name));
      if (*f.refuse_relink == 0) return holvan::fail("fault refuse_relink counts from 1");
    } else if (name == "proxy_output") {
      f.proxy_output = HV_TRY(one_of(v, name, {"none", "folder", "outside"}));
    } else if (name == "proxy_crash") {
      f.proxy_crash = HV_TRY(holvan::standin::fault_flag(v, name));
    } else if (name == "backslashes") {
      f.backslashes = HV_TRY(holvan::standin::fault_flag(v, name));
    } else if (name == "zeros_answer") {
      // Zero is accepted here, unlike in the two counts above, and equals the field's default.
      f.zeros_answer = HV_TRY(holvan::standin::fault_count(v, name));
    } else if (name == "endless_answer") {
      f.endless_answer = HV_TRY(holvan::standin::fault_flag(v, name));
    } else {
      return holvan::fail("unknown fault " + name);
    }
    return {};
  }));
  return f;
}

}  // namespace fake_cadra
