// The registry and the shared state: looking projects up by id and prefix,
// the certificate swap, events, the once-set slots and switching bindings.
#include "node/hub.hpp"

#include <gtest/gtest.h>

#include "apps/imara/imara_session.hpp"

#include "memory_store.hpp"
#include "node_fixture.hpp"

using namespace holvan;
using namespace holvan::nodetest;
namespace fs = std::filesystem;

namespace {

// The text must be a full id of 64 hex digits, since the result is used without a check.
ObjectId id_from_hex(const std::string& hex) { return *parse_object_id(hex); }

// The folder may stay empty for tests that only look projects up or use their slots. A test that
// writes files has to pass a real one.
std::shared_ptr<Project> bare_project(const ObjectId& id, fs::path folder = {}) {
  ProjectInfo info;
  info.id = id;
  return std::make_shared<Project>(std::move(folder), info, std::make_unique<testkit::MemoryStore>(), Binding{});
}

// The hub is built in the constructor's body, after the issuer and the key that its certificate is
// made from.
struct HubFixture {
  testkit::TestIssuer issuer;
  SigningKey key = testkit::test_key(3);
  std::shared_ptr<Hub> hub;
  HubFixture() {
    hub = std::make_shared<Hub>(Identity("/nowhere", key, issuer.issue(key.public_key())));
  }
};

// A stand-in for an app slot's content: the slot types are the bindings'
// own; the node only holds and drops them, which a watched owner shows.
template <typename T>
std::shared_ptr<T> slot_value(std::weak_ptr<int>& watch) {
  // The returned pointer shares ownership of a plain int but has type T, so no T is ever built or
  // destroyed. It must not be dereferenced. The watch expires when the last holder lets go, which
  // is how the tests see that a slot was emptied.
  auto owner = std::make_shared<int>(0);
  watch = owner;
  return std::shared_ptr<T>(owner, reinterpret_cast<T*>(owner.get()));
}

}  // namespace

TEST(FindProject, ByIdAndPrefix) {
  HubFixture f;
  // Each id has 64 digits. The first two share their first ten, so a prefix needs an eleventh to
  // tell them apart, while the third is unique from its first digit.
  const std::string a = "0123456789" + std::string(54, 'a');
  const std::string b = "0123456789" + std::string(54, 'b');
  const std::string c = "fedcba98" + std::string(56, 'c');
  for (const auto& hex : {a, b, c}) register_project(*f.hub, bare_project(id_from_hex(hex)));

  // A prefix needs at least eight digits: eight of the third id find it, and seven do not,
  // although no other project begins that way. Text longer than an id matches nothing.
  struct Case {
    std::string text;
    std::set<std::string> matches;  // empty: fails
  } cases[] = {
      {a, {a}},
      {b, {b}},
      {c.substr(0, 8), {c}},
      {c.substr(0, 7), {}},
      {"FEDCBA98", {}},  // ids are compared as lowercase text
      {"", {}},
      {"0123456789", {a, b}},  // one of them, by the map's order
      {c + "0", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto found = find_project(*f.hub, tc.text);
    if (tc.matches.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message(), "no such project on this device");
    } else {
      ASSERT_TRUE(found);
      // For the shared prefix either project is right, so the test accepts both and does not
      // depend on the order of the map.
      EXPECT_TRUE(tc.matches.contains(hash_hex((*found)->id())));
    }
  }

  // The local API refuses an ambiguous prefix; peers name the full id.
  auto ambiguous = find_project_for_api(*f.hub, "0123456789");
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().message(), "more than one project begins with 0123456789: give more of its id");
  EXPECT_EQ(hash_hex((*find_project_for_api(*f.hub, a.substr(0, 11)))->id()), a);
  EXPECT_EQ(hash_hex((*find_project_by_id(*f.hub, id_from_hex(c)))->id()), c);
  EXPECT_FALSE(find_project_by_id(*f.hub, hash_bytes(std::string_view("x"))));

  EXPECT_EQ(registered_projects(*f.hub).size(), 3u);
  // Held weakly so that the registry stays the only owner. Replacing the entry must then destroy
  // the old project, and a copy left anywhere else would keep it alive.
  std::weak_ptr<Project> old = *find_project(*f.hub, a);
  register_project(*f.hub, bare_project(id_from_hex(a)));
  EXPECT_EQ(registered_projects(*f.hub).size(), 3u);
  EXPECT_TRUE(old.expired()) << "a project registered under the same id replaces and releases the old one";
}

TEST(Hub, CertificateSwapKeepsOldReadersWhole) {
  HubFixture f;
  EXPECT_EQ(own_device_id(*f.hub), f.key.public_key().hex());
  auto before = f.hub->identity.certificate();
  // Issued for another key, so the device id changes with the certificate and the swap can be seen
  // through own_device_id.
  auto renewed = f.issuer.issue(testkit::test_key(4).public_key(), {.expires_ms = 5'000'000'000'000});
  replace_certificate(*f.hub, renewed);
  EXPECT_EQ(own_device_id(*f.hub), testkit::test_key(4).public_key().hex());
  EXPECT_EQ(before->body.device, f.key.public_key().hex()) << "a certificate taken before stays readable";
  EXPECT_EQ(*f.hub->identity.certificate(), renewed);
}

TEST(Hub, EventsAreLoggedThenSentToSubscribers) {
  HubFixture f;
  // The keys are given in another order than the log shows, because the object is written with its
  // keys sorted.
  Json event(JsonObject{{"project", "ab"}, {"event", "app"}, {"error", "x"}});
  testing::internal::CaptureStderr();
  emit_event(*f.hub, event);  // nobody subscribed: logged, then dropped
  auto rx = f.hub->node_events.subscribe();
  emit_event(*f.hub, event);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[holvand] {\"error\":\"x\",\"event\":\"app\",\"project\":\"ab\"}\n"
            "[holvand] {\"error\":\"x\",\"event\":\"app\",\"project\":\"ab\"}\n");
  auto got = rx.try_recv();
  ASSERT_EQ(got.kind, Received<Json>::Kind::value);
  EXPECT_EQ(*got.value, event);
  EXPECT_EQ(rx.try_recv().kind, Received<Json>::Kind::empty) << "the event sent before subscribing is not seen";
  EXPECT_EQ(f.hub->node_events.capacity(), 1024u);
}

TEST(Hub, OnceSetSlotsKeepTheFirstValue) {
  auto project = bare_project(hash_bytes(std::string_view("p")));
  std::weak_ptr<int> first_watch, second_watch;
  auto first = slot_value<MediaService>(first_watch);
  EXPECT_TRUE(attach_node_service(*project, first));
  // The offered service is a temporary, gone at the end of this statement. If its watch has
  // expired on the next line, the refused call kept no reference to it.
  EXPECT_FALSE(attach_node_service(*project, slot_value<MediaService>(second_watch)));
  EXPECT_TRUE(second_watch.expired()) << "the offered service is released";
  EXPECT_EQ(*project->media.get(), first);
}

TEST(SetBinding, WritesTheFileThenSwitchesAndEmptiesTheAppSlots) {
  testkit::TempDir dir;
  auto project = bare_project(hash_bytes(std::string_view("p")), dir.path());
  std::weak_ptr<int> sorel, imara, cadra;
  project->sorel_session.value = slot_value<SorelConnector>(sorel);
  // The Imara slot's session is looked at when it is dropped: a real one, with no window.
  auto session = std::make_shared<ImaraSession>(nullptr);
  // Shares ownership with the session but points at nothing. Whether a weak pointer has expired
  // depends on the owners and not on the address, so this still follows the session's life.
  imara = std::shared_ptr<int>(session, nullptr);
  // Moved and not copied, because a reference left in this test would keep the session alive after
  // the slot is emptied.
  project->imara_session.value = std::move(session);
  project->cadra_link.value = slot_value<CadraLink>(cadra);

  Binding path_binding{Binding::ImaraControl{7, "C:\\t\\token", std::nullopt}};
  ASSERT_TRUE(set_binding(*project, path_binding));
  EXPECT_EQ(*read_file(dir.path() / "binding.json"),
            R"({"kind":"imara-control","port":7,"token_file":"C:\\t\\token","media_dir":null})");
  EXPECT_EQ(*parse_binding_file(*read_file(dir.path() / "binding.json")), path_binding);
  EXPECT_EQ(clone_binding(*project), path_binding);
  EXPECT_TRUE(sorel.expired());
  EXPECT_TRUE(imara.expired());
  EXPECT_TRUE(cadra.expired());

  // A folder that cannot be written: the error, and nothing changes in memory.
  ASSERT_TRUE(write_file_atomic(dir.path() / "missing", "a file, not a folder"));
  // The parent of this folder is a plain file, so nothing can be created below it and the write of
  // the binding must fail.
  auto gone = bare_project(hash_bytes(std::string_view("q")), dir.path() / "missing" / "folder");
  gone->sorel_session.value = slot_value<SorelConnector>(sorel);
  auto failed = set_binding(*gone, Binding{Binding::CadraControl{1}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(ErrorKind::io));
  EXPECT_EQ(clone_binding(*gone), Binding{});
  // The slots are emptied only after the file is written. After a failed write the old binding
  // still holds, and so does the session that belongs to it.
  EXPECT_FALSE(sorel.expired());
}

TEST(Hub, AccountHooksReachTheRun) {
  HubFixture f;
  auto rx = f.hub->node_events.subscribe();
  AccountHooks hooks = f.hub->account_hooks();
  // Replaces the log hook with one that does nothing, so the event below reaches the subscriber
  // without a line in the test's output.
  hooks.log = [](const std::string&) {};
  emit_event(hooks, Json(JsonObject{{"event", "account"}}));
  EXPECT_EQ(*rx.try_recv().value, Json(JsonObject{{"event", "account"}}));
  // Notified before anyone waits. The hook shares its signal with the hub, so the permit can be
  // taken there afterwards, and a sign-out that comes early is not lost.
  hooks.signed_out->notify();
  EXPECT_TRUE(f.hub->signed_out.try_take()) << "nobody waited: the permit is kept for the API server";
}
