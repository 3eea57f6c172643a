// The Sorel binding: a project bound to "sorel-control" or "sorel-headless"
// keeps one catalog session in its Sorel slot, opened (and relinked) by the
// first operation that finds the slot empty and dropped by any operation
// that fails, so the next one connects and relinks again. While the slot
// holds a session, operations use it without looking at the binding;
// `set_binding` empties the slot.
//
// `SorelAdapter` is the repository's view of the catalog: the catalog's
// items completed from the base version for the photos the catalog does not
// hold, so a photo absent from this catalog is never recorded as removed,
// and nothing is applied to such a photo.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "apps/app_ops.hpp"
#include "node/hub.hpp"
#include "sorel/sorel.hpp"
#include "tree.hpp"

namespace holvan {

// What a Sorel project keeps across its catalog sessions; used only under
// the Sorel slot lock. A reconnect so hashes no photo file that did not change.
struct SorelKeep {
  std::shared_ptr<FileHashCache> hashes = std::make_shared<FileHashCache>();
  // Reads a photo file that `hashes` does not know (none: the plain hash); tests count its reads.
  FileHasher hasher;
  // The photos whose files were unreadable when that was last logged.
  std::set<std::string> unreadable_logged;
  // The tree of one base version, read once per head rather than every pass.
  std::optional<ObjectId> base_head;
  TreeItems base_tree;
  // The base's items that filled in photos the catalog lacked, by object id,
  // for the head `filled_head`: read from the store once rather than every pass.
  std::optional<ObjectId> filled_head;
  std::map<ObjectId, Item> filled_items;
  // How long one catalog request may take; tests shorten it.
  std::chrono::milliseconds read_timeout{90'000};
};

// The project's keep, made on first use. Under the Sorel slot lock, or
// while no operation of the project runs.
SorelKeep& sorel_keep(Project& project);

inline constexpr std::string_view kSorelNotRunning = "Sorel is not running with its control port";
inline constexpr std::string_view kNotBoundToSorel = "this project is not bound to Sorel";

class SorelAdapter final : public Connector {
 public:
  // `keep` (optional) holds what outlives the session: the base tree of one
  // head, and the unreadable photos last logged. `log` gets that log line.
  // `recorded` (optional) is the project's recording cache: after a pass
  // that recorded a version it holds that head's tree, so it is not read again.
  SorelAdapter(const ObjectStore& store, SorelConnector& connector, std::optional<ObjectId> base,
               SorelKeep* keep = nullptr, std::function<void(std::string_view)> log = {},
               const AppStateCache* recorded = nullptr);

  ConnectorInfo describe() const override;
  // The catalog's items; photos the catalog lacks keep their base items (of
  // kinds it owns). A photo whose file cannot be read keeps the base's
  // assets on its develop item (none when the base has none).
  Result<ItemMap> items() override;
  // Sends nothing for a photo the catalog does not hold (as of the last read).
  Result<> apply(const std::string& key, const Item* item) override;

  const ObjectStore& store;
  SorelConnector& connector;
  const std::optional<ObjectId> base;

 private:
  Result<const TreeItems*> base_tree();
  void log_unreadable();

  SorelKeep* keep_;
  SorelKeep own_keep_;
  std::function<void(std::string_view)> log_;
  const AppStateCache* recorded_;
};

// A body run with the held session: the session, and an adapter over it
// whose base is the head read after any relink.
using SorelBody = std::function<Result<>(SorelConnector&, SorelAdapter&)>;

// Connects by the binding copy and hands the new session its media context
// and the project's hash cache; the skeleton then relinks it with
// `relink_app` before the slot holds it. The session's read time-out is the
// project's (`SorelKeep::read_timeout`).
Result<std::shared_ptr<SorelConnector>> open_sorel_session(Project& project, const Binding& binding);

// The Sorel form: under the Sorel slot lock, the held session (or a new,
// relinked one), then `body`; a failing body drops the session.
Result<> with_sorel_catalog(Project& project, const Binding& binding, Hub& hub, const SorelBody& body);

// The same with a copy of the binding taken now, whatever its kind: the
// catalog-only operations reach the catalog through it.
Result<> with_sorel_binding(Project& project, Hub& hub, const SorelBody& body);

// An adapter over `connector` whose base is the head file's version, logging
// to the node log under the project's name.
std::unique_ptr<SorelAdapter> sorel_adapter(Project& project, SorelConnector& connector);

}  // namespace holvan
