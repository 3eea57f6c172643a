// A home folder with a linked device (device.key, cert.json) and helpers
// that give its projects history, for the node's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "atomic_file.hpp"
#include "node/folder_files.hpp"
#include "node/hub.hpp"
#include "node/project_folder.hpp"
#include "temp_dir.hpp"
#include "test_issuer.hpp"
#include "tree.hpp"

namespace holvan::nodetest {

namespace fs = std::filesystem;

inline Item toy_item(std::string note) {
  return Item{"toy.note", "main", 1, Json(JsonObject{{"text", std::move(note)}}), {}};
}

// An item the toy editor holds.
inline Item photo(int exposure) {
  return Item{"lab.photo", "develop", 1, Json(JsonObject{{"exposure", Json(exposure)}}), {}};
}

struct NodeHome {
  testkit::TempDir dir;
  testkit::TestIssuer issuer;
  SigningKey key;
  SignedClaim cert;

  explicit NodeHome(uint8_t device = 1, testkit::ClaimSpec spec = {})
      : key(testkit::test_key(device)), cert(issuer.issue(key.public_key(), spec)) {
    auto secret = key.secret();
    EXPECT_TRUE(write_file_atomic(home() / "device.key",
                                  std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()),
                                  {.owner_only = true}));
    EXPECT_TRUE(write_file_atomic(home() / "cert.json", write_signed_claim_pretty(cert)));
  }
  fs::path home() const { return dir.path(); }
  fs::path projects() const { return dir.path() / "projects"; }

  std::shared_ptr<Hub> load() {
    auto hub = load_projects(home());
    EXPECT_TRUE(hub) << hub.error().long_form();
    return hub ? *hub : nullptr;
  }
};

// Records `items` (and the removal of the `removed` keys) as a new version
// on the project's head and moves `head`.
inline ObjectId record_version(Project& project, const Hub& hub, const AppItems& items, std::string_view label,
                               const std::vector<std::string>& removed = {}) {
  auto head = read_head(project);
  TreeRoot old_root;
  if (head) old_root = *version_tree_root(*load_version(*project.store, *head));
  std::vector<TreeEdit> edits;
  for (const auto& [k, item] : items) edits.emplace_back(k, *store_item(*project.store, item));
  for (const std::string& k : removed) edits.emplace_back(k, std::nullopt);
  TreeRoot root = *update_tree(*project.store, old_root, edits);
  std::vector<ObjectId> parents;
  if (head) parents.push_back(*head);
  auto cert = hub.identity.certificate();
  auto version = commit_version(*project.store, project.info, parents, root, label, *cert, hub.identity.key);
  EXPECT_TRUE(version) << version.error().long_form();
  EXPECT_TRUE(write_head(project, *version));
  return *version;
}

// Stores a signed version whose tree root names an object that was never stored.
inline ObjectId record_version_with_missing_tree(Project& project, const Hub& hub) {
  VersionBody body;
  body.project = project.id().hex();
  body.tree = hash_bytes(std::string_view("never stored")).hex();
  body.time_ms = 1'700'000'000'000;
  body.message = "Broken";
  Version v{sign_record(body, hub.identity.key), *hub.identity.certificate()};
  Bytes bytes;
  serialize_version(v, bytes);
  ObjectId id = *project.store->put(bytes);
  EXPECT_TRUE(write_head(project, id));
  return id;
}

}  // namespace holvan::nodetest
