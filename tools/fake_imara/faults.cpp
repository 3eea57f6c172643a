/*
 * Turns a JSON set of named faults into a Faults value and back again. parse_faults starts from a
 * default Faults and gives each entry to the branch for its name, which checks the value and fills
 * one field; the first bad entry ends the parse with an error. faults_json goes the other way and
 * writes just the settings that differ from their resting state, building on shape(), which holds
 * the settings for the sample document. The names are spelled out separately in both directions,
 * so a new fault needs a branch in parse_faults and a line in faults_json or shape().
 */
#include "faults.hpp"

#include "engine_faults.hpp"
#include "standin.hpp"

#include <string_view>

using holvan::Json;
using holvan::JsonObject;
using holvan::Result;

namespace fake_imara {

namespace {

Result<uint64_t> positive(const Json& v, std::string_view name) {
  if (!v.is_u64() || v.as_u64() == 0) return holvan::fail("fault " + std::string(name) + " takes a whole number above 0");
  return v.as_u64();
}

// Takes one kind or a list of them and appends to out in the order given, keeping repeats: a list
// naming the same kind twice queues it twice. An empty list adds nothing. On a bad entry the kinds
// before it stay in out, which does no harm because parse_faults then drops its whole Faults.
Result<> malformed(const Json& v, std::deque<std::string>& out) {
  auto one = [&](const Json& kind) -> Result<> {
    if (!kind.is_string()) return holvan::fail("fault malformed takes a kind or a list of kinds");
    if (!kMalformedKinds.contains(kind.as_string())) return holvan::fail("unknown malformed kind " + kind.as_string());
    out.push_back(kind.as_string());
    return {};
  };
  if (const Json::Array* list = v.if_array()) {
    for (const Json& e : *list) HV_TRYV(one(e));
    return {};
  }
  return one(v);
}

// A "*" anywhere in the set stands for all names and is written as plain true, so other names
// beside it are not listed. Otherwise the list comes out in the set's sorted order, not the order
// it was asked in.
Json text_list(const std::set<std::string>& names) {
  if (names.contains("*")) return Json(true);
  Json list = Json::array();
  for (const std::string& n : names) list.push_back(n);
  return list;
}

}  // namespace

// Tests whether a setting is present, not its value, so layers set to 0 is still written as 0.
Json Faults::shape() const {
  Json out = Json::object();
  if (layers) out["layers"] = *layers;
  if (tiles_per_layer) out["tiles_per_layer"] = *tiles_per_layer;
  if (depth) out["depth"] = *depth;
  if (huge_object) out["huge_object"] = *huge_object;
  return out;
}

Result<Faults> parse_faults(const Json& value) {
  Faults f;
  HV_TRYV(holvan::standin::each_fault(value, [&](const std::string& name, const Json& v) -> Result<> {
    if (name == "refuse_token") {
      f.refuse_token = HV_TRY(holvan::standin::fault_flag(v, name));
    } else if (name == "refuse") {
      HV_TRYV(holvan::standin::parse_refusals(v, f.refuse));
    } else if (name == "stale_imports") {
      f.stale_imports = HV_TRY(holvan::standin::fault_count(v, name));
    } else if (name == "slow_ms") {
      f.slow_ms = HV_TRY(holvan::standin::fault_count(v, name));
    } else if (name == "slow_commands") {
      HV_TRYV(holvan::standin::fault_texts(v, name, f.slow_commands));
    } else if (name == "slow_at") {
      // Zero is refused here, while exit_after and its neighbours leave the range check to
      // fault_count.
      f.slow_at = HV_TRY(positive(v, name));
    } else if (name == "exit_after" || name == "crash_after") {
      f.exit_after = HV_TRY(holvan::standin::fault_count(v, name));
    } else if (name == "close_after") {
      f.close_after = HV_TRY(holvan::standin::fault_count(v, name));
    } else if (name == "hang_after") {
      f.hang_after = HV_TRY(holvan::standin::fault_count(v, name));
    } else if (name == "malformed") {
      HV_TRYV(malformed(v, f.malformed));
    } else if (name == "ok_text") {
      HV_TRYV(holvan::standin::fault_texts(v, name, f.ok_text));
    } else if (name == "long_line") {
      f.long_line = HV_TRY(holvan::standin::fault_count(v, name));
    } else if (name == "zeros_answer") {
      f.zeros_answer = HV_TRY(holvan::standin::fault_count(v, name));
    } else if (name == "endless_answer") {
      f.endless_answer = HV_TRY(holvan::standin::fault_flag(v, name));
    } else if (name == "missing_times") {
      f.missing_times = HV_TRY(holvan::standin::fault_count(v, name));
    } else if (name == "bad_object") {
      f.bad_object = HV_TRY(holvan::standin::fault_count(v, name));
    } else if (name == "page_objects") {
      f.page_objects = HV_TRY(positive(v, name));
    } else if (name == "page_bytes") {
      f.page_bytes = HV_TRY(positive(v, name));
    } else if (name == "layers") {
      f.layers = HV_TRY(holvan::standin::fault_count(v, name));
    } else if (name == "tiles_per_layer") {
      f.tiles_per_layer = HV_TRY(holvan::standin::fault_count(v, name));
    } else if (name == "depth") {
      f.depth = HV_TRY(holvan::standin::fault_count(v, name));
    } else if (name == "huge_object") {
      f.huge_object = HV_TRY(holvan::standin::fault_count(v, name));
    } else {
      // A misspelt name fails the whole set instead of being skipped.
      return holvan::fail("unknown fault " + name);
    }
    return {};
  }));
  return f;
}

Json faults_json(const Faults& f) {
  Json out = f.shape();
  if (f.refuse_token) out["refuse_token"] = true;
  if (!f.refuse.empty()) {
    Json m = Json::object();
    for (const auto& [command, text] : f.refuse) m[command] = text;
    out["refuse"] = std::move(m);
  }
  // For a plain count zero means off and is left out.
  if (f.stale_imports) out["stale_imports"] = f.stale_imports;
  if (f.slow_ms) out["slow_ms"] = f.slow_ms;
  if (!f.slow_commands.empty()) out["slow_commands"] = text_list(f.slow_commands);
  if (f.slow_at) out["slow_at"] = *f.slow_at;
  // These are tested for presence, so an exit_after of 0 is kept in the answer.
  if (f.exit_after) out["exit_after"] = *f.exit_after;
  if (f.close_after) out["close_after"] = *f.close_after;
  if (f.hang_after) out["hang_after"] = *f.hang_after;
  if (!f.malformed.empty()) {
    Json list = Json::array();
    for (const std::string& k : f.malformed) list.push_back(k);
    out["malformed"] = std::move(list);
  }
  if (!f.ok_text.empty()) out["ok_text"] = text_list(f.ok_text);
  if (f.long_line) out["long_line"] = *f.long_line;
  if (f.zeros_answer > 0) out["zeros_answer"] = f.zeros_answer;
  if (f.endless_answer) out["endless_answer"] = true;
  if (f.missing_times) out["missing_times"] = f.missing_times;
  if (f.bad_object) out["bad_object"] = f.bad_object;
  // The page limits hold a value even when nobody set them, so they are compared with their
  // defaults; asking for exactly the default leaves no trace here.
  if (f.page_objects != kDefaultPageObjects) out["page_objects"] = f.page_objects;
  if (f.page_bytes != kDefaultPageBytes) out["page_bytes"] = f.page_bytes;
  return out;
}

Json merge_faults(const Json& base, const Json& change) {
  // The pair ties crash_after to exit_after, the name faults_json writes, matching the shared
  // branch in parse_faults.
  return holvan::standin::merge_faults(base, change, {{"crash_after", "exit_after"}});
}

}  // namespace fake_imara
