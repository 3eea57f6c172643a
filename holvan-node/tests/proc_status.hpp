// What a test reads of a child's memory from /proc.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace holvan::testing {

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); 0 when missing.
inline long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return 0;
}

inline double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

}  // namespace holvan::testing
