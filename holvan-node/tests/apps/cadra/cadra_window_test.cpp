// The Cadra window session against the stand-in editor as a real process:
// every course a call can take (not bound, nothing listening, a first link,
// a project that waits for its teammates' state, a window showing another
// project or another project file, a file switched while it was linked),
// when the window's project file is saved, and kept.json.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "apps/cadra/cadra_blocks.hpp"
#include "apps/cadra/cadra_node.hpp"
#include "log_lines.hpp"

using namespace holvan;
using namespace holvan::cadra_test;
using nodetest::Lines;

namespace {

const std::string kOpenedAnother = "the Cadra window opened another project file; bringing it to the project again";
const std::string kWaiting = "the Cadra window has another project (or none) open; waiting for this one";

}  // namespace

TEST(CadraFrame, AProjectNotBoundToCadraOpensNothing) {
  CadraNode node;
  ASSERT_TRUE(node.project);
  node.drop();
  const size_t before = node.sent().size();
  bool ran = false;
  auto done = with_cadra_window(*node.project, Binding{Binding::SorelControl{node.window->control_port()}}, *node.hub,
                                [&](CadraLink&, CadraAdapter&) -> Result<> {
                                  ran = true;
                                  return {};
                                });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().joined(), std::string(kNotBoundToCadra));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(node.held());

  // A rebound project reaches the frame through the media lookup too.
  ASSERT_TRUE(set_binding(*node.project, Binding{Binding::SorelControl{node.window->control_port()}}));
  auto file = cadra_media_file(*node.project, *node.hub, std::string(64, 'a'));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().joined(), std::string(kNotBoundToCadra));
  EXPECT_FALSE(node.held());
  EXPECT_EQ(node.sent().size(), before) << "nothing reached the window";
}

TEST(CadraFrame, NothingListeningFailsEachCallUntilTheWindowIsBack) {
  CadraNode node;
  ASSERT_TRUE(node.project);
  node.window->stop();
  auto gone = node.frame(nothing);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrorKind::io)) << "the held session's channel: " << gone.error().joined();
  EXPECT_FALSE(node.held());
  for (int call = 0; call < 2; ++call) {
    auto done = node.frame(nothing);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), std::string(kCadraNotRunning)) << done.error().joined();
    EXPECT_NE(done.error().joined(), std::string(kCadraNotRunning)) << "the connector's error is its cause";
    EXPECT_FALSE(node.held());
  }
  node.window->restart();
  EXPECT_TRUE(node.frame(nothing));
  EXPECT_TRUE(node.held());
}

// The project's creation is the first call: no head and no teammates.
TEST(CadraFrame, TheFirstCallOfAFreshProjectLinksAndRecordsTheWindow) {
  CadraNode node;
  ASSERT_TRUE(node.project);
  const std::vector<Sent> sent = node.sent();
  EXPECT_EQ(commands(sent),
            (std::vector<std::string>{"holvan.items", "holvan.idBlock", "holvan.idBlock", "holvan.items"}))
      << "connect, claim, confirm, the operation's read: no relink, no save";
  ASSERT_EQ(sent.size(), 4u);
  ASSERT_TRUE(sent[1].params.get("block"));
  const uint64_t block = sent[1].params.get("block")->as_u64();
  EXPECT_EQ(sent[2].params, Json::object());
  ASSERT_TRUE(node.held());
  EXPECT_EQ(node.link()->block, block);
  EXPECT_FALSE(node.link()->needs_link);
  EXPECT_EQ(node.state().get("block")->as_u64(), block);

  ASSERT_TRUE(node.head());
  EXPECT_EQ(node.message_of(*node.head()), "Project started");
  EXPECT_TRUE(node.parents_of(*node.head()).empty());
  const ItemMap started = node.head_items();
  EXPECT_EQ(started.size(), 4u);
  EXPECT_TRUE(started.contains(clip_key(node.sequence, node.clip)));
  EXPECT_TRUE(started.contains(clip_key(node.sequence, node.second)));
  EXPECT_TRUE(started.contains(track_key(node.sequence, node.track, "mix")));
  EXPECT_EQ(started, node.items()) << "the window's state is the first version";
}

// A project without a head whose peers.json lists a teammate takes its first
// state from the teammates, never from the window; the window is filled only
// while it shows no clip.
TEST(CadraFrame, NoHeadAndATeammateWaitsWithoutLinking) {
  Lines lines;
  CadraNode node(Form::control, /*start=*/false);
  ASSERT_TRUE(node.project);
  ASSERT_FALSE(node.head());
  node.add_teammate();
  for (uint64_t id : {node.clip, node.second}) node.window->delete_clip(node.sequence, id);
  const size_t before = node.sent().size();

  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(node.items(), ItemMap{});
    auto recorded = node.record();
    ASSERT_TRUE(recorded) << recorded.error().long_form();
    EXPECT_EQ(*recorded, std::nullopt);
  }
  EXPECT_EQ(claims(since(node.sent(), before)), 0u);
  ASSERT_TRUE(node.held());
  EXPECT_EQ(node.link()->block, std::nullopt);
  EXPECT_TRUE(node.link()->needs_link);
  EXPECT_EQ(node.head(), std::nullopt);

  // An empty window takes the teammates' state.
  const std::string key = clip_key(node.sequence, 900);
  ASSERT_TRUE(app_op_apply_item(*node.project, *node.hub, key, clip_edit(0, kSecond, 0)));
  EXPECT_EQ(node.clip_part(900), clip_edit(0, kSecond, 0).state);
  EXPECT_EQ(node.saves(), 1u);

  // Now it shows a clip: what follows waits, with one line.
  ASSERT_TRUE(app_op_apply_item(*node.project, *node.hub, clip_key(node.sequence, 901), clip_edit(0, kSecond, 0)));
  ASSERT_TRUE(app_op_apply_item(*node.project, *node.hub, clip_key(node.sequence, 902), clip_edit(0, kSecond, 0)));
  EXPECT_EQ(node.clip_part(901), Json());
  EXPECT_EQ(count_of(since(node.sent(), before), "holvan.apply"), 1u);
  EXPECT_EQ(node.saves(), 1u);
  EXPECT_EQ(lines.count(kWaiting), 1u) << lines.dump();
  EXPECT_EQ(lines.count("Cadra did not take"), 0u) << "waiting parks without a line of its own";
  EXPECT_EQ(claims(since(node.sent(), before)), 0u);
  EXPECT_EQ(*node.record(), std::nullopt);
}

TEST(CadraFrame, ALinkedWindowWaitsWhenATeammateAppearsBeforeTheFirstHead) {
  CadraNode node(Form::control, /*start=*/false);
  ASSERT_TRUE(node.project);
  ASSERT_TRUE(node.frame(nothing));  // no teammate yet: linked
  Lines lines;
  ASSERT_TRUE(node.link()->block);
  const auto block = node.link()->block;
  node.add_teammate();
  const size_t before = node.sent().size();
  EXPECT_EQ(node.items(), ItemMap{});
  EXPECT_EQ(*node.record(), std::nullopt);
  EXPECT_EQ(node.head(), std::nullopt);
  EXPECT_EQ(node.link()->block, block);
  EXPECT_EQ(claims(since(node.sent(), before)), 0u);
  EXPECT_EQ(*node.record(), std::nullopt);
  // The window shows clips, so the one line is the waiting line.
  EXPECT_EQ(lines.count(kWaiting), 1u) << lines.dump();
  EXPECT_EQ(lines.count("[holvand] " + node.project->id().short_hex()), 1u) << lines.dump();
}

TEST(CadraFrame, TheWaitingLineIsPrintedOncePerSession) {
  Lines lines;
  CadraNode node;
  ASSERT_TRUE(node.project);
  const ItemMap started = node.head_items();
  node.window->open(node.dir / "other.cadra");
  for (int call = 0; call < 3; ++call) EXPECT_EQ(node.items(), started) << "the head's items while waiting";
  EXPECT_EQ(lines.count(kOpenedAnother), 1u) << lines.dump();
  EXPECT_EQ(lines.count(kWaiting), 1u) << lines.dump();
  EXPECT_EQ(lines.with(kWaiting)[0], "[holvand] " + node.project->id().short_hex() + ": " + kWaiting);

  node.drop();
  for (int call = 0; call < 2; ++call) EXPECT_EQ(node.items(), started);
  EXPECT_EQ(lines.count(kWaiting), 2u) << "once more in the new session\n" << lines.dump();
  EXPECT_EQ(lines.count(kOpenedAnother), 1u) << "a new session has no block to compare";
}

// Another file that shows the project (a copy saved under another name):
// noticed by its block and linked again in the same call.
TEST(CadraFrame, AnotherFileShowingTheProjectIsLinkedAgainAtOnce) {
  Lines lines;
  CadraNode node;
  ASSERT_TRUE(node.project);
  const uint64_t first = *node.link()->block;
  const fs::path copy = node.dir / "film copy.cadra";
  node.user_saves(copy);
  node.window->open(copy, 4242);
  const size_t before = node.sent().size();

  EXPECT_EQ(node.items(), node.head_items());
  EXPECT_EQ(lines.count(kOpenedAnother), 1u) << lines.dump();
  EXPECT_EQ(lines.count(kWaiting), 0u) << lines.dump();
  ASSERT_TRUE(node.link()->block);
  const uint64_t now = *node.link()->block;
  EXPECT_NE(now, first);
  EXPECT_NE(now, 4242u);
  EXPECT_FALSE(node.link()->needs_link);
  EXPECT_EQ(node.state().get("block")->as_u64(), now);
  EXPECT_EQ(read_cadra_state(*node.project).block_n, 1u) << "the first candidate is the old file's";
  EXPECT_EQ(count_of(since(node.sent(), before), "holvan.apply"), 0u) << "the copy equals the head";
  EXPECT_EQ(lines.count(kLinkedAgain), 0u);
}

// The claim answers slowly; the user opens another file meanwhile.
TEST(CadraFrame, AFileSwitchedBetweenTheClaimAndItsConfirmationDropsTheSession) {
  CadraNode node(Form::control, /*start=*/false);
  ASSERT_TRUE(node.project);
  node.window->clear_log();
  node.window->set_faults(js(R"({"slow_ms":3000,"slow_commands":["holvan.idBlock"]})"));
  auto call = std::async(std::launch::async, [&] { return node.frame(nothing); });
  const bool claimed = eventually(
      [&] {
        for (const Sent& s : sent_in(node.window->log()))
          if (s.command == "holvan.idBlock" && s.params.get("block")) return true;
        return false;
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(claimed);
  node.window->open(node.dir / "other.cadra");
  auto done = call.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().joined(), std::string(kSwitchedWhileLinking));
  EXPECT_FALSE(node.held());
  EXPECT_EQ(node.head(), std::nullopt);
}

// "file.save" follows a call in which the window took an item, and only over
// the control port.
class SaveRules : public ::testing::TestWithParam<Form> {};

TEST_P(SaveRules, ATakenItemIsSavedOnlyOverTheControlPort) {
  CadraNode node(GetParam());
  ASSERT_TRUE(node.project);
  const size_t want = GetParam() == Form::control ? 1 : 0;
  EXPECT_EQ(node.saves(), 0u);
  ASSERT_TRUE(app_op_apply_item(*node.project, *node.hub, clip_key(node.sequence, node.clip),
                                clip_edit(0, 2 * kSecond, 0)));
  EXPECT_EQ(node.clip_part(node.clip), clip_edit(0, 2 * kSecond, 0).state);
  EXPECT_EQ(node.saves(), want);
  if (want) {
    EXPECT_EQ(node.sent().back().command, "file.save");
    EXPECT_EQ(node.sent().back().project_file, Json(node.film.string()));
  }

  // A relink in which an item differed: a clip deleted that the daemon did
  // not see before its session ended (a started tool ends with the session).
  node.app().delete_clip(node.sequence, node.second);
  node.drop();
  ASSERT_TRUE(node.frame(nothing));
  EXPECT_NE(node.clip_part(node.second), Json()) << "brought back";
  EXPECT_EQ(node.saves(), 2 * want);

  // A relink in which nothing differed (the item taken above was never
  // recorded, so it is kept in the window as an edit, not a difference).
  node.drop();
  ASSERT_TRUE(node.frame(nothing));
  EXPECT_EQ(node.saves(), 2 * want);
  ASSERT_TRUE(node.frame(nothing));
  EXPECT_EQ(node.saves(), 2 * want) << "a call that took nothing";
}

INSTANTIATE_TEST_SUITE_P(Cadra, SaveRules, ::testing::Values(Form::control, Form::tool),
                         [](const auto& info) { return form_name(info.param); });

TEST(CadraFrame, AnOperationThatFailsAfterApplyingIsNotSaved) {
  CadraNode node;
  ASSERT_TRUE(node.project);
  auto done = node.frame([&](CadraLink&, CadraAdapter& adapter) -> Result<> {
    const Item item = clip_edit(0, 3 * kSecond, 0);
    HV_TRYV(adapter.apply(clip_key(node.sequence, node.clip), &item));
    EXPECT_EQ(adapter.applied, 1u);
    return fail("the operation's own failure");
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().joined(), "the operation's own failure");
  EXPECT_EQ(node.clip_part(node.clip), clip_edit(0, 3 * kSecond, 0).state) << "what was applied stays";
  EXPECT_EQ(node.saves(), 0u);
  EXPECT_FALSE(node.held());
}

TEST(CadraFrame, KeptVersionsAreAppendedOldestFirst) {
  Lines lines;
  CadraNode node;
  ASSERT_TRUE(node.project);
  EXPECT_FALSE(fs::exists(node.project->folder / "kept.json"));
  const auto started = node.head();
  std::vector<std::string> kept;
  for (uint64_t id : {node.clip, node.second}) {
    node.drop();
    node.window->delete_clip(node.sequence, id);
    ASSERT_TRUE(node.frame(nothing));
    const auto now = node.kept();
    ASSERT_EQ(now.size(), kept.size() + 1) << "a kept version for each relink";
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), now.begin()));
    kept = now;
    const ObjectId id_kept = *parse_object_id(kept.back());
    EXPECT_EQ(node.message_of(id_kept), "Kept: this window's own state when it was linked again");
    EXPECT_EQ(node.parents_of(id_kept), std::vector<std::string>{node.head()->hex()});
    EXPECT_FALSE(node.items_of(id_kept).contains(clip_key(node.sequence, id))) << "the window lacked it";
    EXPECT_EQ(lines.count("[holvand] " + node.project->id().short_hex() + ": " + kLinkedAgain +
                          " (1 item(s) differed, its own state kept as " + id_kept.short_hex() + ")"),
              1u)
        << lines.dump();
  }
  EXPECT_EQ(lines.count(kLinkedAgain), 2u);
  EXPECT_EQ(node.head(), started) << "the kept versions never become the head";
}

TEST(CadraFrame, ABrokenKeptListIsMovedAsideWithItsIds) {
  CadraNode node;
  ASSERT_TRUE(node.project);
  const std::string broken = "[\"" + std::string(64, 'c') + "\",";
  ASSERT_TRUE(write_file_atomic(node.project->folder / "kept.json", broken));
  node.drop();
  node.window->delete_clip(node.sequence, node.clip);
  ASSERT_TRUE(node.frame(nothing));
  EXPECT_EQ(read_file(node.project->folder / "kept.json.broken").value_or(""), broken);
  ASSERT_EQ(node.kept().size(), 1u);
  EXPECT_NE(node.kept()[0], std::string(64, 'c'));
}

namespace {

// The requests a call sends before its first `command`, as the window logged them.
size_t requests_before(const CadraNode& node, std::string_view command) {
  const auto sent = commands(sent_in(node.window->log()));
  return size_t(std::find(sent.begin(), sent.end(), command) - sent.begin());
}

}  // namespace

TEST(CadraFrame, AChannelLostAtTheClaimIsGivenAsItIs) {
  CadraNode node;
  ASSERT_TRUE(node.project);
  node.drop();
  node.window->clear_log();
  ASSERT_TRUE(node.frame(nothing));
  const size_t before_claim = requests_before(node, "holvan.idBlock");
  node.drop();
  node.window->set_faults(Json(JsonObject{{"close_after", Json(uint64_t(before_claim))}}));
  auto done = node.frame(nothing);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is(ErrorKind::io)) << done.error().joined();
  EXPECT_EQ(done.error().joined().find(kNoIdBlocks), std::string::npos) << done.error().joined();
  EXPECT_TRUE(node.sent().back().params.get("block")) << "the fault met the claim";
  EXPECT_FALSE(node.held());
  EXPECT_TRUE(node.frame(nothing)) << "the window keeps listening";
}

// A save or a retry that meets a closed channel keeps the call's result; the
// session goes, so the next call connects instead of failing.
TEST(CadraFrame, ACallThatSwallowedALostChannelSucceedsAndDropsTheSession) {
  CadraNode node;
  ASSERT_TRUE(node.project);
  const std::string key = clip_key(node.sequence, node.clip);
  node.window->clear_log();
  ASSERT_TRUE(app_op_apply_item(*node.project, *node.hub, key, clip_edit(0, 2 * kSecond, 0)));
  const size_t before_save = requests_before(node, "file.save");
  node.window->set_faults(Json(JsonObject{{"close_after", Json(uint64_t(before_save))}}));
  ASSERT_TRUE(app_op_apply_item(*node.project, *node.hub, key, clip_edit(0, 3 * kSecond, 0)));
  EXPECT_EQ(node.clip_part(node.clip), clip_edit(0, 3 * kSecond, 0).state);
  EXPECT_EQ(node.sent().back().command, "file.save");
  EXPECT_FALSE(node.held());
  ASSERT_TRUE(node.frame(nothing));
  ASSERT_TRUE(node.held());

  // A parked item whose retry finds the channel closed: 0, and the session goes.
  node.window->set_faults(js(R"({"refuse":{"holvan.apply":"busy"}})"));
  ASSERT_TRUE(app_op_apply_item(*node.project, *node.hub, key, clip_edit(0, 4 * kSecond, 0)));
  ASSERT_TRUE(node.link()->parked.contains(key));
  node.window->clear_log();
  size_t taken = 9;
  ASSERT_TRUE(node.frame([&](CadraLink&, CadraAdapter& adapter) -> Result<> {
    node.window->set_faults(js(R"({"close_after":0})"));
    taken = adapter.retry_parked();
    return {};
  }));
  EXPECT_EQ(taken, 0u);
  EXPECT_FALSE(node.held());
  node.window->clear_faults();
  EXPECT_TRUE(node.frame(nothing));
}
