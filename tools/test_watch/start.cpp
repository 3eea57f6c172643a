// Linked into every test and benchmark program: its watcher starts before
// anything else runs, so whatever the program starts ends with it.
#include "test_process.hpp"

namespace {
[[maybe_unused]] const bool watched = (holvan::testkit::watch_this_process(), true);
}  // namespace
