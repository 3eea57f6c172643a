/*
 * Lists the devices in the project's teammates snapshot, sorted by account with the peer names and
 * the owner.
 */
#include "node/teammates.hpp"

#include <algorithm>

#include "node/folder_files.hpp"
#include "node/media_records.hpp"

namespace holvan {

std::vector<std::string> online_teammates(const Project& project) {
  const PeerNames names = read_peer_names(project);
  std::vector<std::string> devices;
  for (const auto& [device, name] : teammates_snapshot(project)) devices.push_back(device);
  // Stable, so devices that compare equal keep the order of the snapshot.
  std::stable_sort(devices.begin(), devices.end(), [&](const std::string& a, const std::string& b) {
    return compare_by_account(names, project.info.owner, a, b);
  });
  return devices;
}

}  // namespace holvan
