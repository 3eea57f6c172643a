#include "sync/join.hpp"

// GCC 12 sees Asio's frame allocation (aligned_alloc) inlined next to the
// frame's operator delete (which frees it with free) and warns of a mismatch
// that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "apps/app_tasks.hpp"
#include "atomic_file.hpp"
#include "clock.hpp"
#include "node/folder_files.hpp"
#include "node/node_ops.hpp"
#include "node/project_folder.hpp"
#include "project.hpp"
#include "signing.hpp"
#include "sync/client.hpp"
#include "sync/frames.hpp"

namespace fs = std::filesystem;

namespace holvan {

namespace {

constexpr uint64_t kJoinedCode = 0;


// True when the folder may hold the project `id`: it has no `project` file,
// or that file names `id`.
bool folder_is_for(const fs::path& folder, const ObjectId& id) {
  std::error_code ec;
  if (fs::symlink_status(folder / "project", ec).type() == fs::file_type::not_found) return true;
  auto bytes = read_file(folder / "project");
  if (!bytes) return false;
  auto text = trim_utf8_text(*bytes);
  if (!text) return false;
  auto named = parse_object_id(*text);
  return named && *named == id;
}

// The project's folder: the first of its id's first 8 digits, first 16
// digits and whole id that is free, or that is a folder held for this
// project. A name that another project's folder holds is passed over.
Result<fs::path> choose_folder(const fs::path& projects, const ObjectId& id) {
  const std::string hex = id.hex();
  for (size_t digits : {size_t{8}, size_t{16}, size_t{64}}) {
    const fs::path folder = projects / hex.substr(0, digits);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(folder, ec);
    if (status.type() == fs::file_type::not_found) return folder;
    if (fs::is_directory(status) && folder_is_for(folder, id)) return folder;
  }
  return fail("cannot create a folder for project " + hex + ": other projects' folders hold its names", ErrorKind::io);
}

// A folder held for this project whose database is damaged (cut short, no
// header, not a database) is kept aside under the first free name of
// FOLDER.broken, FOLDER.broken.2, …, and the join starts afresh: what it held
// comes from the teammates again. A database that does not open for another
// reason (permissions, the disk) fails the join and nothing is moved: the
// folder may hold work that is nowhere else. Gives where the folder went.
Result<std::optional<fs::path>> keep_unopened_folder_aside(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder / kProjectDatabaseFile, ec)) return std::nullopt;
  auto store = open_object_store(folder / kProjectDatabaseFile);
  if (store) return std::nullopt;
  const Error& why = store.error();
  if (!why.is(ErrorKind::damaged)) {
    auto mend = store_mending_way_out(why);
    return std::unexpected(mend ? with_way_out(why, *mend) : why);
  }
  auto aside = keep_folder_aside(folder);
  if (!aside) return std::unexpected(std::move(aside).error().context("cannot keep " + folder.string() + " aside"));
  node_log(why.joined() + "; kept the folder as " + aside->string() + " and joining afresh");
  return *aside;
}

// The folder, database and file work of a join, once the teammate has
// answered: the genesis kept and checked, the teammate's certificate
// checked, the folder's first files written and the folder opened.
// Where a damaged folder of the project's name went is given in `kept_aside`.
Result<std::shared_ptr<Project>> make_joined_folder(Hub& hub, const ObjectId& id, const DeviceId& device,
                                                    const Bytes& answer, const Bytes& genesis, const Binding& binding,
                                                    std::optional<fs::path>& kept_aside) {
  std::shared_ptr<Project> project;
  {
    std::lock_guard claim(hub.join_folders);
    const fs::path folder = HV_TRY(choose_folder(hub.identity.home / "projects", id));
    kept_aside = HV_TRY(keep_unopened_folder_aside(folder));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(Error::from_error_code(ec).context("cannot create " + folder.string(), ErrorKind::io));
    ProjectInfo info;
    {
      auto store = HV_TRY(open_object_store(folder / kProjectDatabaseFile));
      HV_TRYV(store->put_checked(id, genesis));
      HV_TRYV(store->flush());
      info = HV_TRY(open_project(*store, id));
    }  // closed before open_project_folder opens the file again
    const SignedClaim cert = HV_TRY(parse_signed_claim(answer));
    HV_TRYV(check_device_certificate(cert, info.providers, SystemClock::instance().now_ms()));
    if (cert.body.device != device.hex()) return fail("the teammate's certificate is for another device");

    // The `project` file makes the folder a project at the next start, so it
    // comes last: a join cut short before it (a kill, a full disk) leaves a
    // folder that is passed over and that the join asked again completes,
    // not a project without an app state that can never bring a version in.
    HV_TRYV(write_binding_file(folder, binding));
    HV_TRYV(write_file_atomic(folder / "app.json", "{}"));
    fs::remove(folder / "left", ec);  // a project left in an earlier run comes back
    HV_TRYV(write_file_atomic(folder / "project", id.hex()));
    project = HV_TRY(open_project_folder(folder));
  }
  if (const auto* media = hub.media.get()) attach_node_service(*project, *media);
  HV_TRY(add_peer(*project, device.hex()));
  return project;
}

// A project left during this run comes back as it is, without a connection.
// Its binding and the teammate are written first, so that when either fails
// the project stays where it was: left, in `left_projects`.
Task<Result<std::shared_ptr<Project>>> rejoin_left(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project,
                                                   std::string device, Binding binding) {
  // A device id goes into peers.json in its canonical form; other text as it is.
  const std::string peer = canonical_device_id(device).value_or(device);
  auto prepare = [&]() -> Result<> {
    HV_TRYV(set_binding(*project, std::move(binding)));
    HV_TRY(add_peer(*project, peer));
    return {};
  };
  auto prepared = co_await off_io(*hub, prepare);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  hub->left_projects.with([&](auto& left) {
    auto it = left.find(project->id());
    if (it != left.end() && it->second == project) left.erase(it);
  });
  project->left = false;
  std::error_code ec;
  fs::remove(project->folder / "left", ec);  // a failure is ignored: the project is back for this run
  register_project(*hub, project);
  watch_teammate(hub, project, peer);
  start_app_tasks(hub, project);
  co_return project;
}

// Fetches the genesis from the teammate and makes the project's folder.
Task<Result<std::shared_ptr<Project>>> join_over_network(std::shared_ptr<Hub> hub, ObjectId id, std::string device_text,
                                                         Binding binding, TaskClock& clock,
                                                         std::optional<fs::path>* kept_aside) {
  if (!hub->endpoint.filled()) co_return fail("not started");
  auto device = decode_device_text(device_text);
  if (!device) co_return std::unexpected(std::move(device).error());

  auto shaken = co_await sync_handshake(hub, *device, id.hex(), clock, "that teammate is not reachable");
  if (!shaken) co_return std::unexpected(std::move(shaken).error());
  const Bytes request = write_json(Json(JsonObject{{"op", Json("genesis")}}));
  auto wrote = co_await write_frame(*shaken->stream, request);
  if (!wrote) co_return std::unexpected(std::move(wrote).error());
  auto genesis = co_await read_frame_within(shaken->stream, clock, kGenesisHeaderMs);
  if (!genesis) {
    shaken->conn->close(kJoinedCode, "");  // lets the abandoned read end
    co_return fail("no answer");
  }
  if (!*genesis) co_return std::unexpected(std::move(*genesis).error());
  shaken->conn->close(kJoinedCode, "joined");

  const Bytes& answer = shaken->answer;
  const Bytes& genesis_bytes = **genesis;
  std::optional<fs::path> moved;
  auto make = [&] { return make_joined_folder(*hub, id, *device, answer, genesis_bytes, binding, moved); };
  auto made = co_await off_io(*hub, make);
  if (kept_aside) *kept_aside = moved;
  if (!made) co_return std::unexpected(std::move(made).error());
  std::shared_ptr<Project> project = std::move(*made);
  register_project(*hub, project);
  watch_teammate(hub, project, device->hex());
  start_app_tasks(hub, project);
  co_return project;
}

}  // namespace

Task<Result<std::shared_ptr<Project>>> join_project(std::shared_ptr<Hub> hub, std::string project, std::string device,
                                                    Binding binding, TaskClock& clock,
                                                    std::optional<std::filesystem::path>* kept_aside) {
  if (kept_aside) kept_aside->reset();
  auto id = parse_object_id(project);
  if (!id) co_return std::unexpected(std::move(id).error());
  // Held across the network wait: a second join of this id waits here and
  // then finds the project registered.
  const std::shared_ptr<AsyncMutex> guard = hub->joins.guard(*id);
  AsyncLockGuard joining = co_await guard->lock();

  if (auto registered = find_project_by_id(*hub, *id)) co_return std::move(*registered);
  std::shared_ptr<Project> left = hub->left_projects.with([&](const auto& map) -> std::shared_ptr<Project> {
    auto it = map.find(*id);
    return it == map.end() ? nullptr : it->second;
  });
  if (left) co_return co_await rejoin_left(hub, std::move(left), std::move(device), std::move(binding));
  co_return co_await join_over_network(hub, *id, std::move(device), std::move(binding), clock, kept_aside);
}

}  // namespace holvan
