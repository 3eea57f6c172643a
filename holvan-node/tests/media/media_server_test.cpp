// The media server: who is a teammate, which blobs a teammate may fetch,
// and the answers to the blob protocol, in process. Ann's node is started
// on the memory network and serves its blob store; teammates' devices fetch
// from it as the media fetchers do.
#include "media/media_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "apps/create_project.hpp"
#include "node/sync_sets.hpp"
#include "apps/app_tasks.hpp"
#include "apps/imara/raw_tiles.hpp"
#include "async_test_util.hpp"
#include "atomic_file.hpp"
#include "log_lines.hpp"
#include "media/media_files.hpp"
#include "node/media_service.hpp"
#include "node/node_start.hpp"
#include "node/project_folder.hpp"
#include "node_fixture.hpp"
#include "peer/memory_endpoint.hpp"
#include "workflow.hpp"

using namespace holvan;
using namespace holvan::nodetest;
using holvan::testing::eventually;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The endpoint's key comes from the same seed as the device's signing key, so the id a peer sees
// on a connection is the public key that names.json and peers.json list.
SecretKey secret_of(const SigningKey& key) { return SecretKey::from_seed(key.secret()); }

std::string hash_of(std::string_view text) { return hash_bytes(text).hex(); }

// The hash stands twice, in the item's JSON body and as its asset. The 16 is a nominal size and
// need not match the blob, because the fetches below ask the server for the real one.
Item tile_item(const std::string& hash) {
  return Item{"imara.tile.retouch", "retouch", 1, Json(JsonObject{{"hash", Json(hash)}}), {AssetRef{hash, 16, "tile"}}};
}
// A photo's develop item whose original is `hash`.
Item develop_item(const std::string& hash) {
  Item item = photo(1);
  // Replaces the whole asset list of the fixture's photo, so `hash` is the only blob this item
  // names.
  item.assets = {AssetRef{hash, 1000, "original"}};
  return item;
}
// Reads, changes and writes back, so the entries of other devices stay. It takes raw JSON rather
// than a certificate body so that tests can write expired or malformed entries. A failed ASSERT
// here leaves only this helper; the calling test goes on.
void set_name_entry(Project& project, const std::string& device, const Json& entry) {
  PeerNames names = read_peer_names(project);
  names[device] = entry;
  ASSERT_TRUE(write_file_atomic(project.folder / "names.json", write_names_file(names)));
}
void list_peer(Project& project, const std::string& device) { ASSERT_TRUE(add_peer(project, device)); }
// A teammate as admission leaves one: its certificate's entry and its device listed.
void make_teammate(Project& project, const NodeHome& who) {
  // Does not add the account to the members: the project must have been made with it, or the
  // device is still no teammate. Tests that need only one of the two halves call write_peer_name
  // or list_peer themselves.
  write_peer_name(project, who.cert.body);
  list_peer(project, who.key.public_key().hex());
}
// The owner takes `account` off an approval project.
void remove_member(Project& project, const Hub& owner, const std::string& account) {
  // The removal is signed on top of the heads the members log has now, read through the project's
  // current member ids. The store is flushed before the refs and members are saved, so the saved
  // state does not name an entry that is still unflushed.
  auto heads = members_log_heads(*project.store, project.sync.member_ids.get());
  auto entry = sign_member_entry(*project.store, project.info, heads, MemberOpRemove{account},
                                 *owner.identity.certificate(), owner.identity.key);
  ASSERT_TRUE(entry) << entry.error().long_form();
  ASSERT_TRUE(project.store->flush());
  ASSERT_TRUE(save_refs_and_members(project, {}, {*entry}));
}

// The default mode is "live"; tests that take a member off pass "approve". A failure is reported
// with EXPECT because ASSERT returns without a value and cannot stand in a function that returns
// one.
std::shared_ptr<Project> make_project(const std::shared_ptr<Hub>& hub, std::string_view name,
                                      std::map<std::string, Member> members, std::string_view mode = "live") {
  auto made = create_project_folder(hub, name, Binding{}, std::move(members), mode);
  EXPECT_TRUE(made) << made.error().long_form();
  return *made;
}

// Only the kind of binding matters to these tests: the same tile item is fetchable in a project
// bound this way and refused in one with the empty binding. The port and token are fillers.
void set_imara(Project& project) {
  project.binding.with([](Binding& b) { b = Binding{Binding::ImaraControl{47000, "token", ""}}; });
}

// --- Who is a teammate.

struct Teammates : ::testing::Test {
  NodeHome ann;
  // Members are initialised in the order they are declared, so `ann` has to stand above the hub
  // that is loaded from it, and `bob` above the device string taken from his key.
  std::shared_ptr<Hub> hub = ann.load();
  NodeHome bob{2, {.account = "bob", .name = "Bob"}};
  std::string device = bob.key.public_key().hex();
};

// Three things must hold together: a names.json entry that has not expired, a peers.json listing,
// and an account that is a member. Only a whole, non-negative number in the past expires an entry;
// a missing, negative, fractional or text expiry leaves it live. The account has no such leniency:
// missing or not text means no teammate.
TEST_F(Teammates, ANamesEntryThatLivesAPeersListingAndAMemberAccountMakeATeammate) {
  // Both are milliseconds since 1970: 1'000 is one second into that year and long past,
  // 4'000'000'000'000 falls in 2096.
  const Json expired(uint64_t(1'000));
  const Json far(uint64_t(4'000'000'000'000));
  // An absent argument leaves the key out altogether instead of writing a null, which is how the
  // cases without expiry and without account are made.
  auto entry = [](std::optional<Json> account, std::optional<Json> expires) {
    JsonObject o{{"name", Json("Bob")}};
    if (account) o.insert_or_assign("account", *account);
    if (expires) o.insert_or_assign("expires_ms", *expires);
    return Json(std::move(o));
  };
  struct Case {
    const char* what;
    std::optional<Json> name_entry;  // none: no entry
    bool in_peers;
    bool teammate;
  } cases[] = {
      {"a member's entry that lives, listed", entry(Json("bob"), far), true, true},
      {"no names.json entry", std::nullopt, true, false},
      {"not in peers.json", entry(Json("bob"), far), false, false},
      {"an expired entry", entry(Json("bob"), expired), true, false},
      {"an entry without expiry lives", entry(Json("bob"), std::nullopt), true, true},
      {"a negative expiry leaves it live", entry(Json("bob"), Json(int64_t(-5))), true, true},
      {"a fractional expiry leaves it live", entry(Json("bob"), Json(1.5)), true, true},
      {"an expiry that is no number leaves it live", entry(Json("bob"), Json("1000")), true, true},
      {"an account that is no member", entry(Json("eve"), far), true, false},
      {"an entry without account", entry(std::nullopt, far), true, false},
      {"an account that is no text", entry(Json(uint64_t(7)), far), true, false},
      {"an entry that is no object", Json("bob"), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh project named after it, so no entry or listing carries over. Bob is a
    // member in all of them; what varies is his names.json entry and his listing.
    auto project = make_project(hub, c.what, {{"bob", Member{Role::editor, {}}}});
    if (c.name_entry) set_name_entry(*project, device, *c.name_entry);
    if (c.in_peers) list_peer(*project, device);
    EXPECT_EQ(teammate_of(*project, device), c.teammate);
  }
}

TEST_F(Teammates, AnAccountTakenOffAnApprovalProjectIsNoTeammateThere) {
  auto project = make_project(hub, "A", {{"bob", Member{Role::editor, {}}}}, "approve");
  make_teammate(*project, bob);
  // Shows that Bob qualified before the removal, so the refusal afterwards can only come from the
  // members log: the helper itself changes neither his names.json entry nor his listing.
  ASSERT_TRUE(teammate_of(*project, device));
  remove_member(*project, *hub, "bob");
  EXPECT_FALSE(teammate_of(*project, device));
}

// --- What a teammate may fetch, asked directly.

struct Allowed : ::testing::Test {
  // Declared first, so it is built before and destroyed after every other member that might log.
  Lines logs;
  NodeHome ann;
  std::shared_ptr<Hub> hub = ann.load();
  // Runs while the fixture is being built, so the hub has its media service before any test body
  // asks. Without one media_hash_allowed refuses everything, as the last test of this fixture
  // shows.
  std::shared_ptr<MediaService> media = [&] {
    auto started = start_media(ann.home());
    EXPECT_TRUE(started) << started.error().long_form();
    hub->media.set(*started);
    return *started;
  }();
  NodeHome bob{2, {.account = "bob", .name = "Bob"}};
  NodeHome carl{3, {.account = "carl", .name = "Carl"}};
  DeviceId bob_id = *parse_device_id(bob.key.public_key().hex());
  DeviceId carl_id = *parse_device_id(carl.key.public_key().hex());
  // Bob works on X, Carl on Y.
  std::shared_ptr<Project> x = make_project(hub, "X", {{"bob", Member{Role::editor, {}}}});
  std::shared_ptr<Project> y = make_project(hub, "Y", {{"carl", Member{Role::editor, {}}}});

  Allowed() {
    make_teammate(*x, bob);
    make_teammate(*y, carl);
  }
  // Asks the decision function directly, with no connection or server between, so a false here is
  // the verdict itself and leaves no log line.
  bool allowed(const DeviceId& who, const std::string& hash) { return media_hash_allowed(*hub, who, hash); }
};

// The index of previews made here belongs to the media service, not to a project, so X's and Y's
// entries lie side by side in it. The cases check that a project's set takes from it only what is
// keyed by that project's own originals.
TEST_F(Allowed, OriginalsTheirPreviewsReceivedPreviewsProxiesAndTilesOfTheTeammatesProjectOnly) {
  const std::string x_original = hash_of("x original"), y_original = hash_of("y original");
  const std::string x_clip = hash_of("x clip original");
  record_version(*x, *hub, {{"a#develop", develop_item(x_original)}, {"cadra/s1/clip/c7#edit", develop_item(x_clip)}},
                 "x");
  record_version(*y, *hub, {{"b#develop", develop_item(y_original)}}, "y");
  // Made here: previews and packages of both projects' originals, and a package of no original.
  const std::string x_preview = hash_of("x preview"), x_package = hash_of("x package");
  const std::string x_proxy_made = hash_of("x proxy made here");
  const std::string y_preview = hash_of("y preview"), y_package = hash_of("y package");
  const std::string stray_package = hash_of("package of no original");
  // A preview or proxy is recorded under its original's hash, a package under rvpk_key of that
  // hash. Both keys have to be looked up for each original, or one of the two kinds would be
  // refused.
  ASSERT_TRUE(record_preview(*media, x_original, Offer{x_preview, 10, "a.jpg"}));
  ASSERT_TRUE(record_preview(*media, rvpk_key(x_original), Offer{x_package, 10, "a.CR3"}));
  ASSERT_TRUE(record_preview(*media, x_clip, Offer{x_proxy_made, 10, "c7.mov"}));
  ASSERT_TRUE(record_preview(*media, y_original, Offer{y_preview, 10, "b.jpg"}));
  ASSERT_TRUE(record_preview(*media, rvpk_key(y_original), Offer{y_package, 10, "b.CR3"}));
  // This package is in the index, but its original is in no project, so being recorded is not
  // enough to be fetchable.
  ASSERT_TRUE(record_preview(*media, rvpk_key(hash_of("elsewhere")), Offer{stray_package, 10, "z.CR3"}));
  // Received from teammates: a preview in X's media.json, a proxy in X's cadra.json only.
  const std::string x_received = hash_of("x received preview"), x_proxy = hash_of("x received proxy");
  // x_received is never put in the previews index, so media.json is the only way it can enter the
  // set. In the same way x_proxy below is found through cadra.json alone.
  ASSERT_TRUE(write_media_index(
      x->folder, {{"a", Local{"preview", "/m/a.jpg", "a.jpg", AssetRef{x_original, 1000, "original"}, x_received}}}));
  ASSERT_TRUE(update_cadra_state(*x, [&](CadraState& s) -> Result<> {
    s.media["c7"] = CadraMedia{"c7.mov", 1000, "/m/c7-proxy.mov", x_proxy, std::nullopt};
    return {};
  }));
  // An Imara project Bob works on, with a tile in its history.
  auto imara = make_project(hub, "I", {{"bob", Member{Role::editor, {}}}});
  // Bob is now a teammate of two projects, X and I, and may fetch from either. Carl is on neither,
  // which is why the tile is refused to him below.
  make_teammate(*imara, bob);
  set_imara(*imara);
  const std::string tile = hash_of("raw tile");
  record_version(*imara, *hub, {{"layer/u@/p@0_0", tile_item(tile)}}, "tiles");

  std::string upper = x_original;
  // The same digest with its letters in upper case: hashes are matched as exact text, so this
  // spelling is refused although the lower case one is allowed. The cast is needed because toupper
  // is undefined for negative char values.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    const DeviceId* who;
    std::string hash;
    bool allowed;
  } cases[] = {
      {"an original of the head", &bob_id, x_original, true},
      {"a clip's original", &bob_id, x_clip, true},
      {"a preview made of an original", &bob_id, x_preview, true},
      {"a Prevex package made of an original", &bob_id, x_package, true},
      {"a proxy made of a clip's original", &bob_id, x_proxy_made, true},
      {"a preview received, in media.json", &bob_id, x_received, true},
      {"a proxy received, in cadra.json only", &bob_id, x_proxy, true},
      {"a raw tile of an Imara project", &bob_id, tile, true},
      {"another project's original", &bob_id, y_original, false},
      {"another project's preview", &bob_id, y_preview, false},
      {"another project's Prevex package", &bob_id, y_package, false},
      {"a package of no original here", &bob_id, stray_package, false},
      {"a blob nothing names", &bob_id, hash_of("stray"), false},
      {"an original in upper case", &bob_id, upper, false},
      {"no hash", &bob_id, "a.jpg", false},
      {"the other teammate: its own original", &carl_id, y_original, true},
      {"the other teammate: its own package", &carl_id, y_package, true},
      {"the other teammate: X's original", &carl_id, x_original, false},
      {"the other teammate: X's received proxy", &carl_id, x_proxy, false},
      {"the other teammate: the Imara tile", &carl_id, tile, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(allowed(*c.who, c.hash), c.allowed);
  }
  // Deciding logs nothing: the refusal lines are the server's.
  EXPECT_EQ(logs.count("media: refused"), 0u);
}

TEST_F(Allowed, TheSetIsKeptForItsHeadUntilDroppedAndANewHeadMakesItStale) {
  const std::string first = hash_of("first original"), second = hash_of("second original");
  const std::string received = hash_of("received later");
  record_version(*x, *hub, {{"a#develop", develop_item(first)}}, "first");
  ASSERT_TRUE(allowed(bob_id, first));
  // By now the set for X's head has been built and kept without `received`, which the steps below
  // rely on.
  ASSERT_FALSE(allowed(bob_id, received));
  EXPECT_TRUE(media->allowed_cache.with([&](auto& c) { return c.contains(x->id()); }));

  // Recorded without a drop: the set kept for this head does not see it.
  ASSERT_TRUE(write_media_index(
      x->folder, {{"a", Local{"preview", "/m/a.jpg", "a.jpg", AssetRef{first, 1000, "original"}, received}}}));
  // Nothing watches media.json: whoever records a preview must call drop_allowed_hashes after
  // writing it, or teammates go on being refused for as long as the head stays the same.
  EXPECT_FALSE(allowed(bob_id, received));
  drop_allowed_hashes(*media, x->id());
  EXPECT_TRUE(allowed(bob_id, received));

  // A preview made here, right after it was recorded and the set dropped.
  const std::string made = hash_of("made preview");
  ASSERT_TRUE(record_preview(*media, first, Offer{made, 10, "a.jpg"}));
  drop_allowed_hashes(*media, x->id());
  EXPECT_TRUE(allowed(bob_id, made));

  // A new head names a new original: no drop is needed.
  record_version(*x, *hub, {{"b#develop", develop_item(second)}}, "second");
  EXPECT_TRUE(allowed(bob_id, second));
  // The new head adds to what may be fetched: the original named by the earlier version stays
  // allowed.
  EXPECT_TRUE(allowed(bob_id, first));
}

// media.json as a pipe: a build of the fetchable set reads it after the
// previews index, and waits there until the test lets it go.
struct HeldRead {
  fs::path file;
  int fd = -1;
  // mkfifo fails if the name is taken, so media.json must not exist yet. A test that uses this
  // must not write the media index first.
  explicit HeldRead(fs::path at) : file(std::move(at)) { EXPECT_EQ(::mkfifo(file.c_str(), 0600), 0); }
  // The object owns the descriptor, and a copy would close it twice. Deleting the copy constructor
  // also means no move is generated.
  HeldRead(const HeldRead&) = delete;
  ~HeldRead() { release(); }
  // Waits until a build reads it, which then waits for the bytes; later
  // reads find no file.
  bool reached() {
    // Opening a pipe for writing with O_NONBLOCK fails while nobody has it open for reading, so
    // the first success proves that a build has arrived at media.json. From then on the reader
    // blocks, because a writer exists that has sent nothing. The name is unlinked afterwards while
    // the open ends live on, which also frees the path for a second HeldRead.
    const bool came = eventually([&] {
      fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return fd >= 0;
    });
    // On Linux, opening a pipe for both reading and writing succeeds without a peer, so a reader
    // stuck in its own open gets through, and release then ends its read.
    if (!came) fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);  // a late reader is let go all the same
    ::unlink(file.c_str());
    return came;
  }
  // Closing the only write end gives the waiting reader end of file, so the build sees an empty
  // media.json and carries on. Setting fd to -1 makes a second call harmless, which the destructor
  // needs after an explicit release.
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A preview recorded (and the set dropped) while a request builds the set:
// the set built without it must not be kept.
TEST_F(Allowed, APreviewRecordedWhileTheSetIsBeingBuiltIsNotLost) {
  const std::string original = hash_of("original"), made = hash_of("made meanwhile");
  record_version(*x, *hub, {{"a#develop", develop_item(original)}}, "x");
  std::atomic<bool> first{false};
  HeldRead held(x->folder / "media.json");
  std::thread builder([&] { first = allowed(bob_id, original); });
  // EXPECT and not ASSERT until the thread is joined: an early return would destroy a joinable
  // std::thread, and that ends the whole process.
  EXPECT_TRUE(held.reached()) << "the build never read media.json";
  // The held build has already read the previews index, which it does before media.json, so its
  // set cannot contain `made`. The drop then comes while there is no finished set to remove, and
  // the build must notice it when it ends.
  EXPECT_TRUE(record_preview(*media, original, Offer{made, 10, "a.jpg"}));
  drop_allowed_hashes(*media, x->id());
  held.release();
  builder.join();
  // The outdated set still answers the request it was built for, since `original` was allowed all
  // along. Only keeping it would be wrong: the next line would then find a set without `made`.
  EXPECT_TRUE(first);
  EXPECT_TRUE(allowed(bob_id, made));
}

// The same with a second build begun after the drop and ending last: the
// first, stale build must not store its set over the second's place.
TEST_F(Allowed, AnEarlierBuildDoesNotStoreItsSetInALaterOnesPlace) {
  const std::string original = hash_of("original"), made = hash_of("made meanwhile");
  record_version(*x, *hub, {{"a#develop", develop_item(original)}}, "x");
  std::atomic<bool> first{false}, second{false};
  HeldRead held_first(x->folder / "media.json");
  std::thread early([&] { first = allowed(bob_id, original); });
  EXPECT_TRUE(held_first.reached()) << "the first build never read media.json";
  EXPECT_TRUE(record_preview(*media, original, Offer{made, 10, "a.jpg"}));
  drop_allowed_hashes(*media, x->id());
  // The same path can be used again because reached() unlinked the first pipe. The early build
  // still holds that one open, while the late build opens this new one.
  HeldRead held_second(x->folder / "media.json");
  // Begun after the recording and the drop, so this build reads an index that has `made` and must
  // allow it.
  std::thread late([&] { second = allowed(bob_id, made); });
  EXPECT_TRUE(held_second.reached()) << "the second build never read media.json";
  // The early build has to end while the late one is still held. That is the moment when it could
  // put its outdated set where the late build's belongs.
  held_first.release();
  early.join();
  held_second.release();
  late.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  // Answered from whatever set was kept in the end. The early build's set lacks `made`, so this
  // fails if that one won.
  EXPECT_TRUE(allowed(bob_id, made));
}

TEST_F(Allowed, AHistoryThatDoesNotReadStillAllowsWhatWasReceived) {
  const std::string received = hash_of("received preview");
  record_version_with_missing_tree(*x, *hub);
  ASSERT_TRUE(write_media_index(
      x->folder, {{"a", Local{"preview", "/m/a.jpg", "a.jpg", AssetRef{hash_of("o"), 1, "original"}, received}}}));
  // The set is still built when the versions cannot be read: the part that comes from media.json
  // does not depend on them.
  EXPECT_TRUE(allowed(bob_id, received));
  // media.json also names the original the preview was made of, but that does not make the
  // original fetchable. Only the received preview counts; originals have to come from the
  // project's versions.
  EXPECT_FALSE(allowed(bob_id, hash_of("o")));
}

TEST_F(Allowed, NothingWhileTheDeviceIsNoTeammateOrTheMediaServiceIsAbsent) {
  const std::string original = hash_of("original");
  record_version(*x, *hub, {{"a#develop", develop_item(original)}}, "x");
  // Leaves a kept set that contains `original`. The refusal after the expiry therefore shows that
  // being a teammate is checked on every request and not stored with the set: the head is
  // unchanged and nothing was dropped.
  ASSERT_TRUE(allowed(bob_id, original));
  // Bob's entry expires.
  JsonObject entry = read_peer_names(*x).at(bob.key.public_key().hex()).as_object();
  // Changes the expiry alone; name and account stay as the certificate gave them.
  entry.insert_or_assign("expires_ms", Json(uint64_t(1'000)));
  set_name_entry(*x, bob.key.public_key().hex(), Json(std::move(entry)));
  EXPECT_FALSE(allowed(bob_id, original));

  // The same teammate, project and original on a hub whose media service was never set, so its
  // absence is the one difference from the allowed case above.
  NodeHome other;
  std::shared_ptr<Hub> bare = other.load();
  auto p = make_project(bare, "X", {{"bob", Member{Role::editor, {}}}});
  make_teammate(*p, bob);
  record_version(*p, *bare, {{"a#develop", develop_item(original)}}, "x");
  EXPECT_FALSE(media_hash_allowed(*bare, bob_id, original));
}

// --- The server on the blob protocol.

template <typename T>
T get_within(std::future<T>& pending) {
  return holvan::testing::get_within(pending, "a blob request");
}

// A teammate's device: its own home and media store, an endpoint on the network.
struct Fetcher {
  NodeHome home;
  std::shared_ptr<MediaService> media;
  std::shared_ptr<PeerEndpoint> ep;
  Fetcher(uint8_t device, testkit::ClaimSpec spec, MemoryNetwork& net) : home(device, std::move(spec)) {
    auto started = start_media(home.home());
    EXPECT_TRUE(started) << started.error().long_form();
    media = *started;
    // Binds with no protocols to accept, because this endpoint only dials. Its key is the home's
    // device key, so Ann's server sees the connection as coming from device().
    ep = net.bind(secret_of(home.key), {});
  }
  std::string device() const { return home.key.public_key().hex(); }
  // The first eight hex digits, the form in which the server's line about a refused connection
  // names the device.
  std::string short_id() const { return device().substr(0, 8); }
};

struct MediaServer : ::testing::Test {
  Lines logs;
  // Stands above `net` and the fetchers because the network runs on its executor. It is destroyed
  // after them for the same reason.
  Runtime rt{2, 2};
  MemoryNetwork net{rt.executor()};
  NodeHome ann;
  std::shared_ptr<Hub> hub = ann.load();
  std::shared_ptr<Router> router;
  Fetcher bob{2, {.account = "bob", .name = "Bob"}, net};
  Fetcher carl{3, {.account = "carl", .name = "Carl"}, net};
  Fetcher dave{4, {.account = "dave", .name = "Dave"}, net};
  Fetcher erin{5, {.account = "erin", .name = "Erin"}, net};
  Fetcher frank{6, {.account = "frank", .name = "Frank"}, net};

  // The destructor's body runs before any member is destroyed, so the endpoints and the router
  // shut down while the runtime and the network they use still exist. The router is null when a
  // test never got through start.
  ~MediaServer() override {
    for (Fetcher* f : {&bob, &carl, &dave, &erin, &frank}) f->ep->shutdown();
    if (router) router->shutdown();
  }
  // Ann's node as a run starts it, its endpoint on the memory network.
  void start(bool blocking_pool) {
    if (blocking_pool) install_app_tasks(*hub, rt.executor(), rt.blocking_pool());
    NodeParts parts;
    parts.media_server = spawn_media_server;
    // What is served here is Ann's media, not her teammates or apps.
    parts.watch_teammate = [](const std::shared_ptr<Project>&, const std::string&) {};
    parts.start_app_tasks = [](const std::shared_ptr<Project>&) {};
    MemoryNetwork* n = &net;
    parts.bind = [n](QuicEndpointConfig cfg) -> Result<std::shared_ptr<PeerEndpoint>> {
      return n->bind(cfg.secret_key, cfg.alpns);
    };
    auto started = rt.block_on(start_node(hub, rt, std::move(parts)));
    ASSERT_TRUE(started) << started.error().long_form();
    router = *started;
  }
  // Valid only after start: this fixture does not set the hub's media service itself.
  MediaService& media() { return **hub->media.get(); }
  std::shared_ptr<Project> project(std::string_view name, const std::vector<const Fetcher*>& teammates) {
    std::map<std::string, Member> members;
    // The account has to be among the members when the project is made, since make_teammate adds
    // only the names.json entry and the listing.
    for (const Fetcher* f : teammates) members[f->home.cert.body.account] = Member{Role::editor, {}};
    auto made = make_project(hub, name, members);
    for (const Fetcher* f : teammates) make_teammate(*made, f->home);
    return made;
  }
  ObjectId add_blob(std::string_view text) { return media().store->add_bytes(text)->hash; }

  DeviceId ann_id() const { return *parse_device_id(ann.key.public_key().hex()); }
  Task<Result<std::shared_ptr<PeerConnection>>> dial_ann(Fetcher& who) {
    co_return co_await who.ep->connect(ann_id(), std::string(kBlobAlpn), deadline_in(5s));
  }
  // The blob's size as `who` asks for it, then the blob itself.
  Task<Result<uint64_t>> fetch_from_ann(Fetcher& who, ObjectId hash) {
    // A successful dial does not mean the device was admitted. A refused device connects too and
    // learns of it from the answer to its first request.
    auto conn = co_await dial_ann(who);
    if (!conn) co_return std::unexpected(conn.error());
    auto size = co_await request_remote_blob_size(**conn, hash);
    if (!size) {
      (*conn)->close(0, "done");
      co_return std::unexpected(size.error());
    }
    // Uses the size just received, so no caller has to know the blob's length. The connection is
    // closed before the result is looked at, so a failed fetch does not leave it open.
    auto fetched = co_await fetch_remote_blob(**conn, *who.media->store, hash, *size);
    (*conn)->close(0, "done");
    if (!fetched) co_return std::unexpected(fetched.error());
    co_return *size;
  }
  // Blocks the calling thread until the coroutine ends, so it belongs on the test's thread and not
  // on one of the runtime's.
  Result<uint64_t> fetch(Fetcher& who, ObjectId hash) {
    auto pending = asio::co_spawn(rt.executor(), fetch_from_ann(who, hash), asio::use_future);
    return get_within(pending);
  }
  // Fetches and expects the outcome: the blob held, or a permission refusal with one log line.
  void expect_fetch(Fetcher& who, const ObjectId& hash, bool allowed) {
    const std::string line = "[holvand] media: refused a request for " + hash.short_hex();
    // Compared as a difference because one hash can be asked for more than once. X's preview, for
    // instance, is first refused (0 to 1 lines) and, once recorded, allowed with the count still
    // at 1.
    const size_t refusals = logs.count(line);
    auto got = fetch(who, hash);
    if (allowed) {
      ASSERT_TRUE(got) << got.error().long_form();
      EXPECT_TRUE(who.media->store->status(hash)->complete());
      EXPECT_EQ(logs.count(line), refusals);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().long_form().find("permission denied"), std::string::npos) << got.error().long_form();
      EXPECT_EQ(logs.count(line), refusals + 1);
    }
  }
};

TEST_F(MediaServer, AConnectionIsAdmittedOnlyFromACurrentTeammateOfSomeProject) {
  start(true);
  auto x = project("X", {&bob});
  // Dave's entry has expired; Erin is named but not listed; Frank was taken off.
  auto y = make_project(hub, "Y", {{"dave", Member{Role::editor, {}}}, {"erin", Member{Role::editor, {}}}});
  make_teammate(*y, dave.home);
  JsonObject expired = peer_name_entry(dave.home.cert.body).as_object();
  // Overwrites the live entry that make_teammate wrote, so Dave stays listed and a member and
  // fails on the expiry alone.
  expired.insert_or_assign("expires_ms", Json(uint64_t(1'000)));
  set_name_entry(*y, dave.device(), Json(std::move(expired)));
  write_peer_name(*y, erin.home.cert.body);
  auto a = make_project(hub, "A", {{"frank", Member{Role::editor, {}}}}, "approve");
  make_teammate(*a, frank.home);
  remove_member(*a, *hub, "frank");
  // No project names this blob, so Bob is refused as well, but for the request and not for the
  // connection. Every case can thus ask the same question and be told apart by the log and by how
  // the connection ends.
  const ObjectId stray = add_blob("anything");

  struct Case {
    const char* what;
    Fetcher* who;
    bool admitted;
  } cases[] = {
      {"a teammate of X", &bob, true},
      {"a device that is a teammate nowhere", &carl, false},
      {"an expired names.json entry", &dave, false},
      {"a device missing from peers.json", &erin, false},
      {"an account no longer a member", &frank, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line = "[holvand] media: refused " + c.who->short_id();
    auto pending = asio::co_spawn(rt.executor(), dial_ann(*c.who), asio::use_future);
    auto conn = get_within(pending);
    ASSERT_TRUE(conn) << conn.error().long_form();
    auto asked = asio::co_spawn(rt.executor(), request_remote_blob_size(**conn, stray), asio::use_future);
    auto size = get_within(asked);
    ASSERT_FALSE(size);
    EXPECT_NE(size.error().long_form().find("permission denied"), std::string::npos) << size.error().long_form();
    if (c.admitted) {
      // Admitted, and the connection recorded as the device's; only the request is refused.
      EXPECT_EQ(media().connections.get().size(), 1u);
      EXPECT_EQ(media().connections.get().begin()->second.hex(), c.who->device());
      EXPECT_EQ(logs.with(line), std::vector<std::string>{});
    } else {
      EXPECT_EQ(logs.with(line), std::vector<std::string>{line});
      // The refusal answer can arrive before the close does, so the close is waited for before its
      // code is read.
      EXPECT_TRUE(eventually([&] { return (*conn)->close_info().has_value(); }));
      EXPECT_EQ((*conn)->close_info()->code, kBlobCloseRefused);
    }
    (*conn)->close(0, "done");
    // The server forgets a connection only some time after the close. Without this wait, the next
    // admitted case could find an older entry and not the single one it expects.
    EXPECT_TRUE(eventually([&] { return media().connections.get().empty(); }));
  }
  // One line for five cases: only Bob's request got as far as being decided by its hash. The other
  // four were turned away as connections.
  EXPECT_EQ(logs.count("[holvand] media: refused a request for " + stray.short_hex()), 1u);
}

TEST_F(MediaServer, ATeammateFetchesTheMediaOfItsOwnProjectsOnly) {
  start(true);
  auto x = project("X", {&bob});
  auto y = project("Y", {&carl});
  const ObjectId x_original = add_blob("X's original");
  const ObjectId y_original = add_blob("Y's original");
  const ObjectId x_package = add_blob("Prevex package of X's original");
  const ObjectId y_package = add_blob("Prevex package of Y's original");
  const ObjectId x_proxy = add_blob("proxy received for X, in cadra.json only");
  const ObjectId x_preview = add_blob("preview made of X's original");
  record_version(*x, *hub, {{"a#develop", develop_item(x_original.hex())}}, "x");
  record_version(*y, *hub, {{"b#develop", develop_item(y_original.hex())}}, "y");
  ASSERT_TRUE(record_preview(media(), rvpk_key(x_original.hex()), Offer{x_package.hex(), 31, "a.CR3"}));
  ASSERT_TRUE(record_preview(media(), rvpk_key(y_original.hex()), Offer{y_package.hex(), 31, "b.CR3"}));
  ASSERT_TRUE(update_cadra_state(*x, [&](CadraState& s) -> Result<> {
    s.media["c7"] = CadraMedia{"c7.mov", 40, "/m/c7-proxy.mov", x_proxy.hex(), std::nullopt};
    return {};
  }));
  // An Imara project of Bob's with a raw tile, and a toy project naming another tile.
  auto imara = project("I", {&bob});
  set_imara(*imara);
  const ObjectId tile = add_blob("tile of the Imara project");
  const ObjectId copy = add_blob("packed copy of that tile");
  const ObjectId toy_tile = add_blob("tile named by a toy project");
  record_version(*imara, *hub, {{"layer/u@/p@0_0", tile_item(tile.hex())}}, "tiles");
  // The same item kind and path as the tile above, in a project that was never bound to Imara. The
  // item's shape alone must not make its blob fetchable.
  record_version(*x, *hub, {{"layer/u@/p@0_0", tile_item(toy_tile.hex())}}, "tiles");
  // Maps the packed blob's hash to the hash of the tile it packs. No version names the copy, so a
  // request for it can be allowed only by looking up the tile behind it.
  tile_tables_of(*imara).packed_tile_names.with([&](auto& m) { m[copy.hex()] = tile.hex(); });

  struct Case {
    const char* what;
    Fetcher* who;
    ObjectId hash;
    bool allowed;
  } cases[] = {
      {"an original", &bob, x_original, true},
      {"a Prevex package under the original's key", &bob, x_package, true},
      {"a proxy recorded in cadra.json only", &bob, x_proxy, true},
      {"a raw tile of the Imara project", &bob, tile, true},
      {"a packed copy, for the tile it packs", &bob, copy, true},
      {"a tile of a project that is no Imara project", &bob, toy_tile, false},
      {"project Y's original", &bob, y_original, false},
      {"project Y's Prevex package", &bob, y_package, false},
      {"Y's teammate: its own package", &carl, y_package, true},
      {"Y's teammate: X's original", &carl, x_original, false},
      {"a preview not recorded yet", &bob, x_preview, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_fetch(*c.who, c.hash, c.allowed);
  }
  // Recorded now, with the set dropped as the making does: fetchable at once.
  ASSERT_TRUE(record_preview(media(), x_original.hex(), Offer{x_preview.hex(), 28, "a.jpg"}));
  // X's set was kept while the cases ran, with `x_preview` missing from it; without the drop the
  // fetch below would still be refused.
  drop_allowed_hashes(media(), x->id());
  {
    SCOPED_TRACE("a preview right after it was recorded");
    expect_fetch(bob, x_preview, true);
  }
  // A new head names a new original; nothing was dropped.
  const ObjectId next = add_blob("X's next original");
  record_version(*x, *hub, {{"c#develop", develop_item(next.hex())}}, "next");
  {
    SCOPED_TRACE("an original of the new head");
    expect_fetch(bob, next, true);
  }
  // The refusals above were all for single requests; no connection of either teammate was turned
  // away.
  EXPECT_EQ(logs.count("[holvand] media: refused " + bob.short_id()), 0u);
  EXPECT_EQ(logs.count("[holvand] media: refused " + carl.short_id()), 0u);
  // Every admitted connection was let go when it closed.
  EXPECT_TRUE(eventually([&] { return media().connections.get().empty(); }));
}

// A get asked without a size request first is vetted too, and the refused
// kinds (several blobs at once, a push) are turned away by the blob protocol
// without the server being asked, so they log nothing.
TEST_F(MediaServer, GetsAreVettedAndSeveralBlobRequestsAndPushesAreRefusedWithoutAsking) {
  start(true);
  auto x = project("X", {&bob});
  const ObjectId original = add_blob("X's original");
  const ObjectId secret = add_blob("a blob no project names");
  record_version(*x, *hub, {{"a#develop", develop_item(original.hex())}}, "x");

  // The lambda has a name because a coroutine made from it reaches its captures through the
  // closure object, which must live until the coroutine has finished.
  auto run = [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto conn = co_await dial_ann(bob);
    if (!conn) co_return std::vector<std::string>{"dial: " + conn.error().long_form()};
    // Goes straight to the get with the size given by hand: `secret` is 23 bytes long. The server
    // must decide again here and not rely on an earlier size request having been refused.
    auto got = co_await fetch_remote_blob(**conn, *bob.media->store, secret, 23);
    out.push_back(got ? "fetched" : got.error().long_form());
    for (uint8_t kind : {kBlobRequestMany, kBlobRequestPush}) {
      // Both hashes are tried with each kind, so the allowed original shows that it is the kind of
      // request that is refused, whatever the blob.
      for (const ObjectId& h : {original, secret}) {
        auto s = co_await (*conn)->open_bi();
        if (!s) co_return out;
        // The request is written by hand: one byte for the kind, the raw hash, then eight zero
        // bytes. Only the first byte of the answer is read, as it already tells whether the
        // request was refused.
        Bytes req(1, char(kind));
        req.append(reinterpret_cast<const char*>(h.bytes.data()), h.bytes.size());
        req += Bytes(8, '\0');
        (void)co_await (*s)->write_all(req);
        (void)co_await (*s)->finish();
        std::array<uint8_t, 1> answer{};
        auto read = co_await (*s)->read_exact(answer, deadline_in(5s));
        out.push_back(!read ? read.error().long_form() : answer[0] == uint8_t(BlobAnswer::refused) ? "refused" : "other");
      }
    }
    // The connection still serves what is allowed.
    auto size = co_await request_remote_blob_size(**conn, original);
    out.push_back(size ? "size " + std::to_string(*size) : size.error().long_form());
    (*conn)->close(0, "done");
    co_return out;
  };
  auto pending = asio::co_spawn(rt.executor(), run(), asio::use_future);
  auto seen = get_within(pending);
  // One get, two kinds times two hashes, and one size make six. This must be an ASSERT, because a
  // failed dial or stream returns a shorter list and the lines below index into it.
  ASSERT_EQ(seen.size(), 6u) << ::testing::PrintToString(seen);
  EXPECT_NE(seen[0].find("permission denied"), std::string::npos) << seen[0];
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.end() - 1),
            (std::vector<std::string>{"refused", "refused", "refused", "refused"}));
  // "X's original" is 12 bytes, so the four refusals left the connection usable.
  EXPECT_EQ(seen.back(), "size 12");
  EXPECT_EQ(logs.with("media: refused"),
            std::vector<std::string>{"[holvand] media: refused a request for " + secret.short_hex()});
}

// The answerer alone, without a run's blocking pool: a connection without an
// id and a request on a connection never admitted are refused.
TEST(MediaServerAnswerer, WhatItCannotPlaceIsRefused) {
  Lines logs;
  Runtime rt{2, 2};
  NodeHome ann;
  std::shared_ptr<Hub> hub = ann.load();
  auto media = start_media(ann.home());
  ASSERT_TRUE(media) << media.error().long_form();
  // No node is started here, so the test sets the media service itself, and it drives the answerer
  // by calling its events in place of a real connection.
  hub->media.set(*media);
  NodeHome bob{2, {.account = "bob", .name = "Bob"}};
  auto x = make_project(hub, "X", {{"bob", Member{Role::editor, {}}}});
  make_teammate(*x, bob);
  const ObjectId original = hash_bytes(std::string_view("original"));
  record_version(*x, *hub, {{"a#develop", develop_item(original.hex())}}, "x");

  const DeviceId bob_id = *parse_device_id(bob.key.public_key().hex());
  std::shared_ptr<ProviderEventSender> events = spawn_media_server(hub, rt.executor());
  auto answers = [&]() -> Task<std::vector<bool>> {
    std::vector<bool> out;
    out.push_back(co_await events->ask_connected(1, std::nullopt));
    // Connection 2 was never announced. The original is one Bob may fetch, but without an admitted
    // device for the connection there is nobody to check it for.
    out.push_back(co_await events->ask_get(2, original, GroupRanges{}));  // never admitted
    out.push_back(co_await events->ask_connected(3, bob_id));
    out.push_back(co_await events->ask_get(3, original, GroupRanges{}));
    co_await events->connection_closed(3);
    // Connection 3 was allowed the same blob a moment ago; closing it removes the device behind
    // the number, so a late request is refused like that of an unknown connection.
    out.push_back(co_await events->ask_get(3, original, GroupRanges{}));  // closed since
    co_return out;
  };
  EXPECT_EQ(rt.block_on(answers()), (std::vector<bool>{false, false, true, true, false}));
  // One line for each false answer, in order: the connection without an id, which leaves the name
  // after "refused " empty, then the requests on connections 2 and 3.
  EXPECT_EQ(logs.with("media: refused"),
            (std::vector<std::string>{"[holvand] media: refused ",
                                      "[holvand] media: refused a request for " + original.short_hex(),
                                      "[holvand] media: refused a request for " + original.short_hex()}));
  events.reset();  // the answerer ends and lets go of the hub
  EXPECT_TRUE(eventually([&] { return hub.use_count() == 1; }));
}

// With the run's blocking pool, deciding never holds the io thread: while a
// request's set is being built (held where it reads media.json, a pipe
// here) the one io thread still runs other tasks.
TEST(MediaServerAnswerer, DecidesOnTheBlockingPoolAndLeavesTheIoThreadFree) {
  // One io thread on purpose: if deciding blocked it, no other task could run, and the check below
  // would time out. With two threads the second would hide the fault.
  Runtime rt{1, 1};
  NodeHome ann;
  std::shared_ptr<Hub> hub = ann.load();
  auto media = start_media(ann.home());
  ASSERT_TRUE(media) << media.error().long_form();
  hub->media.set(*media);
  // Gives the hub the blocking pool that the previous test left out.
  install_app_tasks(*hub, rt.executor(), rt.blocking_pool());
  NodeHome bob{2, {.account = "bob", .name = "Bob"}};
  auto x = make_project(hub, "X", {{"bob", Member{Role::editor, {}}}});
  make_teammate(*x, bob);
  const ObjectId original = hash_bytes(std::string_view("original"));
  record_version(*x, *hub, {{"a#develop", develop_item(original.hex())}}, "x");
  const DeviceId bob_id = *parse_device_id(bob.key.public_key().hex());
  std::shared_ptr<ProviderEventSender> events = spawn_media_server(hub, rt.executor());
  auto connect = [&]() -> Task<bool> { co_return co_await events->ask_connected(1, bob_id); };
  ASSERT_TRUE(rt.block_on(connect()));

  // Set up only after the connection is admitted, so the read that meets the pipe is the one made
  // for the request below.
  HeldRead held(x->folder / "media.json");
  auto ask = [&]() -> Task<bool> { co_return co_await events->ask_get(1, original, GroupRanges{}); };
  auto asked = asio::co_spawn(rt.executor(), ask(), asio::use_future);
  EXPECT_TRUE(held.reached()) << "the request's set was never built";
  auto other = []() -> Task<int> { co_return 7; };
  auto ran = asio::co_spawn(rt.executor(), other(), asio::use_future);
  // The pipe is released only after this check, so if the trivial task finishes, the io thread was
  // free while the decision was still waiting.
  EXPECT_TRUE(eventually([&] { return ran.wait_for(0s) == std::future_status::ready; }))
      << "the io thread is held by the deciding";
  // Must come before the wait for `asked`, whose decision cannot end while the pipe is held open.
  held.release();
  EXPECT_TRUE(get_within(asked));
  EXPECT_EQ(get_within(ran), 7);
  events.reset();
  // Waits for the answerer to end after its sender is gone. Only the test's own reference to the
  // hub is left then.
  EXPECT_TRUE(eventually([&] { return hub.use_count() == 1; }));
}

}  // namespace
