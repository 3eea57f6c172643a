// The teammates' last run numbers in boots.json: what a start reads back
// from damaged or foreign files, and what a changed number writes.
#include "node/teammate_boots.hpp"

#include <gtest/gtest.h>

#include "apps/create_project.hpp"
#include "atomic_file.hpp"
#include "node_fixture.hpp"

using namespace holvan;
using namespace holvan::nodetest;

namespace {

// Ids here must be 64 lowercase characters to be read back: the cases below drop "bob" for its
// length and 64 capital Bs for their case.
const std::string kAnn(64, 'a');
const std::string kBob(64, 'b');

TEST(TeammateBoots, ReadBackLeniently) {
  struct Case {
    // nullopt leaves boots.json uncreated, while "" creates it empty; both must read as an empty
    // map.
    std::optional<std::string> file;
    std::map<std::string, uint64_t> read;
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"not json", {}},
      {"[1,2]", {}},
      {"{\"" + kAnn + "\":7,\"" + kBob + "\":18446744073709551615}", {{kAnn, 7}, {kBob, 18446744073709551615u}}},
      // Numbers that are not counts, ids that are not devices, an id in capitals.
      {"{\"" + kAnn + "\":-1,\"" + kBob + "\":1.5,\"bob\":3,\"" + std::string(64, 'B') + "\":4}", {}},
      {"{\"" + kAnn + "\":\"7\",\"" + kBob + "\":9}", {{kBob, 9}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    // A fresh directory per case keeps one case's file from being read by the next.
    testkit::TempDir dir;
    if (c.file) {
      ASSERT_TRUE(write_file_atomic(dir.path() / "boots.json", *c.file));
    }
    EXPECT_EQ(read_teammate_boots(dir.path()), c.read);
  }
}

TEST(TeammateBoots, AChangedNumberIsARestartAndIsWritten) {
  NodeHome home;
  auto hub = home.load();
  auto made = create_project_folder(hub, "P", Binding{}, {}, "live");
  ASSERT_TRUE(made) << made.error().long_form();
  Project& p = **made;

  BootNote first = note_teammate_boot(p, kAnn, 7);
  EXPECT_FALSE(first.restarted) << "nothing was heard from the device before";
  ASSERT_TRUE(first.save);
  // Ann's note already asked for a save that has not run yet, so Bob's 3 is only held in memory;
  // the single save below writes both numbers.
  EXPECT_FALSE(note_teammate_boot(p, kBob, 3).save) << "one save runs at a time and writes what it finds";
  save_teammate_boots(p);
  EXPECT_EQ(read_teammate_boots(p.folder), (std::map<std::string, uint64_t>{{kAnn, 7}, {kBob, 3}}));

  // No save is pending here, so the false comes from 7 equalling the stored 7.
  EXPECT_FALSE(note_teammate_boot(p, kAnn, 7).save) << "the same number again changes nothing";
  BootNote again = note_teammate_boot(p, kAnn, 8);
  EXPECT_TRUE(again.restarted);
  // Being asked to save again shows that the earlier save_teammate_boots call ended the pending
  // state.
  ASSERT_TRUE(again.save);
  save_teammate_boots(p);
  EXPECT_EQ(read_teammate_boots(p.folder), (std::map<std::string, uint64_t>{{kAnn, 8}, {kBob, 3}}));
}

}  // namespace
