/*
 * Compares two JSON states leaf by leaf, turns dotted setting paths into pointers, and finds the
 * name to show for an account. The comparison flattens both states into maps sorted by path and
 * merges them in one pass. The name search asks one source after another; a helper that returns
 * none hands over to the next, and the account text ends the chain.
 */
#include "approve/names.hpp"

#include "connector_helpers/connector_helpers.hpp"
#include "merge.hpp"
#include "node/folder_files.hpp"
#include "records.hpp"
#include "workflow.hpp"

namespace holvan {

std::vector<SettingDiff> union_keys(const Json& a, const Json& b) {
  // Stands for the value on the side that lacks a path, so a leaf that is null on one side and
  // missing on the other counts as equal and is not listed.
  static const Json kNull;
  const auto left = flatten_state(a);
  const auto right = flatten_state(b);
  std::vector<SettingDiff> out;
  // Both maps are in path order: walk them side by side.
  auto l = left.begin(), r = right.begin();
  auto take = [&](const std::string& path, const Json& first, const Json& second) {
    if (first != second) out.push_back(SettingDiff{path, first, second});
  };
  while (l != left.end() || r != right.end()) {
    // The end tests come first because an ended iterator must not be read; the ended side counts
    // as greater, so the other runs out. With paths a, c on the left and b, c on the right, the
    // order goes -1 for a, 1 for b, then 0 for c, which compares both values.
    const int order = l == left.end() ? 1 : r == right.end() ? -1 : l->first.compare(r->first);
    if (order < 0) {
      take(l->first, *l->second, kNull);
      ++l;
    } else if (order > 0) {
      take(r->first, kNull, *r->second);
      ++r;
    } else {
      take(l->first, *l->second, *r->second);
      ++l;
      ++r;
    }
  }
  return out;
}

std::string setting_pointer(std::string_view path) {
  std::string out = "/";
  for (char c : path) out += c == '.' ? '/' : c;
  return out;
}

Json* find_pointer(Json& root, std::string_view pointer) {
  return json_pointer(root, pointer);
}

namespace {

std::optional<std::string> name_from_names_file(const Project& project, std::string_view account) {
  for (const auto& [device, entry] : read_peer_names(project)) {
    const Json* who = entry.get("account");
    if (!who || !who->is_string() || who->as_string() != account) continue;
    const Json* name = entry.get("name");
    if (name && name->is_string()) return name->as_string();
    return std::nullopt;  // the first matching entry decides
  }
  return std::nullopt;
}

std::optional<std::string> name_from_genesis(const Project& project, std::string_view account) {
  auto bytes = project.store->get(project.id());
  if (!bytes) return std::nullopt;
  // The genesis object carries a single certificate, so this source can name only the account that
  // signed it.
  auto genesis = parse_signed_genesis(*bytes);
  if (!genesis || genesis->cert.body.account != account) return std::nullopt;
  return genesis->cert.body.name;
}

std::optional<std::string> name_from_refs(const Project& project, std::string_view account) {
  for (const ObjectId& id : project.sync.ref_ids.get()) {
    // An update that does not load is passed over rather than ending the search. If an account's
    // certificates carry different names, the one under the lowest update id is shown.
    auto ref = load_signed_ref(*project.store, id);
    if (ref && ref->cert.body.account == account) return ref->cert.body.name;
  }
  return std::nullopt;
}

}  // namespace

std::string account_name(const Hub& hub, const Project& project, std::string_view account) {
  if (const auto cert = hub.identity.certificate(); cert->body.account == account) return cert->body.name;
  if (auto name = name_from_names_file(project, account)) return *name;
  if (auto name = name_from_genesis(project, account)) return *name;
  if (auto name = name_from_refs(project, account)) return *name;
  return std::string(account);
}

}  // namespace holvan
