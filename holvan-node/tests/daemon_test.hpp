// What the tests that run the real program share: the stand-in service and
// the relay as child processes, and `holvand run`/`call` children for
// teammates with a home and an API port of their own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/vnt.hpp"
#include "json.hpp"
#include "program_child.hpp"
#include "temp_dir.hpp"

namespace holvan::e2e {

struct Teammate {
  Teammate(std::string account, std::string name) : account(std::move(account)), name(std::move(name)) {}
  std::string account, name;
  std::filesystem::path home;
  uint16_t port = 0;
  std::unique_ptr<testchild::Child> daemon;
  std::string device;
  int starts = 0;
  // The relay this teammate's daemon is given instead of the test's (a link in front of it).
  std::string relay_url;
  // No HOLVAN_RELAY_URL at all for this teammate's programs.
  bool relay_unset = false;
  // The logs of this teammate's daemons that were killed, oldest run first.
  std::string earlier_logs;
  // The service URL this teammate's programs are given instead of the test's.
  std::string vnt_url;
  // What each of this teammate's programs runs under (`ip netns exec NS`); none when empty.
  std::vector<std::string> command_prefix;
};

class DaemonTest : public ::testing::Test {
 protected:
  // `limit` bounds each wait: calls, sign-in, a node coming up.
  explicit DaemonTest(std::chrono::seconds limit) : limit_(limit) {}

  // Starts the stand-in service and the relay.
  void SetUp() override;
  // Stops the placed teammates' daemons (each must exit with 0), then the relay and the service.
  void TearDown() override;

  // Gives the teammate a home in the test's folder and a free API port.
  void place(Teammate& t);
  // `holvand` with the teammate's home and port, the service and the relay
  // (the teammate's own `vnt_url` and `relay_url` when set), and `extra_env_`,
  // under the teammate's `command_prefix`.
  std::unique_ptr<testchild::Child> holvand(Teammate& t, std::vector<std::string> args);
  // `holvand call`'s answer.
  Json call(Teammate& t, const Json& request);
  // The answer's result; a failed call fails the test.
  Json result(Teammate& t, const Json& request);
  // The folder of `project` in the teammate's home.
  static std::filesystem::path project_folder(const Teammate& t, const std::string& project);
  // A live project "Poster" of `owner` with `members` as editors, whose
  // app.json then holds `app_json`; its id (empty when creating failed).
  std::string create_live_project(Teammate& owner, const std::vector<Teammate*>& members, const std::string& app_json);
  // The same with `members` as "create-project" takes them (account, role, lanes).
  std::string create_live_project_with(Teammate& owner, const Json& members, const std::string& app_json);
  // The error text of a call that must fail.
  std::string refusal(Teammate& t, const Json& request);
  // `holvand run` for the teammate.
  void start(Teammate& t);
  // Kills the teammate's daemon (SIGKILL), keeps its log and starts it again on the same home.
  void kill_and_start(Teammate& t);
  // Every log this teammate's daemons wrote, oldest run first.
  static std::string logs_of(const Teammate& t);
  // The teammate's head of `project` as its head file names it; empty while there is none.
  static std::string head_of(const Teammate& t, const std::string& project);
  // Starts a new home, signs it in at the stand-in, waits until its node is
  // up and notes its device.
  void sign_in(Teammate& t);
  // A control of the stand-in; its JSON answer.
  Json control(std::string_view path, const Json& body);
  // Stops the relay (it must exit with 0) and starts it again on the same port,
  // as a person restarts it: the running daemons keep the URL they were given.
  void restart_relay();
  // Kills the relay (SIGKILL): a relay that crashed or whose host went away.
  void kill_relay();

  testkit::TempDir dir_;
  std::string vnt_url_, relay_url_;
  ServiceClient control_;
  std::vector<std::string> extra_env_;
  // Set before SetUp: what the relay runs under, and the host it binds.
  std::vector<std::string> relay_prefix_;
  std::string relay_host_ = "127.0.0.1";

 private:
  void start_relay(uint16_t port);

  std::chrono::seconds limit_;
  int children_ = 0;
  uint16_t relay_port_ = 0;
  int relay_starts_ = 0;
  std::unique_ptr<testchild::Child> vnt_, relay_;
  std::vector<Teammate*> placed_;
};

// Writes into `file` until the file system holding it has no room left.
void fill_disk(const std::filesystem::path& file);

// A tmpfs of its own, for a disk that fills; unmounted when it goes, which in
// a fixture is after its TearDown has stopped the daemons on it.
class SmallDisk {
 public:
  SmallDisk() = default;
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk();
  // Mounts `size` (a tmpfs size, "8m") at `at`; the system's error text when
  // it cannot (mounting needs root).
  std::optional<std::string> mount(const std::filesystem::path& at, std::string_view size);
  bool mounted() const { return !at_.empty(); }
  const std::filesystem::path& path() const { return at_; }

 private:
  std::filesystem::path at_;
};

}  // namespace holvan::e2e
