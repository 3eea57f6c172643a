// The stand-in editor's open project: sequences of tracks and clips, the
// media it lists, the id block of the project file, the blocks this editor
// has handed out, and the engine commands that read and change them. The
// whole state is kept in one JSON file, rewritten after every change, so a
// restarted program (or the next tool started on the same file) finds it as
// it was left. Not thread-safe: its holder locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "error.hpp"
#include "faults.hpp"
#include "json.hpp"

namespace fake_cadra {

// The editor keeps paths with forward slashes, whichever way they were given.
std::string forward_slashes(std::string path);
std::string last_component(const std::string& path);
// A kept path as an answer gives it: the fault "backslashes" turns its separators.
std::string path_as_listed(std::string path, const Faults& faults);
// An unsigned integer member of a request, or the refusal that names it.
holvan::Result<uint64_t> id_of(const holvan::Json& request, std::string_view name);

// Id blocks run from 1 to this; 0 stands for a project file without one.
inline constexpr uint64_t kMaxBlock = 0x1FFFFFFF;

class Window {
 public:
  // The state of `state_file` (a fresh demo project when it does not exist
  // yet; an empty path keeps the state in memory only). With `project`, that
  // project file is open, read from it when it was saved before; `demo` is
  // the demo project, which has no file.
  static holvan::Result<Window> open(const std::filesystem::path& state_file,
                                     const std::optional<std::string>& project, bool demo);

  // One engine command with its parameters; the answer or the refusal text.
  holvan::Result<holvan::Json> run(const std::string& command, const holvan::Json& params, const Faults& faults);

  // A user's action on the test port; one that is refused changes nothing.
  holvan::Result<holvan::Json> user(const std::string& op, const holvan::Json& request);

  holvan::Json state() const;
  // The open project file's path, null for the demo project.
  holvan::Json project_file() const { return project_file_ ? holvan::Json(*project_file_) : holvan::Json(nullptr); }

 private:
  holvan::Result<> save() const;
  void load_project(const holvan::Json& project);
  void fresh_project();
  holvan::Result<> open_file(const std::string& path, std::optional<uint64_t> block);
  holvan::Json project_json() const;
  holvan::Json* sequence(uint64_t id);
  holvan::Json* find_in(uint64_t sequence, const char* list, uint64_t id);
  holvan::Result<holvan::Json> items(const holvan::Json& params, const Faults& faults);
  holvan::Result<holvan::Json> apply(const holvan::Json& params);
  holvan::Result<holvan::Json> import(const holvan::Json& params, const Faults& faults);
  holvan::Result<holvan::Json> id_block(const holvan::Json& params);
  holvan::Result<holvan::Json> file_save(const holvan::Json& params);
  holvan::Result<holvan::Json> change(const std::string& op, const holvan::Json& request);
  // Footage: what a media item plays, and the proxies made of it (footage.cpp).
  holvan::Json* media_item(uint64_t item);
  holvan::Json listed(const holvan::Json& entry, const Faults& faults) const;
  holvan::Result<holvan::Json> relink(const holvan::Json& params);
  holvan::Result<holvan::Json> attach_proxies(const holvan::Json& params);
  holvan::Result<holvan::Json> toggle_proxies(const holvan::Json& params);
  holvan::Result<holvan::Json> new_project(const holvan::Json& params);
  holvan::Result<holvan::Json> create_proxies(const holvan::Json& params, const Faults& faults);
  holvan::Result<holvan::Json> add_media(const holvan::Json& request);

  std::filesystem::path file_;
  std::optional<std::string> project_file_;
  uint64_t block_ = 0;
  std::set<uint64_t> used_blocks_;
  uint64_t next_id_ = 1;
  bool proxies_on_ = false;
  holvan::Json media_ = holvan::Json::array();
  holvan::Json sequences_ = holvan::Json::array();
};

}  // namespace fake_cadra
