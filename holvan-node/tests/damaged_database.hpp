// Project databases damaged the ways a disk or a copy damages them, with the
// reason the daemon gives for skipping each: cut short at several lengths,
// emptied, or overwritten with noise of the same length.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace holvan::nodetest {

struct DamagedDatabase {
  const char* what;
  std::string bytes;
  const char* reason;
};

inline std::vector<DamagedDatabase> damaged_databases(const std::string& whole) {
  std::string noise(whole.size(), '\0');
  uint64_t x = 88172645463325252ull;
  for (auto& c : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  const char* cut = "the project database is shorter than its own records say; it was cut short";
  return {
      {"8 KiB left", whole.substr(0, 8 * 1024), cut},
      {"16 KiB left", whole.substr(0, 16 * 1024), cut},
      {"32 KiB left", whole.substr(0, 32 * 1024), cut},
      {"an empty file", "", "the project database is an empty file; it was cut short"},
      {"random bytes", noise, "the project database has no valid header page"},
  };
}

}  // namespace holvan::nodetest
