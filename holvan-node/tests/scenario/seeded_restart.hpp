// The seed of a scenario that kills one daemon at one of its steps: taken
// from HOLVAN_SCENARIO_SEED when that is set, so that a failing run can be
// repeated, otherwise random. It is printed and kept with the test's result.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace holvan::e2e {

inline constexpr const char* kScenarioSeedVariable = "HOLVAN_SCENARIO_SEED";

inline uint64_t scenario_seed() {
  uint64_t seed = 0;
  if (const char* text = std::getenv(kScenarioSeedVariable); text && *text) {
    seed = std::strtoull(text, nullptr, 10);
  } else {
    std::random_device random;
    seed = (uint64_t(random()) << 32) | random();
  }
  std::printf("[   seed   ] %s=%llu\n", kScenarioSeedVariable, static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  ::testing::Test::RecordProperty("scenario_seed", std::to_string(seed));
  return seed;
}

// Which daemon is killed, and after which step.
struct SeededKill {
  size_t step = 0;
  size_t victim = 0;
};

inline SeededKill pick_kill(uint64_t seed, size_t steps, size_t daemons) {
  return SeededKill{size_t(seed % steps), size_t((seed / steps) % daemons)};
}

}  // namespace holvan::e2e
