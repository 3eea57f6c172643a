// The stand-in photo catalog: its photos, the engine commands that read and
// change them, and the edits a user makes by hand. The catalog is kept in one
// JSON file, rewritten whole after every change, so a restarted program finds
// the photos as it left them. Not thread-safe: its holder locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "error.hpp"
#include "faults.hpp"
#include "json.hpp"

namespace fake_sorel {

// The settings file text the render command accepts, byte for byte.
inline constexpr std::string_view kRenderSettings =
    R"({"detail":{"nr_color":0.0,"sharpen_amount":0.0},"orientation":"Normal"})";
// The first bytes of a Prevex package.
inline constexpr std::string_view kPrevexHeader = "RVPK1\n";

class Catalog {
 public:
  // The catalog of `file`, or an empty one when the file does not exist yet;
  // an empty path keeps the catalog in memory only.
  static holvan::Result<Catalog> open(const std::filesystem::path& file);

  // One engine command with its parameters; the answer or the refusal text.
  // An answer given as its compact JSON text is put in `text` (the value is then null).
  holvan::Result<holvan::Json> run(const std::string& command, const holvan::Json& params, const Faults& faults,
                                   std::string& text);

  // What "photo.inspectMany" lists (without counting a read), and its compact
  // text, put together from each photo's kept text.
  holvan::Json listed(const Faults& faults) const;
  std::string listed_text(const Faults& faults) const;

  // A user's action on the test port ("photos", "photo", "edit", "add",
  // "add_many", "copy", "remove"); one that is refused changes nothing.
  holvan::Result<holvan::Json> user(const std::string& op, const holvan::Json& request);

  // Moves the files of these photos aside (and the others' back), as a drive
  // that is unplugged and plugged in again.
  void set_unreadable(const std::set<uint64_t>& ids);

  const std::vector<holvan::Json>& photos() const { return photos_; }

 private:
  holvan::Result<> save() const;
  holvan::Result<holvan::Json> change(const std::string& op, const holvan::Json& request);
  holvan::Json* find(uint64_t id, bool hidden_too = false);
  holvan::Result<std::vector<uint64_t>> ids_of(const holvan::Json& params);
  // Counts one read of the whole catalog: imports held back come closer to showing.
  void count_read();
  std::vector<const holvan::Json*> visible() const;
  holvan::Json shown(const holvan::Json& photo, const Faults& faults) const;
  holvan::Result<uint64_t> add_file(const std::string& path, holvan::Json& answer);
  uint64_t insert(holvan::Json photo, uint64_t hide_reads);
  void remove_with_copies(uint64_t id);

  holvan::Result<holvan::Json> import(const holvan::Json& params, const Faults& faults);
  holvan::Result<holvan::Json> add_from_prevex(const holvan::Json& params, const Faults& faults);
  holvan::Result<holvan::Json> export_prevex(const holvan::Json& params, const Faults& faults);
  holvan::Result<holvan::Json> query(const holvan::Json& params, const Faults& faults);

  std::filesystem::path file_;
  uint64_t next_id_ = 1;
  std::vector<holvan::Json> photos_;  // in the order they came into the catalog
  std::map<uint64_t, uint64_t> hidden_;  // photo id -> catalog reads before it shows
  std::vector<uint64_t> selection_;
  std::map<uint64_t, std::string> unplugged_;  // photo id -> its file's path
  // A photo's texts, each written when first needed and kept until the photo
  // may have changed (empty until then: a photo's text never is).
  struct Texts {
    std::string file;  // in the catalog file
    std::string wire;  // compact, in a list answer
  };
  mutable std::map<uint64_t, Texts> texts_;
  mutable size_t listed_bytes_ = 0;  // the last list answer's, to size the next
};

// The file name part of a path written with either kind of slash.
std::string file_name_of(const std::string& path);

}  // namespace fake_sorel
