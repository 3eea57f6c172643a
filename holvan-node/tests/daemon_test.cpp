#include "daemon_test.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "atomic_file.hpp"

namespace holvan::e2e {

using testchild::Child;
using namespace std::chrono_literals;

namespace {

// Without a line end, `find` gives npos and the whole text is returned.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// `program` and `args` under `prefix`: `prefix[0]` is what runs, and the program becomes one of its arguments.
std::unique_ptr<Child> child_under(const std::vector<std::string>& prefix, const std::string& program,
                                   std::vector<std::string> args, const std::filesystem::path& out,
                                   const std::filesystem::path& err, const std::vector<std::string>& env = {}) {
  if (prefix.empty()) return std::make_unique<Child>(program, args, out, err, env);
  // For the prefix `ip netns exec NS`, `ip` is started with `netns exec NS`, the program and its
  // own arguments. An empty prefix has returned above, since it has no front element to run.
  std::vector<std::string> all(prefix.begin() + 1, prefix.end());
  all.push_back(program);
  all.insert(all.end(), args.begin(), args.end());
  return std::make_unique<Child>(prefix.front(), all, out, err, env);
}

}  // namespace

void DaemonTest::SetUp() {
  vnt_ = std::make_unique<Child>(FAKE_VNT_PATH, std::vector<std::string>{}, dir_.path() / "vnt.out",
                                 dir_.path() / "vnt.err");
  ASSERT_TRUE(vnt_->started());
  // Waits for the line end, so that the URL read next is not cut off halfway.
  ASSERT_TRUE(vnt_->wait_out("\n")) << vnt_->err();
  vnt_url_ = first_line(vnt_->out());
  // Picked once and kept, so a restarted relay comes back under the URL the daemons already hold.
  relay_port_ = testchild::free_port();
  start_relay(relay_port_);
  // A failed ASSERT in `start_relay` leaves only that function, so `SetUp` has to look for it and
  // stop by itself.
  if (HasFatalFailure()) return;
  auto client = new_service_client(vnt_url_);
  ASSERT_TRUE(client) << client.error().joined();
  control_ = std::move(*client);
}

void DaemonTest::TearDown() {
  // Daemons go first, while the relay and the service still answer, so that their clean exit can
  // be demanded.
  for (Teammate* t : placed_)
    if (t->daemon) {
      t->daemon->interrupt();
      EXPECT_EQ(t->daemon->wait_exit(20s), 0) << t->daemon->err();
    }
  for (auto* child : {relay_.get(), vnt_.get()})
    if (child) {
      child->interrupt();
      child->wait_exit(5s);
    }
}

void DaemonTest::place(Teammate& t) {
  t.home = dir_.path() / t.account;
  t.port = testchild::free_port();
  // The address is stored, so the teammate must not be moved or destroyed before `TearDown`.
  placed_.push_back(&t);
}

std::unique_ptr<Child> DaemonTest::holvand(Teammate& t, std::vector<std::string> args) {
  args.insert(args.end(), {"--home", t.home.string(), "--api-port", std::to_string(t.port)});
  // The running number gives each child its own output files (ann.out1, ann.out2), so a call does
  // not write over the log of the daemon still running.
  auto n = std::to_string(++children_);
  std::vector<std::string> env{"HOLVAN_VNT_URL=" + (t.vnt_url.empty() ? vnt_url_ : t.vnt_url)};
  if (!t.relay_unset) env.push_back("HOLVAN_RELAY_URL=" + (t.relay_url.empty() ? relay_url_ : t.relay_url));
  env.insert(env.end(), extra_env_.begin(), extra_env_.end());
  return child_under(t.command_prefix, HOLVAND_PATH, std::move(args), dir_.path() / (t.account + ".out" + n),
                     dir_.path() / (t.account + ".err" + n), env);
}

Json DaemonTest::call(Teammate& t, const Json& request) {
  auto child = holvand(t, {"call", "--json", write_json(request)});
  // Exit code 0 is expected for refused requests too, as `refusal` also comes through here;
  // success is told by the answer's "ok" field.
  EXPECT_EQ(child->wait_exit(limit_), 0) << child->err();
  auto parsed = parse_json(child->out());
  EXPECT_TRUE(parsed) << child->out();
  return parsed ? *parsed : Json();
}

Json DaemonTest::result(Teammate& t, const Json& request) {
  Json answer = call(t, request);
  const Json* ok = answer.get("ok");
  // A missing "ok", or one that is not a boolean, fails as well.
  EXPECT_TRUE(ok && ok->is_bool() && ok->as_bool()) << write_json(request) << " -> " << write_json(answer);
  const Json* r = answer.get("result");
  return r ? *r : Json();
}

std::filesystem::path DaemonTest::project_folder(const Teammate& t, const std::string& project) {
  // The folder carries the first eight characters of the project id.
  return t.home / "projects" / project.substr(0, 8);
}

std::string DaemonTest::create_live_project(Teammate& owner, const std::vector<Teammate*>& members,
                                            const std::string& app_json) {
  Json list = Json::array();
  for (const Teammate* t : members)
    list.push_back(Json(JsonObject{{"account", Json(t->account)}, {"role", Json("editor")}}));
  return create_live_project_with(owner, list, app_json);
}

std::string DaemonTest::create_live_project_with(Teammate& owner, const Json& members, const std::string& app_json) {
  const Json made = result(owner, Json(JsonObject{{"members", members}, {"mode", Json("live")}, {"name", Json("Poster")},
                                                  {"op", Json("create-project")}}));
  const Json* id = made.get("project");
  if (!id || !id->is_string()) {
    // ASSERT macros work only in functions returning void, so this records the failure and returns
    // an empty id.
    ADD_FAILURE() << "create-project gave no project: " << write_json(made);
    return {};
  }
  const std::string project = id->as_string();
  EXPECT_TRUE(write_file_atomic(project_folder(owner, project) / "app.json", app_json));
  return project;
}

std::string DaemonTest::refusal(Teammate& t, const Json& request) {
  Json answer = call(t, request);
  const Json* ok = answer.get("ok");
  EXPECT_TRUE(ok && ok->is_bool() && !ok->as_bool()) << write_json(request) << " -> " << write_json(answer);
  const Json* error = answer.get("error");
  return error && error->is_string() ? error->as_string() : std::string();
}

void DaemonTest::start(Teammate& t) {
  t.daemon = holvand(t, {"run"});
  ++t.starts;
}

void DaemonTest::kill_and_start(Teammate& t) {
  ASSERT_TRUE(t.daemon);
  ASSERT_EQ(::kill(t.daemon->pid(), SIGKILL), 0);
  // Asks only that the process has ended, since a killed one does not exit with 0.
  ASSERT_TRUE(t.daemon->wait_exit(20s));
  // Must come before `start`, which replaces the child whose log is read here.
  t.earlier_logs += t.daemon->err();
  start(t);
}

std::string DaemonTest::logs_of(const Teammate& t) { return t.earlier_logs + (t.daemon ? t.daemon->err() : ""); }

std::string DaemonTest::head_of(const Teammate& t, const std::string& project) {
  // A head file that is missing or unreadable gives an empty string.
  auto text = read_file(project_folder(t, project) / "head").value_or("");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void DaemonTest::sign_in(Teammate& t) {
  start(t);
  // The daemon must be up and waiting before the sign-in call, which needs its API port.
  ASSERT_TRUE(t.daemon->wait_err("[holvand] not signed in yet", limit_)) << t.daemon->err();
  Json started = result(t, Json(JsonObject{{"op", Json("sign-in")}}));
  const Json* code_field = started.get("code");
  ASSERT_TRUE(code_field && code_field->is_string()) << write_json(started);
  const std::string code = code_field->as_string();
  Json approve(JsonObject{{"account", Json(t.account)}, {"name", Json(t.name)}, {"user_code", Json(code)}});
  // Plays the person who confirms the code in the service; the daemon's next log line shows that
  // it noticed.
  auto reply = post_service_json(control_, "/_control/approve", approve);
  ASSERT_TRUE(reply) << reply.error().joined();
  ASSERT_EQ(reply->status, 200);
  ASSERT_EQ(write_json(reply->body), R"({"ok":true})");
  ASSERT_TRUE(t.daemon->wait_err(" online as ", limit_)) << t.daemon->err();
  const Json hello = result(t, Json(JsonObject{{"op", Json("hello")}}));
  const Json* device = hello.get("device");
  ASSERT_TRUE(device && device->is_string()) << write_json(hello);
  t.device = device->as_string();
}

void DaemonTest::start_relay(uint16_t port) {
  // Numbered files keep an earlier run's URL line from being taken for this one's.
  const std::string n = std::to_string(++relay_starts_);
  relay_ = child_under(relay_prefix_, RELAY_PATH, {"--bind", relay_host_ + ":" + std::to_string(port)},
                       dir_.path() / ("relay.out" + n), dir_.path() / ("relay.err" + n));
  ASSERT_TRUE(relay_->started());
  ASSERT_TRUE(relay_->wait_out("\n")) << relay_->err();
  relay_url_ = first_line(relay_->out());
}

void DaemonTest::kill_relay() {
  ASSERT_TRUE(relay_);
  ASSERT_EQ(::kill(relay_->pid(), SIGKILL), 0);
  ASSERT_TRUE(relay_->wait_exit(20s));
}

void DaemonTest::restart_relay() {
  relay_->interrupt();
  ASSERT_EQ(relay_->wait_exit(limit_), 0) << relay_->err();
  const std::string before = relay_url_;
  start_relay(relay_port_);
  // Running daemons keep the URL they were given, so a changed one would cut them off.
  ASSERT_EQ(relay_url_, before);
}

Json DaemonTest::control(std::string_view path, const Json& body) {
  auto reply = post_service_json(control_, path, body);
  // Only the arrival of a reply is checked, not its HTTP status.
  EXPECT_TRUE(reply) << path << ": " << reply.error().joined();
  return reply ? reply->body : Json();
}

void fill_disk(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string chunk(64 * 1024, 'x');
  // Large chunks fill quickly but may stop with some room left; 4096-byte and then single-byte
  // writes use up the rest. A short write still counts as progress.
  for (size_t size : {chunk.size(), size_t{4096}, size_t{1}})
    while (::write(fd, chunk.data(), size) > 0) {
    }
  ::close(fd);
}

SmallDisk::~SmallDisk() {
  // The lazy unmount detaches the folder even if something still holds a file open on it.
  if (mounted()) ::umount2(at_.c_str(), MNT_DETACH);
}

std::optional<std::string> SmallDisk::mount(const std::filesystem::path& at, std::string_view size) {
  std::filesystem::create_directories(at);
  const std::string options = "size=" + std::string(size) + ",mode=0700";
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) return std::string(std::strerror(errno));
  // Set only after the mount succeeded, so the destructor never unmounts a folder that was not
  // mounted here.
  at_ = at;
  return std::nullopt;
}

}  // namespace holvan::e2e
