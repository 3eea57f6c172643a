// What a test process starts ends with it, however the test ends (a
// SIGKILL, the OOM killer or a harness's time-out run none of its code):
// every process it starts carries a mark in its environment, which the
// processes those start inherit (through shells, scripts, make, setsid, the
// daemon's own tools), and a watcher outside the test's process tree kills
// every marked process once the test process is gone.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace holvan::testkit {

// The name of the environment variable that carries the mark.
inline constexpr char kTestProcessMark[] = "TEST_PROCESS_MARK";

// Starts this process's watcher and puts the mark into this process's own
// environment, so that children started with `environ` (the daemon's code
// run in the test) carry it too. Before any thread starts: every test and
// benchmark program calls it as it starts.
void watch_this_process();

// `env` with this process's mark in place of any other.
std::vector<std::string> marked_env(std::vector<std::string> env);

// posix_spawn of `argv` (its first the program's path) with `env` marked;
// the child's id, or -1 with `errno` set.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const posix_spawn_file_actions_t* actions = nullptr, const posix_spawnattr_t* attr = nullptr);

// For a child that a test forks without exec (it carries no mark): ends it
// when `parent`, the test, ends. Call it first thing in the child, from a
// fork on the test's main thread (the end of the forking thread is what it
// watches); it makes only calls that are safe after a fork.
void end_with_parent(pid_t parent);

}  // namespace holvan::testkit
