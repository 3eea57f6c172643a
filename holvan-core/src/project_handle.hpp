// What an operation on one project's app needs of the project: its genesis,
// this device's certificate and signing key, the object store and the head
// the project stands on. The runtime builds one per operation; recording and
// bringing in changes move `head` in memory only, and the caller writes the
// head file.
#pragma once

#include <functional>
#include <optional>

#include "clock.hpp"
#include "error.hpp"
#include "object_id.hpp"
#include "project.hpp"
#include "signed_record.hpp"
#include "signing.hpp"
#include "store.hpp"

namespace holvan {

struct AppStateCache;  // repo.hpp

struct ProjectHandle {
  ProjectInfo info;
  SignedClaim cert;
  const ObjectStore& store;
  SigningKey key;
  std::optional<ObjectId> head;
  // The time of the versions this handle commits.
  const Clock& clock = SystemClock::instance();
  // Kept by the runtime per open project so that recording an app that did
  // not change skips serializing, hashing and reading the tree; optional.
  AppStateCache* app_cache = nullptr;
  // Called with the version a bring-in is about to make the app show, before
  // the app is changed; its error stops the bring-in with the app untouched.
  // The runtime notes the version durably here, so that after a crash between
  // the app's change and the head file an app showing exactly that version
  // is taken for it, not for an edit.
  std::function<Result<>(const ObjectId&)> before_app_change{};
  // The lane rule teammates hold this device's versions to. A recording
  // whose changes it refuses is not recorded: teammates would refuse it and
  // every version after it. Empty: not checked.
  LanePolicy lane_rule{};
  // True when the caller commits what recording stores in one transaction
  // with the head, before anything names the new version: recording then
  // leaves its objects pending instead of flushing them on its own.
  bool flush_with_head = false;
};

}  // namespace holvan
