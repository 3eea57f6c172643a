// Joining a teammate's project: a project registered already is given at
// once; one left during this run comes back without a connection; any
// other is fetched from the teammate's daemon — only its signed genesis —
// into a project folder, registered, and followed from then on by a
// teammate watcher, which brings its history.
//
// Joins of one project id wait for each other (the Hub's guard), so the
// later one finds the project registered. No project lock is held and no
// blocking-pool thread is taken while the join waits on the network; the
// folder and database work runs on the run's blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>

#include "node/binding.hpp"
#include "node/hub.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

// The header of the genesis frame must come within this time; its payload
// then has the frame layer's own limit.
inline constexpr uint64_t kGenesisHeaderMs = 30000;

// Joins `project` (64 hex digits, either case; the lowercase form is sent
// and written) from the teammate device `device` with `binding`. Fails with
// "not an object id: {}", "not started", the hexadecimal decoder's error,
// "bad device id", "invalid public key", "that teammate is not reachable",
// "no answer", the teammate's refusal, the frame layer's, the store's and
// the genesis checks' errors, the certificate check's, "the teammate's
// certificate is for another device", or a file's error. When this join
// kept a damaged folder of the project's name aside, `kept_aside` (when
// given) is set to where it went; a join that found the project here, or
// brought a left one back, moved nothing and leaves it empty.
Task<Result<std::shared_ptr<Project>>> join_project(std::shared_ptr<Hub> hub, std::string project, std::string device,
                                                    Binding binding, TaskClock& clock = SystemTaskClock::instance(),
                                                    std::optional<std::filesystem::path>* kept_aside = nullptr);

}  // namespace holvan
