#include "node/project_folder.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <random>
#include <unordered_set>

#include "node/own_ref.hpp"
#include "node/standing.hpp"
#include "node/sync_sets.hpp"
#include "node/work_tests.hpp"
#include "atomic_file.hpp"
#include "check.hpp"
#include "account/device_files.hpp"
#include "account/device_key_file.hpp"
#include "node/folder_files.hpp"
#include "node/teammate_boots.hpp"
#include "peer/device_key.hpp"
#include "tree.hpp"

namespace fs = std::filesystem;

namespace holvan {

namespace {

Error fs_error(const std::error_code& ec, const std::string& what) {
  return Error::from_error_code(ec).context(what, ErrorKind::io);
}

// The project id in a folder's `project` file, white space around it ignored.
Result<ObjectId> read_project_id(const fs::path& folder) {
  Bytes bytes = HV_TRY(read_file(folder / "project"));
  auto text = trim_utf8_text(bytes);
  if (!text) return fail("not an object id: " + bytes, ErrorKind::invalid);
  return parse_object_id(*text);
}

std::string random_hex4() {
  thread_local std::mt19937 gen{std::random_device{}()};
  uint8_t b[4];
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  return hex_encode(std::span<const uint8_t>(b, 4));
}

// A creation builds its project in "new-<pid>-<8 hex>" and renames it when
// whole; the pid tells whether the process that made it still runs.
constexpr std::string_view kNewFolderPrefix = "new-";

std::string new_folder_name() {
  return std::string(kNewFolderPrefix) + std::to_string(::getpid()) + "-" + random_hex4();
}

// The pid in the name of an unfinished creation's folder; none for another
// name (an older form without a pid included: whose it is cannot be told).
std::optional<long> new_folder_pid(std::string_view name) {
  if (!name.starts_with(kNewFolderPrefix)) return std::nullopt;
  name.remove_prefix(kNewFolderPrefix.size());
  size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || name.front() == '0' || name.size() - dash - 1 != 8)
    return std::nullopt;
  long pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

// As for the atomic write's temporaries: a process of another user runs too.
bool process_runs(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// Removes the unfinished creations of processes that have ended (killed
// between making the folder and renaming it). Those of running processes stay.
void remove_stale_new_folders(const fs::path& projects) {
  std::error_code ec;
  std::vector<fs::path> stale;
  fs::directory_iterator it(projects, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::optional<long> pid = new_folder_pid(it->path().filename().string());
    if (!pid || *pid == ::getpid() || process_runs(*pid)) continue;
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) stale.push_back(it->path());
  }
  for (const fs::path& folder : stale) {
    std::error_code remove_ec;
    fs::remove_all(folder, remove_ec);
    if (remove_ec)
      node_log("cannot remove the unfinished creation " + folder.string() + ": " + remove_ec.message());
    else
      node_log("removed the unfinished creation " + folder.string());
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Identity

Result<Identity> load_identity(const fs::path& home) {
  auto secret = HV_TRY(load_device_key(home));
  SigningKey key = signing_key_from_secret(secret);
  auto cert_bytes = read_file(home / "cert.json");
  if (!cert_bytes) return std::unexpected(std::move(cert_bytes).error().context("no cert.json: link this device first"));
  auto parsed = parse_signed_claim(*cert_bytes);
  if (!parsed) {
    const std::string named = "cannot read " + (home / "cert.json").string();
    Error unread = std::move(parsed).error().context(named, ErrorKind::invalid);
    return std::unexpected(with_way_out(unread, "remove it and sign in again"));
  }
  SignedClaim cert = std::move(*parsed);
  if (cert.body.device != key.public_key().hex())
    return std::unexpected(with_way_out(Error("cert.json is for another device key"),
                                        "remove " + (home / "cert.json").string() +
                                            " and sign in again; teammates will see this computer as a new device"));
  return Identity(home, std::move(key), std::move(cert));
}

// ---------------------------------------------------------------------------
// Opening

void read_sync_sets(const fs::path& folder, ProjectSyncState& sync) {
  sync.ref_ids.with([&](auto& s) { s = read_json_list(folder / "refs.json"); });
  sync.member_ids.with([&](auto& s) { s = read_json_list(folder / "members.json"); });
  // A view left by the last run: the app watcher puts the head back first.
  sync.shown.with([&](auto& s) { s = read_shown_file(folder); });
}

Binding read_folder_binding(const fs::path& folder) {
  auto bound = read_file_parsed(folder / kBindingFile, parse_binding_file);
  if (bound) return *bound ? std::move(**bound) : Binding{};
  // Named, since the project no longer follows its app; kept aside, since it
  // names the app the person may want back and the next attach writes the file.
  auto aside = move_broken_aside(folder / kBindingFile);
  node_log(bound.error().joined() + (aside ? "; kept as " + aside->string() : "") +
           "; the project is bound to the toy editor until an app is attached again");
  return Binding{};
}

Result<std::shared_ptr<Project>> open_project_folder(const fs::path& folder) {
  auto store = HV_TRY(open_object_store(folder / kProjectDatabaseFile));
  ObjectId id = HV_TRY(read_project_id(folder));
  ProjectInfo info = HV_TRY(open_project(*store, id));
  auto project = std::make_shared<Project>(folder, std::move(info), std::move(store), read_folder_binding(folder));
  read_sync_sets(folder, project->sync);
  mend_refs_file(*project);
  project->peer_boots.with([&](TeammateBoots& boots) { boots.last = read_teammate_boots(folder); });
  return project;
}

Result<ProjectHandle> project_handle(const Project& project, const Hub& hub) {
  // The genesis was opened and checked when the project was loaded; its
  // object is content-addressed, so opening it again would give the same.
  ProjectInfo info = project.info;
  std::optional<ObjectId> head = read_head(project);
  SignedClaim cert = *hub.identity.certificate();
  SigningKey key = signing_key_from_secret(hub.identity.key.secret());
  ProjectHandle handle{std::move(info), std::move(cert), *project.store, std::move(key), head};
  handle.lane_rule = teammates_lane_rule(project, handle.cert);
  return handle;
}

LanePolicy teammates_lane_rule(const Project& project, const SignedClaim& cert) {
  if (project_mode_is_approve(project)) {
    // "main" is checked under every lane; a branch under the members log
    // its update records, which is the log this device holds.
    if (cert.body.account == project.info.owner) return {};
    auto state = std::make_shared<const MembersState>(current_members(project));
    // Someone no longer on the project is told so when the ref is published.
    if (!is_active_member(*state, cert)) return {};
    return [state](std::string_view account, std::string_view lane) { return may_change_lane(*state, account, lane); };
  }
  // A live teammate checks under the genesis and its members log. The log is
  // replayed only when the genesis alone refuses, so a recording costs nothing more.
  struct Lazy {
    std::mutex mu;
    std::optional<LanePolicy> rule;
  };
  auto lazy = std::make_shared<Lazy>();
  const ObjectStore* store = project.store.get();
  std::set<ObjectId> log = project.sync.member_ids.get();
  ProjectInfo info = project.info;
  return [lazy, store, log = std::move(log), info = std::move(info)](std::string_view account, std::string_view lane) {
    if (genesis_may_change_lane(info, account, lane)) return true;
    std::lock_guard lock(lazy->mu);
    if (!lazy->rule) lazy->rule = project_lane_policy(*store, info, log);
    return (*lazy->rule)(account, lane);
  };
}

// ---------------------------------------------------------------------------
// Loading

Result<> check_head_history(const ObjectStore& store, const ObjectId& head) {
  auto history = HV_TRY(version_history(store, {head}));
  // Trees are content-addressed: a node read back whole once is whole again,
  // wherever it stands. So only the first root is read whole; each later one
  // is read where it differs from the one before, which for a history of
  // small edits is a few nodes a version instead of the whole tree again.
  std::unordered_set<ObjectId> checked_roots;
  TreeRoot whole;
  std::vector<ChangedNode> changed;
  for (const auto& v : history) {
    TreeRoot root = HV_TRY(version_tree_root(v.version));
    if (!root || checked_roots.contains(*root)) continue;
    if (whole) {
      changed.clear();
      HV_TRYV(collect_changed_nodes(store, root, whole, changed));
    } else {
      HV_TRY(read_tree(store, root));
    }
    checked_roots.insert(*root);
    whole = root;
  }
  return {};
}

std::optional<std::string> store_mending_way_out(const Error& why) {
  if (why.is(ErrorKind::no_space) || why.is(ErrorKind::damaged)) return std::nullopt;
  if (why.is(ErrorKind::permission))
    return "mend the file's permissions so that this daemon can read and write it; nothing was moved";
  return "mend the disk or the file's permissions; nothing was moved";
}

namespace {

// The text inside single quotes for a POSIX shell.
std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The way out of a folder whose database is damaged: the join that keeps it
// aside and fetches the project again, as a command that can be typed, with
// the project's id from its `project` file, each teammate the folder knows
// and the app it is bound to.
std::string rejoin_way_out(const fs::path& folder) {
  std::string out = "join the project again from a teammate: this folder is then kept as " +
                    free_aside_name(folder).string();
  auto id = read_project_id(folder);
  if (!id) return out;
  std::string app;
  if (auto bound = read_file_parsed(folder / kBindingFile, parse_binding_file); bound && *bound && **bound != Binding{}) {
    Bytes bytes;
    serialize_binding(**bound, bytes);
    app = ",\"app\":" + bytes;
  }
  // Only what reads as a device id goes into the command: the list may hold
  // other text, and the command is JSON inside shell quotes.
  std::set<std::string> peers;
  if (auto bytes = read_file(folder / "peers.json"))
    if (auto parsed = parse_peers_file(*bytes))
      for (const std::string& peer : *parsed)
        if (auto device = parse_device_id(peer)) peers.insert(device->hex());
  auto command = [&](const std::string& from) {
    return "holvand call --json " +
           shell_quoted(R"({"op":"join","project":")" + hash_hex(*id) + R"(","from":")" + from + "\"" + app + "}");
  };
  if (peers.empty()) return out + ": " + command("TEAMMATE") + " with TEAMMATE the device id of a teammate who holds it";
  std::string commands;
  for (const std::string& peer : peers) commands += (commands.empty() ? "" : " or ") + command(peer);
  return out + ": " + commands;
}

// A `head` that holds no id would make the next version a new root, cut off
// from the project's history. It is kept aside like a head whose history
// cannot be read back, and the head is taken from this device's own ref when
// that names a stored version whose history reads back whole.
// Moves `head` aside as `head.broken`; the error when it could not be moved.
std::optional<std::string> keep_head_aside(const Project& project) {
  std::error_code ec;
  fs::rename(project.folder / "head", project.folder / "head.broken", ec);
  if (ec) return ec.message();
  // Its saved copy goes too, or the next open would bring the head back.
  const ObjectStore::StateWrite forget[] = {{"head", std::nullopt}};
  if (auto forgot = project.store->flush_with(forget); !forgot) return forgot.error().joined();
  return std::nullopt;
}

void restore_unreadable_head(const Project& project, const SignedClaim& cert) {
  std::string line = short_hex(project.id()) + ": head was unreadable; ";
  // Taken from the own ref even when it stays in place: a new root would
  // cut the project off from its history.
  if (auto failed = keep_head_aside(project))
    line += "it could not be kept as head.broken (" + *failed + ")";
  else
    line += "kept as head.broken";
  std::optional<ObjectId> version = own_ref_version(project, cert);
  if (version && project.store->has(*version) && check_head_history(*project.store, *version) &&
      write_head(project, *version)) {
    line += "; took the head from this device's ref (version " + short_hex(*version) + ")";
  } else {
    line += "; loaded without a head";
  }
  node_log(line);
}

}  // namespace

std::shared_ptr<Hub> load_projects_with(Identity identity) {
  ProjectMap registry = Hub::make_project_map();
  const fs::path projects = identity.home / "projects";
  remove_stale_new_folders(projects);
  std::error_code ec;
  fs::directory_iterator it(projects, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path entry = it->path();
    std::error_code left_ec;
    (void)fs::symlink_status(entry / "left", left_ec);
    if (!left_ec) continue;
    // An unfinished creation's temporary folder is never a project, nor is
    // a folder a join kept aside.
    const std::string name = entry.filename().string();
    if (name.starts_with(kNewFolderPrefix) || is_kept_aside_name(name)) continue;
    auto opened = open_project_folder(entry);
    if (!opened) {
      Error why = std::move(opened).error();
      // A join keeps a folder aside only for a damaged database; any other
      // failure of the store is mended where it is.
      if (why.message() == "cannot open " + (entry / kProjectDatabaseFile).string()) {
        if (why.is(ErrorKind::damaged))
          why = with_way_out(why, rejoin_way_out(entry));
        else if (auto mend = store_mending_way_out(why))
          why = with_way_out(why, *mend);
      }
      node_log("skipped " + entry.string() + ": " + why.joined());
      continue;
    }
    std::shared_ptr<Project> project = std::move(*opened);
    for (const std::string& line : mend_from_database(*project)) node_log(short_hex(project->id()) + ": " + line);
    load_no_longer_member(*project);
    (void)remove_stale_temp_files(entry);
    auto head = read_head_file_strict(entry);
    if (!head) {
      restore_unreadable_head(*project, *identity.certificate());
    } else if (*head) {
      if (auto checked = check_head_history(*project->store, **head); !checked) {
        const std::string line = short_hex(project->id()) + ": saved state was incomplete (" + checked.error().joined() + ")";
        if (auto failed = keep_head_aside(*project))
          node_log(line + "; the head could not be kept as head.broken (" + *failed + "), so the project goes on from it");
        else
          node_log(line + "; taking it from teammates again");
      }
    }
    ObjectId id = project->id();
    registry.insert_or_assign(id, std::move(project));
  }
  return std::make_shared<Hub>(std::move(identity), std::move(registry));
}

Result<std::shared_ptr<Hub>> load_projects(const fs::path& home) {
  Identity identity = HV_TRY(load_identity(home));
  return load_projects_with(std::move(identity));
}

// ---------------------------------------------------------------------------
// Creating

namespace {

// Removes a folder this creation made when the creation fails, so no
// half-made project is loaded at the next start.
struct RemoveOnFailure {
  fs::path path;
  bool armed = true;
  ~RemoveOnFailure() {
    if (!armed || path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

Result<std::shared_ptr<Project>> make_project_folder(const std::shared_ptr<Hub>& hub, std::string_view name,
                                                     const Binding& binding, std::map<std::string, Member> members,
                                                     std::string_view mode, const FirstVersion& first_version) {
  const fs::path projects = hub->identity.home / "projects";
  const fs::path temp = projects / new_folder_name();
  std::error_code ec;
  fs::create_directories(temp, ec);
  if (ec) return std::unexpected(fs_error(ec, "cannot create " + temp.string()));
  RemoveOnFailure cleanup{temp};

  ObjectId id;
  {
    auto store = HV_TRY(open_object_store(temp / kProjectDatabaseFile));
    std::vector<std::string> providers{hub->identity.certificate()->signer};
    auto cert = hub->identity.certificate();
    ProjectInfo info = HV_TRY(create_project(*store, name, providers, *cert, hub->identity.key, std::move(members),
                                             std::string(mode)));
    id = info.id;
  }  // the store is closed before the folder moves

  // Each file reaches the disk before the folder takes its final name, and
  // each write syncs the folder, the database's own entry included.
  HV_TRYV(write_file_atomic(temp / "project", hash_hex(id)));
  Bytes binding_bytes;
  binding_bytes.reserve(128);
  serialize_binding(binding, binding_bytes);
  HV_TRYV(write_file_atomic(temp / "binding.json", binding_bytes));
  HV_TRYV(write_file_atomic(temp / "app.json", "{}"));

  const fs::path final_folder = projects / short_hex(id);
  if (fs::exists(fs::symlink_status(final_folder, ec)))
    return fail("cannot create " + final_folder.string() + ": a project folder of that name exists already",
                ErrorKind::io);
  fs::rename(temp, final_folder, ec);
  if (ec) return std::unexpected(fs_error(ec, "cannot rename " + temp.string() + " to " + final_folder.string()));
  cleanup.path = final_folder;
  // Until `projects` is flushed, a power cut can undo the rename.
  HV_TRYV(sync_folder(projects));

  std::shared_ptr<Project> project = HV_TRY(open_project_folder(final_folder));
  if (const auto* media = hub->media.get()) attach_node_service(*project, *media);
  if (auto done = first_version(*project); !done) {
    project.reset();  // closes the store before the folder goes
    return std::unexpected(std::move(done).error());
  }
  register_project(*hub, project);
  cleanup.armed = false;
  return project;
}

// ---------------------------------------------------------------------------
// Importing

Result<std::string> import_project_folder(const fs::path& home, const fs::path& from) {
  const fs::path projects = home / "projects";
  HV_TRYV(create_home_folder(home));
  std::error_code ec;
  fs::create_directories(projects, ec);
  if (ec) return std::unexpected(fs_error(ec, "cannot create " + projects.string()));

  // The device's files: those the home has must be the same; the missing
  // ones are copied only as a pair whose certificate names the key.
  bool missing_any = false;
  for (const char* file : {"device.key", "cert.json"}) {
    if (!fs::exists(fs::symlink_status(home / file, ec))) {
      missing_any = true;
      continue;
    }
    Bytes theirs = HV_TRY(read_file(from / file));
    Bytes ours = HV_TRY(read_file(home / file));
    if (theirs != ours) return fail(std::string(file) + " differs: that folder belongs to another device");
  }

  // The id must be one before it names a folder.
  Bytes id_bytes = HV_TRY(read_file(from / "project"));
  auto id_text = trim_utf8_text(id_bytes);
  if (!id_text) return fail("not an object id: " + id_bytes, ErrorKind::invalid);
  ObjectId id = HV_TRY(parse_object_id(*id_text));
  const fs::path target = projects / short_hex(id);
  if (fs::exists(fs::symlink_status(target, ec)))
    return fail("a project folder " + target.string() + " exists already; nothing was imported", ErrorKind::invalid);

  if (missing_any) {
    Bytes key_bytes = HV_TRY(read_file(from / "device.key"));
    Bytes cert_bytes = HV_TRY(read_file(from / "cert.json"));
    if (key_bytes.size() != 32) return fail("bad device key", ErrorKind::invalid);
    SigningKey key =
        signing_key_from_secret(std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(key_bytes.data()), 32));
    SignedClaim cert = HV_TRY(with_context(parse_signed_claim(cert_bytes), "cannot read " + (from / "cert.json").string(),
                                           ErrorKind::invalid));
    if (cert.body.device != key.public_key().hex()) return fail("cert.json is for another device key");
    for (auto [file, bytes] : {std::pair{"device.key", &key_bytes}, std::pair{"cert.json", &cert_bytes}})
      if (!fs::exists(fs::symlink_status(home / file, ec)))
        HV_TRYV(write_file_atomic(home / file, *bytes, {.owner_only = true}));
  }

  fs::create_directories(target, ec);
  if (ec) return std::unexpected(fs_error(ec, "cannot create " + target.string()));
  for (std::string_view file : {kProjectDatabaseFile, std::string_view("project"), std::string_view("head"),
                                std::string_view("app.json")}) {
    const fs::path source = from / file;
    if (!fs::exists(fs::symlink_status(source, ec))) continue;
    fs::copy_file(source, target / file, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(fs_error(ec, "cannot copy " + source.string()));
  }
  return std::string(*id_text);
}

}  // namespace holvan
