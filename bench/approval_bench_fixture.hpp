// What the approval benchmarks share: failing loudly (a benchmark that
// measured a failure would report nonsense), and committing items and
// signing ref updates straight into a project's store.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/hub.hpp"
#include "node/project_folder.hpp"
#include "project.hpp"
#include "tree.hpp"
#include "workflow.hpp"

namespace holvan::syncbench {

// A ref update as a later one names it.
struct RefAt {
  ObjectId id;
  uint64_t seq = 0;
};

[[noreturn]] inline void die(const Error& e) {
  std::fprintf(stderr, "%s\n", e.long_form().c_str());
  std::abort();
}

template <typename T>
inline T must(Result<T> r) {
  if (!r) die(r.error());
  return std::move(*r);
}

inline void must(Result<> r) {
  if (!r) die(r.error());
}

inline TreeRoot root_of(const Project& p, const ObjectId& version) {
  return must(version_tree_root(must(load_version(*p.store, version))));
}

inline ObjectId commit(Project& p, const Hub& who, std::vector<ObjectId> parents, const TreeRoot& base,
                       const std::vector<std::pair<std::string, Item>>& items, std::string_view message) {
  std::vector<TreeEdit> edits;
  edits.reserve(items.size());
  for (const auto& [key, item] : items) edits.emplace_back(key, must(store_item(*p.store, item)));
  const TreeRoot root = must(update_tree(*p.store, base, edits));
  return must(commit_version(*p.store, p.info, parents, root, message, *who.identity.certificate(), who.identity.key));
}

inline RefAt sign(Project& p, const Hub& who, std::string_view name, const ObjectId& version,
                   const std::optional<RefAt>& previous) {
  std::optional<ReplacedRef> replaces;
  if (previous) replaces = ReplacedRef{previous->id, previous->seq};
  const ObjectId id = must(sign_ref_update(*p.store, p.info, name, version, replaces,
                                           members_log_heads(*p.store, p.sync.member_ids.get()),
                                           *who.identity.certificate(), who.identity.key));
  return RefAt{id, previous ? previous->seq + 1 : 1};
}

// The approval benchmarks' cases: a project's size, the changes waiting in
// a branch, and the ref updates stored before the first round.
inline void cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"items", "changes", "updates"});
  b->Args({10'000, 100, 2});
  b->Args({100'000, 100, 2});
  b->Args({10'000, 1'000, 2});
  b->Args({10'000, 100, 200});
  b->Args({10'000, 100, 2'000});
  b->Unit(benchmark::kMillisecond);
}

// The cost of the ref updates a long run stores: a team's review report and
// approval at 100 and at 5,000 of them.
// Where a run puts off a project's refs.json: the projects of a benchmark
// that saves ref updates as a running daemon does get it.
inline std::shared_ptr<const LaterWork> run_later_work() {
  static Runtime runtime(1, 1);
  static const std::shared_ptr<const LaterWork> later = [] {
    auto made = std::make_shared<LaterWork>();
    made->clock = &SystemTaskClock::instance();
    made->io = runtime.executor();
    made->blocking = &runtime.blocking_pool();
    return made;
  }();
  return later;
}

inline void ref_update_cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"items", "changes", "updates"});
  b->Args({10'000, 100, 100});
  b->Args({10'000, 100, 5'000});
  b->Unit(benchmark::kMillisecond);
}

}  // namespace holvan::syncbench
