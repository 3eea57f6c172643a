// The binding operations on a project bound to the stand-in Cadra editor run
// as a real process: starting and recording (the app watcher too), a
// teammate's version brought in, items the window refuses, another project
// file that must stay untouched, a relink after the daemon was away, channel
// failures and time-outs, showing a version, own values, the local API's
// operations, the media lookup, and the started tool's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "apps/cadra/cadra_node.hpp"
#include "log_lines.hpp"
#include "merge.hpp"

using namespace holvan;
using namespace holvan::cadra_test;
using nodetest::Lines;

namespace {

// Start of the log line written when a key is parked. Tests that expect no such line search for
// this text, so it has to match the real wording; ARefusedKeyWaitsUntilTheWindowTakesIt checks
// that wording in full.
const std::string kNotTaken = "Cadra did not take ";

// Signal 0 delivers nothing and only asks whether the process exists. A child that has ended but
// was not yet waited for still counts as existing, so ESRCH means both that it ended and that its
// parent collected it.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TreeRoot head_root(const CadraNode& node) { return *version_tree_root(*load_version(*node.project->store, *node.head())); }
// Builds a tree like the head's but lacking `keys`: an edit with no value removes its key. Only a
// tree root results; no version is made from it and the head does not move.
TreeRoot root_without(const CadraNode& node, const std::vector<std::string>& keys) {
  std::vector<TreeEdit> edits;
  for (const auto& k : keys) edits.emplace_back(k, std::nullopt);
  return *update_tree(*node.project->store, head_root(node), edits);
}

// Runs each test once over the control port and once with the started tool. In the tool form
// `node.window` is null, so these tests reach the editor through `node.app()`.
class CadraBothForms : public ::testing::TestWithParam<Form> {};

}  // namespace

// Recording only reads from the editor. The trim becomes one version on top of the started head, a
// second call finds window and head equal, and the command log must hold neither a save nor an
// apply.
TEST_P(CadraBothForms, AnEditIsRecordedOnceAndNeverSaved) {
  CadraNode node(GetParam());
  ASSERT_TRUE(node.project);
  const ObjectId started = *node.head();
  EXPECT_EQ(node.message_of(started), "Project started");
  EXPECT_EQ(*node.record(), std::nullopt) << "the window shows the head";
  ASSERT_TRUE(node.held());

  node.app().trim(node.sequence, node.clip, kSecond, 2 * kSecond, 0);
  auto recorded = node.record();
  // Two questions in one: the Result tells whether the step failed, the optional inside it whether
  // there was anything to record. The message keeps the two cases apart.
  ASSERT_TRUE(recorded && *recorded) << (recorded ? "nothing recorded" : recorded.error().long_form());
  EXPECT_EQ(node.message_of(**recorded), "Edit in Cadra");
  EXPECT_EQ(node.parents_of(**recorded), std::vector<std::string>{started.hex()});
  EXPECT_EQ(node.head_items().at(clip_key(node.sequence, node.clip)), clip_edit(kSecond, 2 * kSecond, 0));
  EXPECT_EQ(*node.record(), std::nullopt) << "recorded once";
  EXPECT_EQ(node.saves(), 0u);
  EXPECT_EQ(count_of(node.sent(), "holvan.apply"), 0u);
}

// The word "saved" in the watcher's answer means that a version was recorded. `node.saves()`
// counts the editor's "file.save" commands instead, which is why it stays 0 although a pass
// answers "saved".
TEST_P(CadraBothForms, TheAppWatcherRecordsATrimOnce) {
  CadraNode node(GetParam());
  ASSERT_TRUE(node.project);
  const ObjectId started = *node.head();
  Watch watch(node);
  EXPECT_EQ(watch.pass(), std::vector<std::string>{});
  node.app().trim(node.sequence, node.second, 0, kSecond / 2, kSecond);
  EXPECT_EQ(watch.pass(), std::vector<std::string>{"saved"});
  ASSERT_NE(node.head(), started);
  EXPECT_EQ(node.message_of(*node.head()), "Edit in Cadra");
  EXPECT_EQ(watch.pass(), std::vector<std::string>{}) << "recorded once";
  EXPECT_EQ(node.saves(), 0u);
}

// Bob's new cut of the first clip on the started head: a fast-forward. Then
// an edit of the window's own and Bob's next cut on the head before it: a merge.
TEST_P(CadraBothForms, ATeammatesVersionReachesTheWindow) {
  CadraNode node(GetParam());
  ASSERT_TRUE(node.project);
  // Saves expected for each bring-in: one over the control port, none with the tool. After the two
  // bring-ins below the total is therefore 2 or 0.
  const size_t saves = GetParam() == Form::control ? 1 : 0;
  const std::string key = clip_key(node.sequence, node.clip);
  const ObjectId theirs = node.bobs_version(*node.head(), {{key, clip_edit(0, 3 * kSecond, 0)}});
  auto brought = node.bring_in(theirs);
  ASSERT_TRUE(brought) << brought.error().long_form();
  ASSERT_TRUE(*brought);
  EXPECT_EQ((*brought)->how, kFastForwardOutcome);
  EXPECT_EQ(node.head(), theirs);
  EXPECT_EQ(node.clip_part(node.clip), clip_edit(0, 3 * kSecond, 0).state);
  EXPECT_EQ(node.saves(), saves);
  // If the applied cut read back even slightly different from the stored item, this call would
  // record Bob's own change as a new edit made in the window.
  EXPECT_EQ(*node.record(), std::nullopt) << "what came in reads back equal";

  // Bob's next version is built on `theirs` and knows nothing of this trim. The bring-in has to
  // record the trim first, so that two versions on `theirs` exist to be merged; otherwise the
  // merge would overlook it.
  node.app().trim(node.sequence, node.second, 0, kSecond, kSecond);  // not recorded yet
  const ObjectId next = node.bobs_version(theirs, {{key, clip_edit(0, 4 * kSecond, 0)}});
  const ObjectId before_next = *node.head();
  brought = node.bring_in(next);
  ASSERT_TRUE(brought) << brought.error().long_form();
  ASSERT_TRUE(*brought);
  EXPECT_EQ((*brought)->how, kMergedOutcome);
  ASSERT_TRUE(node.head());
  const auto parents = node.parents_of(*node.head());
  // The first parent is the window's side. It is a version made during the bring-in, so it differs
  // from the head read before the call and carries its own message instead of "Edit in Cadra".
  ASSERT_EQ(parents.size(), 2u);
  EXPECT_NE(parents[0], before_next.hex()) << "the window's edit was recorded first";
  EXPECT_EQ(node.message_of(*parse_object_id(parents[0])), "Before bringing in changes");
  EXPECT_EQ(node.clip_part(node.clip), clip_edit(0, 4 * kSecond, 0).state);
  EXPECT_EQ(node.clip_part(node.second), clip_edit(0, kSecond, kSecond).state) << "the window's own edit stays";
  EXPECT_EQ(node.saves(), 2 * saves);
  EXPECT_EQ(*node.record(), std::nullopt);
}

// gtest accepts only letters, digits and underscores in a parameter's name, which the names from
// form_name satisfy.
INSTANTIATE_TEST_SUITE_P(Cadra, CadraBothForms, ::testing::Values(Form::control, Form::tool),
                         [](const auto& info) { return form_name(info.param); });

// A key the window refuses is parked with one line; until it is taken the
// window's state of it is not recorded. A later apply of the key, or the
// retry of parked items, takes it.
TEST(CadraOps, ARefusedKeyWaitsUntilTheWindowTakesIt) {
  // Both ways start from the same parked key and must end alike: the window shows the 5 second
  // cut, nothing is parked and exactly one save was sent.
  enum class Taken { by_apply, by_retry };
  for (Taken how : {Taken::by_apply, Taken::by_retry}) {
    SCOPED_TRACE(how == Taken::by_apply ? "apply" : "retry");
    // Declared before the node, so it is there for the node's whole life, its construction and
    // destruction included.
    Lines lines;
    CadraNode node;
    ASSERT_TRUE(node.project);
    const std::string key = clip_key(node.sequence, node.clip);
    const Json shown = node.clip_part(node.clip);
    // Makes the editor answer each "holvan.apply" with this refusal. The channel itself keeps
    // working, so the session stays and the bring-in succeeds, unlike the channel failures tested
    // further down.
    node.window->set_faults(js(R"({"refuse":{"holvan.apply":"the timeline is locked"}})"));
    // Two refusals of the same key: the 3 second cut is parked first, then the 5 second cut
    // replaces it as the wanted item. The head follows Bob both times while the window keeps its
    // old cut, and only the first refusal is logged.
    for (uint64_t length : {3, 5}) {
      const ObjectId theirs = node.bobs_version(*node.head(), {{key, clip_edit(0, length * kSecond, 0)}});
      auto brought = node.bring_in(theirs);
      ASSERT_TRUE(brought) << brought.error().long_form();
      EXPECT_EQ((*brought)->how, kFastForwardOutcome);
      EXPECT_EQ(node.head(), theirs);
      EXPECT_EQ(node.clip_part(node.clip), shown);
      // The window still holds the old cut here. Without the parked item standing in for it,
      // recording would turn that cut into an edit that undoes Bob's version.
      EXPECT_EQ(*node.record(), std::nullopt) << "the parked item reads as meant";
    }
    const auto logged = lines.with(kNotTaken);
    ASSERT_EQ(logged.size(), 1u) << lines.dump();
    // rfind with position 0 can only match at the very beginning, so this checks that the line
    // starts with the text.
    EXPECT_EQ(logged[0].rfind("[holvand] " + kNotTaken + key + " yet (", 0), 0u) << logged[0];
    EXPECT_NE(logged[0].find("the timeline is locked"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("); it waits and is tried again"), std::string::npos) << logged[0];
    ASSERT_TRUE(node.link()->parked.contains(key));
    EXPECT_EQ(node.link()->parked.at(key).wanted, clip_edit(0, 5 * kSecond, 0)) << "the second refusal's";
    EXPECT_EQ(node.saves(), 0u);

    node.window->clear_faults();
    // Clearing the fault sends nothing by itself; the key stays parked until one of these two
    // calls offers it to the window again.
    if (how == Taken::by_apply) {
      ASSERT_TRUE(app_op_apply_item(*node.project, *node.hub, key, clip_edit(0, 5 * kSecond, 0)));
    } else {
      size_t taken = 0;
      ASSERT_TRUE(node.frame([&](CadraLink&, CadraAdapter& adapter) -> Result<> {
        taken = adapter.retry_parked();
        return {};
      }));
      EXPECT_EQ(taken, 1u);
    }
    EXPECT_EQ(node.clip_part(node.clip), clip_edit(0, 5 * kSecond, 0).state);
    EXPECT_TRUE(node.link()->parked.empty());
    // The refused applies led to no save, so this one belongs to the apply that was taken.
    EXPECT_EQ(node.saves(), 1u);
    EXPECT_EQ(lines.count(kNotTaken), 1u);
  }
}

// While the window shows another project file nothing is recorded from it
// and nothing reaches it, whatever it holds; switching back links the window
// again at once and brings it to the head.
TEST(CadraOps, AnotherProjectFileIsNeitherRecordedNorWritten) {
  Lines lines;
  CadraNode node;
  ASSERT_TRUE(node.project);
  // Opening a file does not write it to disk, as the check on `other` below shows, and no save has
  // been sent yet. This puts the started clips into film.cadra, so that opening it again later
  // finds them.
  node.user_saves(node.film);
  const fs::path other = node.dir / "other.cadra";
  const uint64_t other_sequence = node.window->open(other).get("sequences")->as_array().at(0).as_u64();
  node.window->add_clip(other_sequence);
  // The other file's complete state, clip included. It is compared as a whole after all the
  // operations below.
  const Json held = node.state();
  const ItemMap started = node.head_items();
  const size_t before = node.sent().size();

  EXPECT_EQ(*node.record(), std::nullopt);
  // With a foreign file in the window the answer comes from the head, not from what the window
  // shows.
  EXPECT_EQ(node.items(), started);
  const std::string key = clip_key(node.sequence, node.clip);
  const ObjectId theirs = node.bobs_version(*node.head(), {{key, clip_edit(0, 3 * kSecond, 0)}});
  auto brought = node.bring_in(theirs);
  ASSERT_TRUE(brought) << brought.error().long_form();
  EXPECT_EQ(node.head(), theirs);
  EXPECT_EQ(*node.record(), std::nullopt);
  // The key lies in the other file's own sequence, so the clip would have a place there if it were
  // sent. The call still succeeds and the item waits.
  EXPECT_TRUE(app_op_apply_item(*node.project, *node.hub, clip_key(other_sequence, 5000), clip_edit(0, kSecond, 0)));
  // "view" compares with the head's items: the second clip's removal is handed on, and waits.
  const std::string second = clip_key(node.sequence, node.second);
  // Both keys are compared with the head. The first clip is the same in the given tree and does
  // not count; the second is in the head but not in the tree, so the answer is 1.
  auto viewed = app_op_show_keys(*node.project, *node.hub, {key, second}, root_without(node, {second}));
  ASSERT_TRUE(viewed) << viewed.error().long_form();
  EXPECT_EQ(*viewed, 1u);

  EXPECT_EQ(node.state(), held) << "the other file is untouched";
  EXPECT_FALSE(fs::exists(other)) << "and never saved";
  // Looking at the window is allowed, changing it is not. "holvan.idBlock" without a block only
  // asks; with a block it is a claim, which would write into the other file.
  for (const Sent& s : since(node.sent(), before)) {
    EXPECT_EQ(s.project_file, Json(other.string()));
    EXPECT_TRUE(s.command == "holvan.items" || (s.command == "holvan.idBlock" && !s.params.get("block")))
        << s.command << " " << write_json(s.params);
  }
  EXPECT_EQ(lines.count(kNotTaken), 0u) << lines.dump();

  // Back on the project's file: linked again in the same call, at the head.
  node.window->open(node.film);
  // Taken after the reopening, so the claims counted below are those of the relink alone. The file
  // on disk still has the started 1 second cut, and the items() call that follows must bring it to
  // Bob's 3 seconds.
  const size_t back = node.sent().size();
  EXPECT_EQ(node.items().at(key), clip_edit(0, 3 * kSecond, 0));
  EXPECT_EQ(node.clip_part(node.clip), clip_edit(0, 3 * kSecond, 0).state);
  EXPECT_FALSE(node.link()->needs_link);
  EXPECT_TRUE(node.link()->parked.empty()) << "what waited is the head's, which the relink showed";
  EXPECT_EQ(claims(since(node.sent(), back)), 1u);
  EXPECT_EQ(lines.count(kLinkedAgain), 1u) << "its older state of the clip is kept\n" << lines.dump();
  EXPECT_EQ(node.head(), theirs);
  EXPECT_EQ(*node.record(), std::nullopt);
  EXPECT_GE(node.saves(), 1u);
  // Goes through the whole log from the start of the test, not just the part after the switch:
  // each save has to name the project's own file.
  for (const Sent& s : node.sent()) {
    if (s.command == "file.save") {
      EXPECT_EQ(s.project_file, Json(node.film.string()));
    }
  }
}

TEST(CadraOps, AnotherProjectFileStaysUntouchedWhileTheFirstStateIsAwaited) {
  // Started without a head, the project has nothing to compare the window with or to answer from.
  // That is why items() gives an empty map here, where the test above gets the head's items.
  CadraNode node(Form::control, /*start=*/false);
  ASSERT_TRUE(node.project);
  node.add_teammate();
  const fs::path other = node.dir / "other.cadra";
  const uint64_t other_sequence = node.window->open(other).get("sequences")->as_array().at(0).as_u64();
  node.window->add_clip(other_sequence);
  const Json held = node.state();
  const size_t before = node.sent().size();

  EXPECT_EQ(*node.record(), std::nullopt);
  EXPECT_EQ(node.items(), ItemMap{});
  const std::string key = clip_key(other_sequence, 5000);
  // A change set holds ids of stored items, so the item goes into the store first. Its key is in
  // the other file's sequence, which leaves the wrong project file as the reason not to send it.
  ChangeSet changes{{key, *store_item(*node.project->store, clip_edit(0, kSecond, 0))}};
  // Success here does not mean that the window has the change; the counts below show that no
  // apply, save or claim was sent.
  ASSERT_TRUE(binding_op_apply_change_set(*node.project, *node.hub, changes));
  EXPECT_EQ(node.state(), held);
  EXPECT_EQ(node.head(), std::nullopt);
  EXPECT_EQ(count_of(since(node.sent(), before), "holvan.apply"), 0u);
  EXPECT_EQ(count_of(since(node.sent(), before), "file.save"), 0u);
  EXPECT_EQ(claims(since(node.sent(), before)), 0u);
}

// While away the user set the first clip back to its started cut (a state
// the project has moved past), trimmed the second and added a third (edits).
TEST(CadraOps, ARelinkAfterTheDaemonWasAwayKeepsBothKindsOfDifference) {
  // session_dropped resets only the link and keeps the project object in memory. new_hub loads hub
  // and project again from the home folder, so whatever the relink needs to tell the differences
  // apart must have been stored there.
  enum class Away { session_dropped, new_hub };
  for (Away away : {Away::session_dropped, Away::new_hub}) {
    SCOPED_TRACE(away == Away::new_hub ? "new hub" : "dropped");
    Lines lines;
    CadraNode node;
    ASSERT_TRUE(node.project);
    const Item started_cut = node.head_items().at(clip_key(node.sequence, node.clip));
    // Recording the 2 second cut turns the started 1 second cut into a state the head has moved
    // past. Without this step, setting 1 second later would be no difference at all.
    node.window->trim(node.sequence, node.clip, 0, 2 * kSecond, 0);
    ASSERT_TRUE(*node.record());
    const ObjectId edited = *node.head();

    node.drop();
    std::shared_ptr<Hub> hub = node.hub;
    // In the new_hub case `node.project` remains the object loaded first. From here on, calls that
    // use the link must take the local `project` and `hub`, not helpers such as node.record().
    std::shared_ptr<Project> project = node.project;
    if (away == Away::new_hub) {
      hub = node.home.load();
      auto found = find_project_by_id(*hub, node.project->id());
      ASSERT_TRUE(found) << found.error().long_form();
      project = *found;
    }
    // 1 second is the cut of the started version, so the relink counts it as an older state and
    // replaces it. The second clip's source of 7 seconds was in no version, so that trim counts as
    // an edit and stays.
    node.window->trim(node.sequence, node.clip, 0, kSecond, 0);
    node.window->trim(node.sequence, node.second, 0, kSecond, 7 * kSecond);
    const uint64_t third = node.window->add_clip(node.sequence);

    // Merely asking for the items links the window again. The head must not move, because the
    // edits are recorded only by a later record step.
    auto items = app_op_items(*project, *hub);
    ASSERT_TRUE(items) << items.error().long_form();
    EXPECT_EQ(read_head(*project), edited) << "the relink moves no head";
    EXPECT_EQ(node.clip_part(node.clip), clip_edit(0, 2 * kSecond, 0).state) << "brought to the head";
    EXPECT_EQ(node.clip_part(node.second), clip_edit(0, kSecond, 7 * kSecond).state) << "an edit stays";
    EXPECT_NE(node.clip_part(third), Json()) << "a new clip stays";

    const std::string short_id = node.project->id().short_hex();
    // The two items are the trimmed second clip and the added third one. The first clip is not
    // among them; the other line reports it as the one that differed.
    const std::string edits_line = "[holvand] " + short_id +
                                   ": a Cadra window was linked again with 2 item(s) edited while it was not linked; "
                                   "kept in the window as edits";
    auto kept_list = read_file(project->folder / "kept.json");
    ASSERT_TRUE(kept_list);
    const auto ids = *parse_kept_list(*kept_list);
    ASSERT_EQ(ids.size(), 1u);
    const ObjectId kept = *parse_object_id(ids[0]);
    const std::string kept_line = "[holvand] " + short_id + ": " + kLinkedAgain +
                                  " (1 item(s) differed, its own state kept as " + kept.short_hex() + ")";
    // Both messages begin with these words, so one search finds both, and the comparison also
    // fixes their order: edits first, then the kept state.
    const auto all = lines.with("[holvand] " + short_id + ": a Cadra window was linked again");
    ASSERT_EQ(all, (std::vector<std::string>{edits_line, kept_line})) << lines.dump();
    // The kept version is the head with just the older state put in: the first clip at 1 second,
    // the second as in `edited`, and no third clip.
    const ItemMap kept_items = items_in(*project, kept);
    EXPECT_EQ(kept_items.at(clip_key(node.sequence, node.clip)), started_cut) << "the older state is kept";
    EXPECT_EQ(kept_items.at(clip_key(node.sequence, node.second)), node.items_of(edited).at(clip_key(node.sequence, node.second)))
        << "the edits are not part of it";
    EXPECT_FALSE(kept_items.contains(clip_key(node.sequence, third)));

    ProjectHandle handle = *project_handle(*project, *hub);
    auto recorded = binding_op_record_edit(*project, *hub, handle);
    ASSERT_TRUE(recorded && *recorded);
    // The next recording takes the two edits only. The first clip stays at 2 seconds, so the older
    // state that was set while away does not return through the back door.
    const ItemMap now = items_in(*project, **recorded);
    EXPECT_EQ(now.at(clip_key(node.sequence, node.second)), clip_edit(0, kSecond, 7 * kSecond));
    EXPECT_TRUE(now.contains(clip_key(node.sequence, third)));
    EXPECT_EQ(now.at(clip_key(node.sequence, node.clip)), clip_edit(0, 2 * kSecond, 0));
    if (away == Away::new_hub) {
      // node.drop() would reset the link of the project loaded first. The project from the second
      // hub has its own link, which is reset here under its own lock.
      std::lock_guard lock(project->cadra_link.mu);
      project->cadra_link.value.reset();
    }
  }
}

// A channel that fails while the window takes the incoming items: the
// bring-in fails, the head stays, the session goes; the next call links again.
TEST(CadraOps, AChannelFailureDuringABringInMovesNoHead) {
  // The requests a bring-in of a new cut sends before its first item, as a
  // twin project shows them.
  size_t before_apply = 0;
  {
    // The twin goes through the same steps as the nodes below, with the log cleared just before
    // the bring-in, so its request count holds for them as well. Measuring it spares the test a
    // fixed number that would change with the protocol.
    CadraNode twin;
    ASSERT_TRUE(twin.project);
    const ObjectId theirs =
        twin.bobs_version(*twin.head(), {{clip_key(twin.sequence, twin.clip), clip_edit(0, 3 * kSecond, 0)}});
    twin.window->clear_log();
    ASSERT_TRUE(twin.bring_in(theirs));
    const auto sent = commands(sent_in(twin.window->log()));
    auto first = std::find(sent.begin(), sent.end(), "holvan.apply");
    ASSERT_NE(first, sent.end());
    // The index of the first apply equals the number of requests before it. With the apply at
    // index 2, for example, two requests are still answered and the third meets the fault.
    before_apply = size_t(first - sent.begin());
  }
  // With "exit_after" the editor's process ends, with code 3, and has to be restarted. With
  // "close_after" only the connection goes and the same process can be linked again.
  for (const char* fault : {"exit_after", "close_after"}) {
    SCOPED_TRACE(fault);
    CadraNode node;
    ASSERT_TRUE(node.project);
    const ObjectId started = *node.head();
    const std::string key = clip_key(node.sequence, node.clip);
    const Json shown = node.clip_part(node.clip);
    const ObjectId theirs = node.bobs_version(started, {{key, clip_edit(0, 3 * kSecond, 0)}});
    node.window->clear_log();
    node.window->set_faults(Json(JsonObject{{fault, Json(uint64_t(before_apply))}}));
    auto brought = node.bring_in(theirs);
    ASSERT_FALSE(brought) << ((brought && *brought) ? (*brought)->how : "nothing");
    EXPECT_TRUE(brought.error().is(ErrorKind::io)) << brought.error().joined();
    EXPECT_EQ(node.head(), started);
    EXPECT_FALSE(node.held());
    if (std::string_view(fault) == "exit_after") {
      EXPECT_EQ(node.window->wait_exit(std::chrono::seconds(10)), 3);
      node.window->restart();
    }
    // Checks the count taken from the twin: had the fault struck earlier, the last request would
    // be another one and the test would not cover a failure during the apply.
    EXPECT_EQ(node.sent().back().command, "holvan.apply") << "the fault met the apply";

    const size_t count = node.sent().size();
    // Recording links the window again and finds it equal to the head, which shows that the failed
    // bring-in left nothing of the 3 second cut behind. The same version can then be brought in as
    // a plain fast-forward.
    EXPECT_EQ(*node.record(), std::nullopt);
    EXPECT_EQ(claims(since(node.sent(), count)), 1u) << "linked again";
    EXPECT_TRUE(node.held());
    EXPECT_EQ(node.clip_part(node.clip), shown);
    auto again = node.bring_in(theirs);
    ASSERT_TRUE(again && *again) << (again ? "nothing" : again.error().long_form());
    EXPECT_EQ((*again)->how, kFastForwardOutcome);
  }
}

// The project's wait reaches a new connection: its first read times out.
// Then a held session's request times out; the next call links again.
TEST(CadraOps, ATimeOutDropsTheSessionAndTheNextCallLinksAgain) {
  CadraNode node;
  ASSERT_TRUE(node.project);
  // The project's read_timeout is used when a connection is made, so the held session has to go
  // before the short wait can take effect. An answer after 1500 ms comes too late for a limit of
  // 300 ms.
  node.drop();
  cadra_keep(*node.project).read_timeout = std::chrono::milliseconds(300);
  node.window->set_faults(js(R"({"slow_ms":1500})"));
  auto connecting = node.frame(nothing);
  ASSERT_FALSE(connecting);
  // A time-out while connecting is reported as Cadra not running, with the missing answer as its
  // cause. In a held session, further down, it comes back as an io error instead.
  EXPECT_EQ(connecting.error().message(), std::string(kCadraNotRunning)) << connecting.error().joined();
  EXPECT_NE(connecting.error().joined().find("Cadra did not answer"), std::string::npos)
      << connecting.error().joined();
  EXPECT_FALSE(node.held());

  node.window->clear_faults();
  cadra_keep(*node.project).read_timeout = std::chrono::seconds(90);
  ASSERT_TRUE(node.frame(nothing));
  // Sets the limit on the open channel itself, since changing read_timeout would not reach a
  // connection that already exists.
  node.link()->connector.channel.limits().timeout = std::chrono::milliseconds(300);
  node.window->set_faults(js(R"({"slow_ms":1500})"));
  auto slow = node.frame(nothing);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is(ErrorKind::io)) << slow.error().joined();
  EXPECT_NE(slow.error().joined().find("Cadra did not answer"), std::string::npos) << slow.error().joined();
  EXPECT_FALSE(node.held());

  node.window->clear_faults();
  const size_t count = node.sent().size();
  // Trimmed while no session is held, so the call has to link again first, keep this cut as an
  // edit and then record it, all with a single claim.
  node.window->trim(node.sequence, node.clip, 0, kSecond / 4, 0);
  auto recorded = node.record();
  ASSERT_TRUE(recorded && *recorded) << (recorded ? "nothing" : recorded.error().long_form());
  EXPECT_TRUE(node.held());
  EXPECT_EQ(claims(since(node.sent(), count)), 1u);
}

// While a shown version is set, both ways to record answer with nothing instead of an error. The
// trim is not lost: it stays in the window and is recorded as soon as the shown version is
// cleared.
TEST(CadraOps, NothingIsRecordedWhileAVersionIsShown) {
  CadraNode node;
  ASSERT_TRUE(node.project);
  node.window->trim(node.sequence, node.clip, 0, kSecond / 2, 0);
  // Only the project's note of a shown version is set; the window itself is not changed. The trim
  // is thus a real difference that recording would otherwise pick up.
  node.project->sync.shown.with([&](auto& s) { s = ShownVersion{"bob", {}, "member", *node.head()}; });
  EXPECT_EQ(*node.record(), std::nullopt);
  ProjectHandle handle = *project_handle(*node.project, *node.hub);
  EXPECT_EQ(*app_op_record_edit(*node.project, *node.hub, handle), std::nullopt);
  node.project->sync.shown.with([](auto& s) { s.reset(); });
  auto recorded = node.record();
  ASSERT_TRUE(recorded && *recorded);
  EXPECT_EQ(node.message_of(**recorded), "Edit in Cadra");
}

TEST(CadraOps, ShowingAVersionSendsOnlyWhatDiffers) {
  CadraNode node;
  ASSERT_TRUE(node.project);
  const std::string first = clip_key(node.sequence, node.clip), second = clip_key(node.sequence, node.second);
  // Each case starts with the window at the head. `applies` counts the keys that have to be sent,
  // and the two flags tell which clips are left afterwards.
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::optional<std::vector<std::string>> tree_lacks;  // none: no tree at all
    size_t applies;
    bool first_stays, second_stays;
  };
  const Case cases[] = {
      {"equal", {first, second}, std::vector<std::string>{}, 0, true, true},
      {"neither has it", {clip_key(node.sequence, 777)}, std::vector<std::string>{}, 0, true, true},
      {"the tree lacks one", {first, second}, std::vector<std::string>{second}, 1, true, false},
      {"no tree", {first, second}, std::nullopt, 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty list gives the head's own tree, so nothing differs. No list gives an empty root, in
    // which each key is absent, so both clips are removed.
    const TreeRoot root = c.tree_lacks ? root_without(node, *c.tree_lacks) : TreeRoot{};
    // Counted anew in each round, because the step back to the head at the end of a round also
    // sends applies and a save.
    const size_t count = node.sent().size(), saves = node.saves();
    ASSERT_TRUE(binding_op_show_version(*node.project, *node.hub, c.keys, root));
    EXPECT_EQ(count_of(since(node.sent(), count), "holvan.apply"), c.applies);
    // One save closes the whole call however many keys were sent: two applies in the case without
    // a tree still add one save, and no applies add none.
    EXPECT_EQ(node.saves(), saves + (c.applies ? 1 : 0));
    EXPECT_EQ(node.clip_part(node.clip) != Json(), c.first_stays);
    EXPECT_EQ(node.clip_part(node.second) != Json(), c.second_stays);
    // Back to the head for the next case.
    ASSERT_TRUE(binding_op_show_version(*node.project, *node.hub, {first, second}, head_root(node)));
  }
}

// Unlike showing a version, this operation does not compare with the window first: it sends the
// items of Cadra's kinds even when they are already shown, and passes over the others without an
// error.
TEST(CadraOps, OwnValuesApplyTheOwnedItemsAsGiven) {
  CadraNode node;
  ASSERT_TRUE(node.project);
  const std::string key = clip_key(node.sequence, node.clip);
  const Item shown = node.head_items().at(key);
  const Item clash{std::string(kClashKind), std::string(kConflictsLane), 1, Json(JsonObject{{"key", Json(key)}}), {}};
  const Item layer{"imara.layer", "paint", 1, Json::object(), {}};

  size_t count = node.sent().size();
  ASSERT_TRUE(binding_op_apply_own_values(*node.project, *node.hub, {}));
  EXPECT_EQ(commands(since(node.sent(), count)), std::vector<std::string>{"holvan.idBlock"}) << "nothing applied";

  count = node.sent().size();
  // Of the three items, the clash record and the image layer are not Cadra's and are left out.
  // Only the clip's edit remains, which gives one apply and one save.
  ASSERT_TRUE(binding_op_apply_own_values(*node.project, *node.hub,
                                          {{std::string(kClashPrefix) + key, clash}, {"imara/1", layer}, {key, shown}}));
  const auto sent = since(node.sent(), count);
  ASSERT_EQ(count_of(sent, "holvan.apply"), 1u) << "the item the window already shows, sent all the same";
  EXPECT_EQ(count_of(sent, "file.save"), 1u);
  EXPECT_EQ(node.clip_part(node.clip), shown.state);
}

TEST(CadraOps, TheLocalApiOperations) {
  CadraNode node;
  ASSERT_TRUE(node.project);
  const std::string first = clip_key(node.sequence, node.clip), second = clip_key(node.sequence, node.second);

  // An empty list still reads the window once and applies nothing.
  size_t count = node.sent().size();
  auto shown = app_op_show_keys(*node.project, *node.hub, {}, head_root(node));
  ASSERT_TRUE(shown) << shown.error().long_form();
  EXPECT_EQ(*shown, 0u);
  EXPECT_EQ(commands(since(node.sent(), count)), (std::vector<std::string>{"holvan.idBlock", "holvan.items"}));

  // A key the tree lacks and the window holds is removed and counts.
  shown = app_op_show_keys(*node.project, *node.hub, {first, second}, root_without(node, {second}));
  // The first clip is the same in the tree and in the window, so it is neither sent nor counted;
  // only the removal of the second makes the 1.
  ASSERT_TRUE(shown) << shown.error().long_form();
  EXPECT_EQ(*shown, 1u);
  EXPECT_EQ(node.clip_part(node.second), Json());
  EXPECT_NE(node.clip_part(node.clip), Json());

  // An item of a kind Cadra does not own: success, nothing sent.
  count = node.sent().size();
  // The key is a proper clip key of this sequence, so it is the item's kind, not its key, that
  // keeps it from being sent.
  ASSERT_TRUE(app_op_apply_item(*node.project, *node.hub, first, Item{"imara.layer", "paint", 1, Json::object(), {}}));
  EXPECT_EQ(count_of(since(node.sent(), count), "holvan.apply"), 0u);

  // A removal goes to the window without a kind test: a grade's is {"fx": {}}.
  count = node.sent().size();
  // Without an item there is no kind to test, so the key alone decides. The part is not left out
  // of the request: an empty set of effects is what tells the window to clear the grade.
  ASSERT_TRUE(app_op_apply_item(*node.project, *node.hub, clip_key(node.sequence, node.clip, "grade"), std::nullopt));
  const auto sent = since(node.sent(), count);
  auto apply = std::find_if(sent.begin(), sent.end(), [](const Sent& s) { return s.command == "holvan.apply"; });
  ASSERT_NE(apply, sent.end());
  EXPECT_EQ(*apply->params.get("grade"), js(R"({"fx":{}})"));

}

TEST(CadraOps, TheMediaFileOfAFootageTheWindowKnows) {
  CadraNode node;
  ASSERT_TRUE(node.project);
  // A footage that nobody knows is an answer without a path, not an error, and the session stays
  // open after it.
  auto unknown = cadra_media_file(*node.project, *node.hub, std::string(64, 'e'));
  ASSERT_TRUE(unknown) << unknown.error().long_form();
  EXPECT_EQ(*unknown, std::nullopt);
  EXPECT_TRUE(node.held());

  // A footage the project knows: a clip using it imports the file.
  const fs::path footage = node.dir / "shot 1.mov";
  const std::string bytes = "not really a film";
  ASSERT_TRUE(write_file_atomic(footage, bytes));
  const std::string hash = hash_hex(hash_bytes(bytes));
  // The state must name the original's path before the clip is applied, because the clip itself
  // carries only the footage's hash and this entry leads from the hash to a file to import.
  ASSERT_TRUE(update_cadra_state(*node.project, [&](CadraState& s) -> Result<> {
    s.media[hash] = CadraMedia{"shot 1.mov", bytes.size(), {}, {}, footage.string()};
    return {};
  }));
  const Item used{"cadra.clip", "edit", 1,
                  Json(JsonObject{{"cut", Json(Json::Array{Json(0), Json(kSecond), Json(0)})}, {"media", Json(hash)}}),
                  {AssetRef{hash, bytes.size(), "original"}}};
  ASSERT_TRUE(app_op_apply_item(*node.project, *node.hub, clip_key(node.sequence, 600), used));
  EXPECT_EQ(count_of(node.sent(), "file.import"), 1u);
  const size_t count = node.sent().size(), saves = node.saves();
  // Found by reading the window's items once. The import above was the step that changed the
  // project; a lookup leaves it alone.
  auto known = cadra_media_file(*node.project, *node.hub, hash);
  ASSERT_TRUE(known) << known.error().long_form();
  EXPECT_EQ(*known, footage.string());
  EXPECT_EQ(count_of(since(node.sent(), count), "holvan.items"), 1u);
  EXPECT_EQ(node.saves(), saves) << "the lookup never saves";
}

TEST(CadraOps, ADroppedToolSessionLeavesNoProcess) {
  CadraNode node(Form::tool);
  ASSERT_TRUE(node.project);
  ASSERT_TRUE(node.held());
  // Read while the link exists, since the failed call below destroys it. The check for a positive
  // number matters as well: kill() takes 0 and negative values as process groups.
  const pid_t pid = node.link()->connector.channel.tool_pid();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(reaped(pid));
  // An error returned by the body is enough to end the session. The check that follows has no
  // waiting loop, so the process must already have been collected when this call returns.
  auto done = node.frame([](CadraLink&, CadraAdapter&) -> Result<> { return fail("refused"); });
  ASSERT_FALSE(done);
  EXPECT_FALSE(node.held());
  EXPECT_TRUE(reaped(pid));

  // The next call starts the tool again.
  node.tool->forget_port();
  EXPECT_EQ(*node.record(), std::nullopt);
  ASSERT_TRUE(node.held());
  const pid_t again = node.link()->connector.channel.tool_pid();
  EXPECT_GT(again, 0);
  EXPECT_NE(again, pid);
}

// The project lists only Bob as a further member, so Eve's signed change fails the check although
// it is well formed and built on the current head.
TEST(CadraOps, AVersionThatFailsItsCheckRecordsNothingAndDropsTheSession) {
  CadraNode node;
  ASSERT_TRUE(node.project);
  const ObjectId started = *node.head();
  const testkit::Teammate eve = testkit::teammate(3, "eve", "Eve");
  ManualClock clock{2'100'000'000'000};
  const std::string key = clip_key(node.sequence, node.clip);
  const ObjectId hers =
      testkit::commit_items(*node.project->store, node.project->info, {started}, {{key, clip_edit(0, 9 * kSecond, 0)}},
                            eve, clock);
  node.window->trim(node.sequence, node.second, 0, kSecond, kSecond);  // an edit the check must not record
  // The handle carries its own copy of the head, and callers such as CadraNode::record() write
  // that copy to the head file. Both are therefore checked below: a handle moved by a refused
  // version would pass it on later.
  ProjectHandle handle = *project_handle(*node.project, *node.hub);
  auto brought = binding_op_check_and_bring_in(*node.project, *node.hub, handle, hers);
  ASSERT_FALSE(brought);
  EXPECT_NE(brought.error().joined().find("Eve may not change"), std::string::npos) << brought.error().joined();
  EXPECT_FALSE(node.held());
  EXPECT_EQ(node.head(), started);
  EXPECT_EQ(handle.head, started);
  EXPECT_EQ(count_of(node.sent(), "holvan.apply"), 0u);
  EXPECT_EQ(node.clip_part(node.clip), clip_edit(0, kSecond, 0).state);
}

TEST(CadraOps, AChangeSetAppliesOnlyWhatTheWindowLacks) {
  CadraNode node;
  ASSERT_TRUE(node.project);
  const std::string first = clip_key(node.sequence, node.clip);
  const ItemMap head = node.head_items();
  auto id_of = [&](const Item& item) { return *store_item(*node.project->store, item); };
  ChangeSet same;
  // Names each item of the head, all of which the window already shows, so the first call must
  // compare and send nothing, not even a save.
  for (const auto& [key, item] : head) same.emplace(key, id_of(item));
  size_t count = node.sent().size();
  ASSERT_TRUE(binding_op_apply_change_set(*node.project, *node.hub, same));
  EXPECT_EQ(count_of(since(node.sent(), count), "holvan.apply"), 0u);
  EXPECT_EQ(node.saves(), 0u);

  // A new cut of the first clip and an image editor's layer; nothing of the window is removed.
  node.window->delete_clip(node.sequence, node.second);
  // The second clip, just deleted in the window, is not named in this set. A change set touches
  // only the keys it names, so the deletion stays, and of the two named items only the clip's cut
  // is Cadra's to apply.
  ChangeSet changes{{first, id_of(clip_edit(0, 6 * kSecond, 0))},
                    {"imara/1", id_of(Item{"imara.layer", "paint", 1, Json::object(), {}})}};
  count = node.sent().size();
  ASSERT_TRUE(binding_op_apply_change_set(*node.project, *node.hub, changes));
  EXPECT_EQ(count_of(since(node.sent(), count), "holvan.apply"), 1u);
  EXPECT_EQ(node.clip_part(node.clip), clip_edit(0, 6 * kSecond, 0).state);
  EXPECT_EQ(node.clip_part(node.second), Json()) << "a change set never brings back or removes";
  EXPECT_EQ(node.saves(), 1u);
}
