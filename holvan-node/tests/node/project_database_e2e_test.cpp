// A project database that does not open, met by the real program: damaged
// (the start gives the join that mends it, and each such join keeps the
// folder under a free name), refused (nothing moves, the permissions need
// mending), or on a full disk (create-project and join refuse, the daemon
// lives, a later start passes the half-made folder over, reads still answer).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/project_ops.hpp"
#include "atomic_file.hpp"
#include "daemon_test.hpp"

using namespace holvan;
using e2e::Teammate;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 60s;
constexpr std::string_view kToyApp =
    R"({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"size":12},"assets":[]}})";

// The line of `log` that starts with `start`; empty when there is none.
std::string line_starting(const std::string& log, const std::string& start) {
  size_t at = log.find(start);
  if (at == std::string::npos || (at > 0 && log[at - 1] != '\n')) return {};
  return log.substr(at, log.find('\n', at) - at);
}

class ProjectDatabaseEndToEnd : public e2e::DaemonTest {
 protected:
  ProjectDatabaseEndToEnd() : DaemonTest(kLimit) {}
  void SetUp() override {
    DaemonTest::SetUp();
    for (Teammate* t : {&ann_, &bob_}) place(*t);
  }

  // Ann's live project, joined by Bob; Bob's folder of it.
  fs::path share_a_project() {
    project_ = create_live_project(ann_, {&bob_}, std::string(kToyApp));
    if (project_.empty()) return {};
    result(bob_, join());
    return project_folder(bob_, project_);
  }
  Json join() const { return Json(JsonObject{{"from", Json(ann_.device)}, {"op", Json("join")}, {"project", Json(project_)}}); }
  void stop(Teammate& t) {
    t.daemon->interrupt();
    ASSERT_EQ(t.daemon->wait_exit(20s), 0) << t.daemon->err();
  }
  // Starts the teammate's daemon and waits for its node.
  void start_and_wait(Teammate& t, size_t projects) {
    start(t);
    ASSERT_TRUE(t.daemon->wait_err(", " + std::to_string(projects) + " project(s), app port", kLimit)) << t.daemon->err();
  }

  Teammate ann_{"ann", "Ann"};
  Teammate bob_{"bob", "Bob"};
  std::string project_;
  e2e::SmallDisk disk_;  // Bob's home, in the tests of a full disk
};

// The start names the command that mends a damaged database, with the whole
// project id and the teammate the folder knows; that command, typed as it
// stands, keeps the folder aside under the first free name and joins afresh,
// every time (a file may hold the first name). Each kept folder is passed
// over at every later start, never opened as the project.
TEST_F(ProjectDatabaseEndToEnd, ADamagedDatabaseNamesTheJoinThatMendsItAndEachKeepsItsFolderApart) {
  sign_in(ann_);
  sign_in(bob_);
  const fs::path folder = share_a_project();
  ASSERT_FALSE(folder.empty());
  const fs::path db = folder / "store.lmdb";
  ASSERT_TRUE(write_file_atomic(folder.string() + ".broken", std::string("a file of that name")));
  const std::string whole = *read_file(db);

  struct Round {
    std::string damaged;
    fs::path aside;
  } rounds[] = {
      {"", folder.string() + ".broken.2"},
      {whole.substr(0, 4096), folder.string() + ".broken.3"},
  };
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.aside.string());
    stop(bob_);
    ASSERT_TRUE(write_file_atomic(db, r.damaged));
    start_and_wait(bob_, 0);
    const std::string line = line_starting(bob_.daemon->err(), "[holvand] skipped " + folder.string() + ": ");
    ASSERT_FALSE(line.empty()) << bob_.daemon->err();
    EXPECT_NE(line.find(": cannot open " + db.string() + ": "), std::string::npos) << line;
    const std::string command = R"(holvand call --json '{"op":"join","project":")" + project_ + R"(","from":")" +
                                ann_.device + R"("}')";
    EXPECT_TRUE(line.ends_with(": join the project again from a teammate: this folder is then kept as " +
                               r.aside.string() + ": " + command))
        << line;

    // The command as the line gives it.
    const size_t quoted = line.rfind(" --json '");
    ASSERT_NE(quoted, std::string::npos);
    const std::string request = line.substr(quoted + 9, line.size() - quoted - 10);
    auto parsed = parse_json(request);
    ASSERT_TRUE(parsed) << request;
    const Json answer = result(bob_, *parsed);
    EXPECT_EQ(write_json(answer), write_json(Json(JsonObject{{"kept_aside", Json(r.aside.string())},
                                                             {"project", Json(project_)}})));
    EXPECT_NE(bob_.daemon->err().find("; kept the folder as " + r.aside.string() + " and joining afresh"),
              std::string::npos)
        << bob_.daemon->err();
    EXPECT_EQ(read_file(r.aside / "store.lmdb").value_or("(none)"), r.damaged) << "the damaged folder is kept";
    // The next join of the project, here now, moved nothing and names nothing.
    EXPECT_EQ(write_json(result(bob_, join())), write_json(Json(JsonObject{{"project", Json(project_)}})));
  }
  EXPECT_EQ(read_file(folder.string() + ".broken").value_or("(none)"), "a file of that name");

  stop(bob_);
  start_and_wait(bob_, 1);
  EXPECT_EQ(bob_.daemon->err().find(".broken"), std::string::npos) << bob_.daemon->err();
  result(bob_, Json(JsonObject{{"op", Json("status")}, {"project", Json(project_)}}));
}

// "join-shared" names the folder its join kept aside as "join" does, and
// only that join: one of the project here, or of the project brought back
// after a "leave", moved nothing and names nothing.
TEST_F(ProjectDatabaseEndToEnd, OnlyTheJoinThatKeptAFolderAsideNamesIt) {
  ASSERT_EQ(write_json(control("/_control/account", Json(JsonObject{{"email", Json("bob@example.test")},
                                                                    {"name", Json("Bob")},
                                                                    {"user_id", Json("bob")}}))),
            R"({"ok":true})");
  sign_in(ann_);
  sign_in(bob_);
  const Json made = result(ann_, Json(JsonObject{{"mode", Json("approve")}, {"name", Json("Poster")},
                                                 {"op", Json("create-project")}}));
  project_ = made.get("project")->as_string();
  ASSERT_TRUE(write_file_atomic(project_folder(ann_, project_) / "app.json", std::string(kToyApp)));
  const std::string shared =
      result(ann_, Json(JsonObject{{"op", Json("share")}, {"project", Json(project_)}})).get("shared")->as_string();
  result(ann_, Json(JsonObject{{"email", Json("bob@example.test")}, {"op", Json("invite")},
                               {"project", Json(project_)}, {"role", Json("editor")}}));
  const Json join_shared(JsonObject{{"op", Json("join-shared")}, {"shared", Json(shared)}});
  const std::string plain = write_json(Json(JsonObject{{"project", Json(project_)}}));
  EXPECT_EQ(write_json(result(bob_, join_shared)), R"({"name":"Poster","project":")" + project_ + "\"}");

  const fs::path folder = project_folder(bob_, project_);
  stop(bob_);
  ASSERT_TRUE(write_file_atomic(folder / "store.lmdb", std::string()));
  start_and_wait(bob_, 0);
  const std::string aside = folder.string() + ".broken";
  EXPECT_EQ(write_json(result(bob_, join_shared)), R"({"kept_aside":")" + aside + R"(","name":"Poster","project":")" +
                                                       project_ + "\"}");
  EXPECT_TRUE(fs::is_directory(aside));

  EXPECT_EQ(write_json(result(bob_, join())), plain) << "the project is here";
  EXPECT_EQ(write_json(result(bob_, join_shared)),
            R"({"already_here":true,"name":"Poster","project":")" + project_ + "\"}");
  EXPECT_EQ(write_json(result(bob_, Json(JsonObject{{"op", Json("leave")}, {"project", Json(shared)}}))),
            R"({"left":true})");
  // "join" names the way back, which brings the left project back as it was.
  EXPECT_EQ(refusal(bob_, join()), kNoLongerOnWayBack);
  stop(bob_);
  start_and_wait(bob_, 0);
  EXPECT_EQ(refusal(bob_, join()), kNoLongerOnWayBack) << "left in an earlier run";
  result(ann_, Json(JsonObject{{"email", Json("bob@example.test")}, {"op", Json("invite")},
                               {"project", Json(project_)}, {"role", Json("editor")}}));
  EXPECT_EQ(write_json(result(bob_, join_shared)), R"({"name":"Poster","project":")" + project_ + "\"}");
  EXPECT_TRUE(fs::exists(folder / "store.lmdb"));
}

// Root reads and writes whatever the modes say; without the capabilities
// that let it, a read-only file refuses it as it refuses anyone. None when
// root cannot be held to the modes here.
std::optional<std::vector<std::string>> mode_bound_prefix() {
  if (::geteuid() != 0) return std::vector<std::string>{};
  for (const char* path : {"/usr/bin/setpriv", "/bin/setpriv"})
    if (::access(path, X_OK) == 0) return std::vector<std::string>{path, "--bounding-set=-dac_override,-dac_read_search", "--"};
  return std::nullopt;
}

// A database the daemon may not write is no damage: the start and the join
// say what failed and that the permissions need mending, and nothing moves;
// once mended, the project loads as it was.
TEST_F(ProjectDatabaseEndToEnd, ADatabaseThatMayNotBeWrittenIsMendedInPlace) {
  auto prefix = mode_bound_prefix();
  if (!prefix) GTEST_SKIP() << "running as root without setpriv: no file mode holds the daemon back";
  if (!prefix->empty()) {
    testchild::Child probe(prefix->front(), {(*prefix)[1], "--", "/bin/true"}, dir_.path() / "probe.out",
                           dir_.path() / "probe.err");
    if (probe.wait_exit(20s) != 0) GTEST_SKIP() << "root's capabilities cannot be dropped here: " << probe.err();
  }
  bob_.command_prefix = std::move(*prefix);
  sign_in(ann_);
  sign_in(bob_);
  const fs::path folder = share_a_project();
  ASSERT_FALSE(folder.empty());
  const fs::path db = folder / "store.lmdb";
  stop(bob_);
  const std::string whole = *read_file(db);
  fs::permissions(db, fs::perms::owner_read);

  start_and_wait(bob_, 0);
  const std::string denied = "cannot open " + db.string() + ": Permission denied";
  const std::string mend = "mend the file's permissions so that this daemon can read and write it; nothing was moved";
  EXPECT_EQ(line_starting(bob_.daemon->err(), "[holvand] skipped " + folder.string() + ": "),
            "[holvand] skipped " + folder.string() + ": " + denied + ": " + mend)
      << bob_.daemon->err();
  EXPECT_EQ(refusal(bob_, join()), denied + ": " + mend);
  EXPECT_FALSE(fs::exists(folder.string() + ".broken"));
  EXPECT_EQ(*read_file(db), whole);

  fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);
  stop(bob_);
  start_and_wait(bob_, 1);
  result(bob_, Json(JsonObject{{"op", Json("status")}, {"project", Json(project_)}}));
}

// With the home on a full file system, creating and joining used to kill the
// daemon (SIGBUS) as the new database's lock file was first written. They
// refuse with the store's error, which names the disk and its room; the
// daemon answers on; a start on the full disk passes the join's half-made
// folder over, without the way out of a damaged one; a project stored before
// keeps everything; and with room again the join completes.
TEST_F(ProjectDatabaseEndToEnd, AFullDiskRefusesCreatingAndJoiningAndTheDaemonLives) {
  if (auto refused = disk_.mount(dir_.path() / "bob-disk", "8m"))
    GTEST_SKIP() << "no small file system can be mounted for the daemon's home here: " << *refused;
  bob_.home = disk_.path() / "home";
  sign_in(ann_);
  sign_in(bob_);
  project_ = create_live_project(ann_, {&bob_}, std::string(kToyApp));
  ASSERT_FALSE(project_.empty());
  const Json own = result(bob_, Json(JsonObject{{"name", Json("Own")}, {"op", Json("create-project")}}));
  const std::string own_id = own.get("project")->as_string();
  const std::string own_head = head_of(bob_, own_id);

  const fs::path filler = disk_.path() / "filler";
  e2e::fill_disk(filler);
  const std::string full = "the disk at " + disk_.path().string() + " has ";
  for (const Json& request : {Json(JsonObject{{"name", Json("Later")}, {"op", Json("create-project")}}), join()}) {
    SCOPED_TRACE(write_json(request));
    const std::string refused = refusal(bob_, request);
    EXPECT_TRUE(refused.starts_with("cannot open " + (bob_.home / "projects").string())) << refused;
    EXPECT_NE(refused.find(full), std::string::npos) << refused;
    EXPECT_TRUE(refused.ends_with(" free: No space left on device")) << refused;
    ASSERT_FALSE(bob_.daemon->wait_exit(0s)) << "the daemon died: " << bob_.daemon->err();
    result(bob_, Json(JsonObject{{"op", Json("hello")}}));
  }

  const fs::path folder = project_folder(bob_, project_);
  ASSERT_TRUE(fs::is_directory(folder)) << "the join's half-made folder";
  stop(bob_);
  start_and_wait(bob_, 1);
  const std::string line = line_starting(bob_.daemon->err(), "[holvand] skipped " + folder.string() + ": ");
  EXPECT_NE(line.find(": cannot open " + (folder / "store.lmdb").string() + ": "), std::string::npos)
      << bob_.daemon->err();
  EXPECT_NE(line.find(full), std::string::npos) << line;
  EXPECT_EQ(line.find("join the project again"), std::string::npos) << line;
  EXPECT_EQ(head_of(bob_, own_id), own_head);
  result(bob_, Json(JsonObject{{"op", Json("status")}, {"project", Json(own_id)}}));
  // A read writes nothing, so it answers on the full disk, the first after a start included.
  for (int i = 0; i < 5; ++i) {
    const Json items = result(bob_, Json(JsonObject{{"op", Json("items")}, {"project", Json(own_id)}}));
    EXPECT_TRUE(items.is_array()) << write_json(items);
  }

  fs::remove(filler);
  EXPECT_EQ(write_json(result(bob_, join())), write_json(Json(JsonObject{{"project", Json(project_)}})));
}

}  // namespace
