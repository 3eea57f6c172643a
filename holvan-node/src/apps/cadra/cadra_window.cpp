/*
 * Runs operations on a project's Cadra window one at a time, over a link that stays open from call
 * to call. Each call opens a link if none is held, checks which file the window shows, links it to
 * the head where needed, and hands the caller's body an adapter built for that call alone. Parked
 * and untaken items live in the link and go when it is dropped, while hashes and the head's items
 * sit in the project's keep and outlive it.
 */
#include "apps/cadra/cadra_window.hpp"

#include <mutex>
#include <utility>

#include "apps/app_ops.hpp"
#include "apps/cadra/cadra_blocks.hpp"
#include "apps/cadra/cadra_relink.hpp"
#include "node/sync_sets.hpp"
#include "blobs/blob_store.hpp"
#include "node/folder_files.hpp"
#include "node/project_folder.hpp"
#include "runtime/log.hpp"

namespace holvan {

namespace {

void log_project(const Project& project, const std::string& line) { node_log(project.id().short_hex() + ": " + line); }

// `prepare` holds the project by reference, so a connector made with it must not outlive the
// project. The hash cache is shared, not copied, so a new connector starts with what earlier ones
// hashed.
CadraConnectorEnv connector_env(Project& project) {
  CadraKeep& keep = cadra_keep(project);
  CadraConnectorEnv env;
  env.limits.timeout = keep.read_timeout;
  env.hashes = keep.hashes;
  env.hasher = keep.hasher ? keep.hasher : FileHasher([](const std::string& path, uint64_t size) {
    return hash_file_on_every_core(path, size);
  });
  // The first read already knows the project's footage and proxies.
  env.prepare = [&project](CadraConnector& connector) { load_cadra_media(project, connector); };
  return env;
}

// Only a control-port link gets `true`, the flag both save calls further down test. A binding of
// any other kind fails before anything is opened.
Result<std::shared_ptr<CadraLink>> open_link(Project& project, const Binding& binding) {
  if (const auto* control = std::get_if<Binding::CadraControl>(&binding.value)) {
    CadraConnector connector =
        HV_TRY(with_context(cadra_connect(control->port, connector_env(project)), std::string(kCadraNotRunning)));
    return std::make_shared<CadraLink>(std::move(connector), true);
  }
  if (const auto* headless = std::get_if<Binding::CadraHeadless>(&binding.value)) {
    CadraConnector connector = HV_TRY(cadra_launch(headless->cli, headless->project, connector_env(project)));
    return std::make_shared<CadraLink>(std::move(connector), false);
  }
  return fail(std::string(kNotBoundToCadra));
}

// Whether the window shows no clip: only then may a project without a head
// fill it with its teammates' first state.
Result<bool> window_is_empty(CadraConnector& connector) {
  const Json answer = HV_TRY(cadra_window_call(connector, "holvan.items", Json::object()));
  const Json* sequences = answer.get("sequences");
  // An answer without a sequence list counts as empty, but a failed call is returned as an error.
  if (!sequences || !sequences->is_array()) return true;
  for (const Json& sequence : sequences->as_array()) {
    const Json* clips = sequence.get("clips");
    if (clips && clips->is_array() && !clips->as_array().empty()) return false;
  }
  return true;
}

void log_waiting(const Project& project, CadraLink& link) {
  if (link.waiting_logged) return;
  log_project(project, "the Cadra window has another project (or none) open; waiting for this one");
  link.waiting_logged = true;
}

// Links the window: a fresh block, the relink against the head, kept.json.
Result<> link_window(Project& project, Hub& hub, CadraLink& link, const std::optional<ObjectId>& head) {
  // The block is claimed first and read again at the end. If another file was opened while the
  // relink ran, the two differ and the call fails, which drops the link instead of marking the
  // wrong file as linked.
  const uint64_t block = HV_TRY(claim_id_block(project, hub, link.connector));
  link.block = block;
  link.parked.clear();
  link.untaken.clear();
  if (head) {
    CadraAdapter adapter(*project.store, link.connector, link.parked, head, false, block,
                         &cadra_keep(project).head_items, [](std::string_view line) { node_log(line); });
    adapter.untaken = &link.untaken;
    const ProjectHandle handle = HV_TRY(project_handle(project, hub));
    std::vector<ObjectId> bases;
    // In approve mode a state found in the history of one of the refs counts as the project's own,
    // so it is not taken for an edit made while unlinked.
    if (project.info.mode == "approve") bases = ref_heads(project);
    const CadraRelink relinked = HV_TRY(relink_cadra_window(handle, *head, bases, viewed_keys(project), adapter,
                                                            [](std::string_view line) { node_log(line); }));
    if (relinked.kept) {
      HV_TRYV(append_kept_version(project, *relinked.kept));
      log_project(project, "a Cadra window was linked again; brought it to the project (" +
                               std::to_string(relinked.changed) + " item(s) differed, its own state kept as " +
                               relinked.kept->short_hex() + ")");
    }
    // The relink applied through its own adapter, which the caller's `applied` count does not see,
    // so the save has to happen here.
    if (relinked.changed != 0 && link.control_port) save_cadra_project(link.connector);
  }
  if (HV_TRY(window_id_block(link.connector)) != block) return fail(std::string(kSwitchedWhileLinking));
  link.needs_link = false;
  return {};
}

// Three combinations occur: neither flag for a linked window, both when it shows something else,
// and `waiting` alone when a project with peers but no head finds the window empty and may fill
// it.
struct Course {
  bool waiting = false;
  bool park_every_apply = false;
};

// Steps 3 to 8 of a call: the block check, the choice of course and the link.
Result<Course> choose_course(Project& project, Hub& hub, CadraLink& link, std::optional<ObjectId>& head) {
  load_cadra_media(project, link.connector);
  if (link.block) {
    const uint64_t now = HV_TRY(window_id_block(link.connector));
    if (now != *link.block) {
      log_project(project, "the Cadra window opened another project file; bringing it to the project again");
      // Parked items and the media ids of attached proxies belong to the former file; kept, they
      // could be matched with unrelated items of the new one.
      link.needs_link = true;
      link.block.reset();
      link.parked.clear();
      link.untaken.clear();
      link.attached_media.clear();
    }
  }
  head = read_head(project);
  if (head) {
    if (!link.needs_link) return Course{};
    if (!HV_TRY(window_shows_project(project, head, link.connector))) {
      log_waiting(project, link);
      // The file the window shows is another project's: nothing reaches it.
      return Course{true, true};
    }
  } else if (!read_peers(project).empty()) {
    // A freshly joined project fills only an empty window with its teammates' state.
    const bool empty = HV_TRY(window_is_empty(link.connector));
    if (!empty) log_waiting(project, link);
    // `needs_link` is left as it was, so a fresh link is still to be linked by a later call, once
    // there is a head.
    return Course{true, !empty};
  } else if (!link.needs_link) {
    return Course{};
  }
  HV_TRYV(link_window(project, hub, link, head));
  return Course{};
}

}  // namespace

CadraLink::CadraLink(CadraConnector connector_, bool control_port_)
    : connector(std::move(connector_)), control_port(control_port_) {}

CadraKeep& cadra_keep(Project& project) {
  if (!project.cadra_keep) project.cadra_keep = std::make_shared<CadraKeep>();
  return *project.cadra_keep;
}

// The lock is held until `body` has returned, so `body` must not call this again for the same
// project.
Result<> with_cadra_window(Project& project, const Binding& binding, Hub& hub, const CadraBody& body) {
  std::lock_guard lock(project.cadra_link.mu);
  std::shared_ptr<CadraLink>& held = project.cadra_link.value;
  auto run = [&]() -> Result<> {
    if (!held) held = HV_TRY(open_link(project, binding));
    CadraLink& link = *held;
    std::optional<ObjectId> head;
    const Course course = HV_TRY(choose_course(project, hub, link, head));
    CadraAdapter adapter(*project.store, link.connector, link.parked, head, course.waiting, link.block,
                         &cadra_keep(project).head_items, [](std::string_view line) { node_log(line); });
    adapter.park_every_apply = course.park_every_apply;
    adapter.untaken = &link.untaken;
    Result<> done = body(link, adapter);
    if (!done) return done;
    bool in_step = !adapter.channel_lost;
    if (in_step && adapter.applied != 0 && link.control_port) in_step = save_cadra_project(link.connector);
    // The result stands; a channel seen gone is dropped now, so the next call
    // connects instead of failing at its block check.
    if (!in_step) held.reset();
    return {};
  };
  Result<> done = run();
  if (!done) held.reset();
  return done;
}

Result<std::optional<std::string>> cadra_media_file(Project& project, Hub& hub, std::string_view media_key) {
  std::optional<std::string> path;
  HV_TRYV(with_cadra_window(project, clone_binding(project), hub, [&](CadraLink& link, CadraAdapter&) -> Result<> {
    // The window is read first and its items are thrown away; the path then comes from the same
    // connector. A failed read is returned as an error, not as "no file".
    HV_TRYV(cadra_export_items(link.connector));
    path = cadra_media_path(link.connector, media_key);
    return {};
  }));
  return path;
}

}  // namespace holvan
