// What the approval tests do to one project folder that several devices
// share: versions committed straight into the store, ref updates signed as
// a device would sign them, and the items of a version or of the window
// with the clash records left out.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/sync_sets.hpp"
#include "node/work_tests.hpp"
#include "clock.hpp"
#include "node/folder_files.hpp"
#include "node/hub.hpp"
#include "node_fixture.hpp"
#include "project.hpp"
#include "tree.hpp"
#include "workflow.hpp"

namespace holvan::nodetest {

// A version by `who` on `parents` (none: the first): the first parent's tree with `items` set.
inline ObjectId commit_items(const Project& project, const Hub& who, const std::vector<ObjectId>& parents,
                             const AppItems& items) {
  const ObjectStore& store = *project.store;
  TreeRoot root;
  if (!parents.empty()) root = *version_tree_root(*load_version(store, parents.front()));
  std::vector<TreeEdit> edits;
  for (const auto& [k, item] : items) edits.emplace_back(k, *store_item(store, item));
  root = *update_tree(store, root, edits);
  auto v = commit_version(store, project.info, parents, root, "edit", *who.identity.certificate(), who.identity.key);
  EXPECT_TRUE(v) << v.error().long_form();
  return *v;
}

// The ref's entry in the checked table; none without one.
inline std::optional<RefEntry> ref_entry(const Project& project, const std::string& name) {
  auto refs = checked_refs(project);
  EXPECT_TRUE(refs) << refs.error().long_form();
  if (!refs || !refs->table.contains(name)) return std::nullopt;
  return refs->table.at(name);
}

// `who` signs `name` onto `version` after `after` (none: the first update),
// flushed and listed in the sync sets. The update's id.
inline ObjectId sign_ref_at(Project& project, const Hub& who, const std::string& name, const ObjectId& version,
                            const std::optional<RefEntry>& after, const Clock& clock = SystemClock::instance()) {
  std::optional<ReplacedRef> previous;
  if (after) previous = ReplacedRef{after->update_id, after->update.seq};
  auto id = sign_ref_update(*project.store, project.info, name, version, previous,
                            members_log_heads(*project.store, project.sync.member_ids.get()),
                            *who.identity.certificate(), who.identity.key, clock);
  EXPECT_TRUE(id) << id.error().long_form();
  EXPECT_TRUE(project.store->flush());
  EXPECT_TRUE(save_refs_and_members(project, {*id}, {}));
  return *id;
}

// The same after the ref's current update.
inline ObjectId sign_ref_next(Project& project, const Hub& who, const std::string& name, const ObjectId& version) {
  return sign_ref_at(project, who, name, version, ref_entry(project, name));
}

// The items of a version, clash records left out.
inline AppItems version_items(const Project& project, const ObjectId& version) {
  AppItems out;
  const TreeRoot root = *load_version_at(project, version);
  const TreeItems tree = *read_tree(*project.store, root);
  for (const auto& [name, id] : tree)
    if (!name.starts_with(kClashPrefix)) out.emplace(name, *load_item(*project.store, id));
  return out;
}

// The window's items (app.json), clash records left out.
inline AppItems window_items(const Project& project) {
  AppItems out;
  for (const auto& [name, item] : read_app_items(project).value_or(AppItems{}))
    if (!name.starts_with(kClashPrefix)) out.emplace(name, item);
  return out;
}

}  // namespace holvan::nodetest
