// The checks of the fuzz targets: a failed one aborts, naming itself.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace holvan::fuzzing {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// A check that names itself when it fails.
inline void check_at(bool ok, const char* what, int line) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d: %s\n", line, what);
  std::abort();
}

}  // namespace holvan::fuzzing

#define FUZZ_CHECK(cond) ::holvan::fuzzing::check_at(static_cast<bool>(cond), #cond, __LINE__)
