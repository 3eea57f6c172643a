// Relinking an Imara window: the relink of every other app (apps/relink.hpp)
// with the Imara differences: without a head the session only learns
// whether it is to be filled from teammates; window items the head lacks
// differ too; a layer the window holds under a new uid, equal (tiles
// included) to a head layer the window lacks, is no edit.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "apps/imara/imara_session.hpp"
#include "tree.hpp"

namespace holvan {

// Before a new session's first sync, under the Imara slot lock. What it
// applies is staged in the connector and reaches the editor with that sync.
Result<> relink_imara_window(Project& project, Hub& hub, ImaraSession& session);

// The edit keys that are layers the head lacks, equal in kind and state,
// with the same tiles, to a head layer the window lacks; sorted. A head item
// that cannot be loaded counts as absent.
std::vector<std::string> find_rekeyed_layers(const ObjectStore& store, const std::set<std::string>& edit_keys,
                                             const TreeItems& head_tree, const ItemMap& window_items);

}  // namespace holvan
