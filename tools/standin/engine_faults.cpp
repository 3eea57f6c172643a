#include "engine_faults.hpp"

#include "standin.hpp"

namespace holvan::standin {

const std::string* EngineFaults::refusal(const std::string& command) const {
  auto found = refuse.find(command);
  // A command's own text wins over the one for "*". The pointer given back is into refuse and
  // lasts only while that entry does.
  if (found == refuse.end()) found = refuse.find("*");
  return found == refuse.end() ? nullptr : &found->second;
}

Result<> parse_refusals(const Json& v, std::map<std::string, std::string>& out) {
  const JsonObject* m = v.if_object();
  if (!m) return fail("fault refuse takes an object: command -> text");
  for (const auto& [command, text] : *m) {
    if (!text.is_string()) return fail("fault refuse takes an object: command -> text");
    out[command] = text.as_string();
  }
  return {};
}

Result<bool> parse_engine_fault(std::string_view name, const Json& v, EngineFaults& f) {
  if (name == "refuse") {
    HV_TRYV(parse_refusals(v, f.refuse));
  } else if (name == "slow_ms") {
    f.slow_ms = HV_TRY(fault_count(v, name));
  } else if (name == "slow_commands") {
    HV_TRYV(fault_texts(v, name, f.slow_commands));
  } else if (name == "exit_after") {
    f.exit_after = HV_TRY(fault_count(v, name));
  } else if (name == "close_after") {
    f.close_after = HV_TRY(fault_count(v, name));
  } else if (name == "noise") {
    std::set<std::string> kinds;
    HV_TRYV(fault_texts(v, name, kinds));
    static const std::set<std::string> known{"text", "notification", "foreign_id", "float_id", "text_id"};
    for (const std::string& k : kinds) {
      // fault_texts turns the value true into "*", which here means all the known kinds.
      if (k == "*") {
        f.noise = known;
      } else if (!known.contains(k)) {
        return fail("unknown noise kind " + k);
      } else {
        f.noise.insert(k);
      }
    }
  } else {
    // No error: a known name with a bad value fails above instead.
    return false;
  }
  return true;
}

Json merge_faults(const Json& base, const Json& change, const std::map<std::string, std::string>& aliases) {
  Json out = base.is_object() ? base : Json::object();
  if (const JsonObject* c = change.if_object()) {
    for (const auto& [given, v] : *c) {
      // Without this, one switch could be kept under two names, and a null for one would leave the
      // other.
      auto alias = aliases.find(given);
      const std::string& name = alias == aliases.end() ? given : alias->second;
      if (v.is_null()) {
        out.as_object().erase(name);
      } else {
        out.as_object().insert_or_assign(name, v);
      }
    }
  }
  return out;
}

}  // namespace holvan::standin
