// The order in which a fetch asks the teammates online now.
#include <gtest/gtest.h>

#include "apps/create_project.hpp"
#include "atomic_file.hpp"
#include "node/teammates.hpp"
#include "node/project_folder.hpp"
#include "node_fixture.hpp"

using namespace holvan;
using namespace holvan::nodetest;

namespace {

TEST(OnlineTeammates, TheOwnersDevicesFirstThenByDeviceId) {
  NodeHome home;  // the owner's account is ann's
  auto hub = home.load();
  auto made = create_project_folder(hub, "P", Binding{}, {}, "live");
  ASSERT_TRUE(made) << made.error().long_form();
  Project& project = **made;
  EXPECT_TRUE(online_teammates(project).empty());

  const std::string d1(64, '1'), d2(64, '2'), d3(64, '3'), d4(64, '4'), d5(64, '5');
  // names.json: d4 and d2 are the owner's other devices; d5's account is no text; d1 has no entry.
  const std::string owner = project.info.owner;
  ASSERT_TRUE(write_file_atomic(project.folder / "names.json",
                                R"({")" + d2 + R"(":{"account":")" + owner + R"(","name":"A2"},")" + d3 +
                                    R"(":{"account":"bob","name":"B"},")" + d4 + R"(":{"account":")" + owner +
                                    R"(","name":"A4"},")" + d5 + R"(":{"account":7,"name":"C"}})"));
  project.connected_teammates.with([&](auto& m) {
    for (const auto& d : {d5, d4, d3, d2, d1}) m[d] = "x";
  });
  EXPECT_EQ(online_teammates(project), (std::vector<std::string>{d2, d4, d1, d3, d5}));

  // names.json that does not read: device-id order alone.
  ASSERT_TRUE(write_file_atomic(project.folder / "names.json", "{"));
  EXPECT_EQ(online_teammates(project), (std::vector<std::string>{d1, d2, d3, d4, d5}));
}

}  // namespace
