// The stand-in image editor's one document: its layers and tiled planes, the
// objects (tile pixels and blobs) named by their BLAKE3 hash, the revision
// that grows with every change, the engine commands that read and change it
// and the edits a user makes by hand. After every change the document is
// written to the state file (objects beside it), so a restarted program finds
// it as it was left. Not thread-safe: its holder locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "error.hpp"
#include "faults.hpp"
#include "json.hpp"

namespace fake_imara {

class Editor {
 public:
  // The document of `state` (an empty path keeps it in memory only); when
  // there is none yet, a sample document drawn from the seed, in the shape
  // the faults ask for.
  static holvan::Result<Editor> open(const std::filesystem::path& state, uint64_t seed, const Faults& faults);

  // One engine command with its parameters; the answer or the refusal text.
  // The one-off faults that act here count down in `faults`.
  holvan::Result<holvan::Json> run(const std::string& command, const holvan::Json& params, Faults& faults);

  // A user's action on the test port; one that is refused changes nothing.
  holvan::Result<holvan::Json> user(const std::string& op, const holvan::Json& request);

  // A fresh sample document in the shape the faults ask for, as when the user
  // opens another file.
  holvan::Result<> reshape(const Faults& faults);

  uint64_t revision() const { return revision_; }

 private:
  holvan::Json manifest() const;
  // After every change: the revision grows, the previews follow, the state is saved.
  holvan::Result<> changed();
  holvan::Result<> save();
  void put_object(std::string bytes, std::string* hash_out = nullptr);
  const std::string& packed(const std::string& hash);

  holvan::Json new_layer(const std::string& name, holvan::Json content);
  holvan::Json raster_content(const std::string& default_color);
  void add_tile(holvan::Json& plane, int64_t tx, int64_t ty, std::string bytes);
  holvan::Json sample_document();
  void add_shape(holvan::Json& document, const Faults& faults);
  holvan::Json* find_layer(uint64_t id, holvan::Json::Array** siblings = nullptr, size_t* index = nullptr);
  holvan::Json* paint_target();

  holvan::Result<holvan::Json> objects(const holvan::Json& params, Faults& faults);
  holvan::Result<holvan::Json> stage(const holvan::Json& params);
  holvan::Result<holvan::Json> import(const holvan::Json& params, Faults& faults);
  holvan::Result<holvan::Json> file_new(const holvan::Json& params, const Faults& faults);
  holvan::Result<holvan::Json> paint(const holvan::Json& params);
  holvan::Result<holvan::Json> change(const std::string& op, const holvan::Json& request);

  std::filesystem::path file_;
  uint64_t seed_ = 0;
  uint64_t revision_ = 1;
  uint64_t next_layer_id_ = 1;
  uint64_t documents_made_ = 0;  // names each new document's id
  std::optional<uint64_t> current_layer_;  // where a stroke paints
  holvan::Json document_;
  std::string thumbnail_, composite_;  // hashes of the previews
  std::map<std::string, std::string> objects_;  // hash -> raw bytes
  std::map<std::string, std::string> packed_;   // hash -> one Zstandard frame, made on demand
  std::set<std::string> unsaved_;
  std::optional<holvan::Json> staged_;
  bool edit_after_stage_ = false;
  std::optional<holvan::Json> edit_at_stage_;  // the user's edit then; none: only the revision grows
};

// The folder beside the state file that holds its objects.
std::filesystem::path objects_folder(const std::filesystem::path& state);

}  // namespace fake_imara
