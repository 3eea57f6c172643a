// A small home for the targets that read a teammate's messages against real
// projects: this device (test key 1, account "ann") linked by the test
// issuer, its hub, and helpers that give a project history. Built once per
// process; a failure aborts, since no input could be judged without it.
// Projects made by `fixed_project` come out the same in every process, so
// seed inputs may name their ids.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/create_project.hpp"
#include "atomic_file.hpp"
#include "fuzz_check.hpp"
#include "clock.hpp"
#include "memory_store.hpp"
#include "node/folder_files.hpp"
#include "node/hub.hpp"
#include "node/own_ref.hpp"
#include "node/project_folder.hpp"
#include "project.hpp"
#include "temp_dir.hpp"
#include "test_issuer.hpp"
#include "tree.hpp"
#include "workflow.hpp"


namespace holvan::fuzzing {

struct FuzzHome {
  testkit::TempDir dir;
  testkit::TestIssuer issuer;
  SigningKey key = testkit::test_key(1);
  std::shared_ptr<Hub> hub;

  FuzzHome() {
    const auto secret = key.secret();
    check(write_file_atomic(dir.path() / "device.key",
                            std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()),
                            {.owner_only = true})
              .has_value());
    check(write_file_atomic(dir.path() / "cert.json", write_signed_claim_pretty(issuer.issue(key.public_key())))
              .has_value());
    auto loaded = load_projects(dir.path());
    check(loaded.has_value());
    hub = std::move(*loaded);
  }

  // A project owned by this device with "bob" as an editor.
  std::shared_ptr<Project> project(std::string_view name, std::string_view mode) {
    auto created = create_project_folder(hub, name, Binding{}, {{"bob", Member{Role::editor, {}}}}, mode);
    check(created.has_value());
    return *created;
  }

  // A registered project in memory, signed at a fixed time: its id does not
  // change from one process to the next. "bob" is an editor.
  std::shared_ptr<Project> fixed_project(std::string_view name, std::string_view mode) {
    const ManualClock clock(1'700'000'000'000);
    auto store = std::make_unique<testkit::MemoryStore>();
    auto info = create_project(*store, name, {hub->identity.certificate()->signer}, *hub->identity.certificate(),
                               hub->identity.key, {{"bob", Member{Role::editor, {}}}}, std::string(mode), clock);
    check(info.has_value());
    const auto folder = dir.path() / "fixed" / short_hex(info->id);
    std::filesystem::create_directories(folder);
    auto project = std::make_shared<Project>(folder, std::move(*info), std::move(store), Binding{});
    register_project(*hub, project);
    return project;
  }

  // A members-log entry as add_member makes it, signed at a fixed time.
  ObjectId add_fixed_member(Project& project, const std::string& account) {
    const ManualClock clock(1'700'000'000'000);
    auto heads = members_log_heads(*project.store, project.sync.member_ids.get());
    auto id = sign_member_entry(*project.store, project.info, heads, MemberOpSet{account, Role::viewer, {}, false},
                                *hub->identity.certificate(), hub->identity.key, clock);
    check(id.has_value());
    project.sync.member_ids.with([&](auto& ids) { ids.insert(*id); });
    return *id;
  }

  // A new version on the head holding one item, and the head moved to it.
  ObjectId record_version(Project& project, int exposure) {
    TreeRoot root;
    std::vector<ObjectId> parents;
    if (auto head = read_head(project)) {
      auto version = load_version(*project.store, *head);
      check(version.has_value());
      auto old = version_tree_root(*version);
      check(old.has_value());
      root = *old;
      parents.push_back(*head);
    }
    const Item item{"lab.photo", "develop", 1, Json(JsonObject{{"exposure", Json(exposure)}}), {}};
    auto item_id = store_item(*project.store, item);
    check(item_id.has_value());
    std::vector<TreeEdit> edits;
    edits.emplace_back("a", *item_id);
    auto updated = update_tree(*project.store, root, edits);
    check(updated.has_value());
    auto version = commit_version(*project.store, project.info, parents, *updated, "edit",
                                  *hub->identity.certificate(), hub->identity.key);
    check(version.has_value());
    check(write_head(project, *version).has_value());
    return *version;
  }

  // A members-log entry that gives `account` a viewer's seat, after the log's heads.
  ObjectId add_member(Project& project, const std::string& account) {
    auto heads = members_log_heads(*project.store, project.sync.member_ids.get());
    auto id = sign_member_entry(*project.store, project.info, heads, MemberOpSet{account, Role::viewer, {}, false},
                                *hub->identity.certificate(), hub->identity.key);
    check(id.has_value());
    project.sync.member_ids.with([&](auto& ids) { ids.insert(*id); });
    return *id;
  }
};

}  // namespace holvan::fuzzing
