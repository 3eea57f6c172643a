// Relinking a Cadra window that was away. Each window item that differs from
// the head is either the user's edit made while the window was not linked (a
// state no version held: it stays in the window, to be recorded as usual) or
// a state the project has moved past. Those states, and the removals of head
// items the window no longer has, are first kept as a version of their own,
// flushed before the window is touched; then the window is brought to the
// head, and window items the head lacks are removed from it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "apps/cadra/cadra_adapter.hpp"
#include "project_handle.hpp"

namespace holvan {

struct CadraRelink {
  std::optional<ObjectId> kept;  // the version that kept the window's own state
  size_t changed = 0;            // the tree changes it holds
  bool operator==(const CadraRelink&) const = default;
};

// Relinks the window behind `adapter` to `head`, signing the kept version
// with the handle's key and certificate; `bases` are further versions whose
// histories count as the project's. `viewed` are the keys a view shows from
// a member's work: neither kept nor left as edits, they go back to the head
// (here when anything else changes, else by the view's restore). `log` gets
// the line about unlinked edits (the text after "[holvand] "). Nothing is
// appended to kept.json here.
Result<CadraRelink> relink_cadra_window(const ProjectHandle& handle, const ObjectId& head,
                                        std::span<const ObjectId> bases, const std::set<std::string>& viewed,
                                        CadraAdapter& adapter, const std::function<void(std::string_view)>& log = {});

}  // namespace holvan
