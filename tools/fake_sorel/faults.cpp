/*
 * Turns the JSON fault object into a Faults value. Each entry is offered first to the engine's
 * shared fault parser, and only a name it does not take reaches the chain of names here, where
 * helpers check the value's shape and fill the matching field. An error inside the callback ends
 * the parse through the HV_TRY macros, so a caller gets a complete Faults or an error, not a
 * half-filled one.
 */
#include "faults.hpp"

#include "standin.hpp"

#include <string_view>

using holvan::Json;
using holvan::Result;

namespace fake_sorel {

namespace {

// Adds to `out` while checking, so a bad element leaves the earlier ids in it; parse_faults then
// drops the whole Faults. Repeated ids collapse in the set: [3, 3] gives one entry, and an empty
// list is accepted.
Result<> ids(const Json& v, std::string_view name, std::set<uint64_t>& out) {
  const Json::Array* list = v.if_array();
  if (!list) return holvan::fail("fault " + std::string(name) + " takes a list of photo ids");
  for (const Json& e : *list) {
    if (!e.is_u64()) return holvan::fail("fault " + std::string(name) + " takes a list of photo ids");
    out.insert(e.as_u64());
  }
  return {};
}

}  // namespace

Result<Faults> parse_faults(const Json& value) {
  Faults f;
  HV_TRYV(holvan::standin::each_fault(value, [&](const std::string& name, const Json& v) -> Result<> {
    if (HV_TRY(holvan::standin::parse_engine_fault(name, v, f.engine))) return {};
    if (name == "unknown") {
      HV_TRYV(holvan::standin::fault_texts(v, name, f.unknown));
    } else if (name == "inspect_many") {
      if (!v.is_string() || (v.as_string() != "missing" && v.as_string() != "object"))
        return holvan::fail("fault inspect_many takes \"missing\" or \"object\"");
      f.inspect_many = v.as_string();
    } else if (name == "error_with_result") {
      HV_TRYV(holvan::standin::fault_texts(v, name, f.error_with_result));
    } else if (name == "ok_text") {
      HV_TRYV(holvan::standin::fault_texts(v, name, f.ok_text));
    } else if (name == "prevex_no_header") {
      f.prevex_no_header = HV_TRY(holvan::standin::fault_flag(v, name));
    } else if (name == "prevex_no_file") {
      f.prevex_no_file = HV_TRY(holvan::standin::fault_flag(v, name));
    } else if (name == "delay_imports") {
      f.delay_imports = HV_TRY(holvan::standin::fault_count(v, name));
    } else if (name == "unreadable") {
      HV_TRYV(ids(v, name, f.unreadable));
    } else if (name == "no_ids") {
      // Two shapes are taken: a boolean switches the fault for the whole catalog, a list names
      // single photos. Faults::hides_id joins the two.
      if (v.is_bool()) {
        f.no_ids_all = v.as_bool();
      } else {
        HV_TRYV(ids(v, name, f.no_ids));
      }
    } else if (name == "total_never_ends") {
      f.total_never_ends = HV_TRY(holvan::standin::fault_flag(v, name));
    } else {
      return holvan::fail("unknown fault " + name);
    }
    return {};
  }));
  return f;
}

}  // namespace fake_sorel
