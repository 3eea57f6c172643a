// The content-addressed object store of one project: objects named by their
// BLAKE3 id, kept pending in memory until a flush writes them in one durable
// transaction of the project database (LMDB, table "objects").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "error.hpp"
#include "object_id.hpp"

namespace holvan {

// Each version's generation: its time (capped at the clock a little ahead),
// raised to one more than its highest parent's generation where that is not
// below it. Learnt once, from the version's bytes and the clock, it stays true
// as long as the store lives; the history questions of project.hpp fill it.
// A version's generation is above every ancestor's, which bounds their walks;
// following the clock rather than the count of versions keeps a teammate who
// made few versions level with the many another made meanwhile.
class VersionGenerations {
 public:
  std::optional<uint64_t> find(const ObjectId& id) const {
    std::lock_guard lock(mu_);
    auto it = generations_.find(id);
    return it == generations_.end() ? std::nullopt : std::optional<uint64_t>(it->second);
  }
  void insert(const ObjectId& id, uint64_t generation) {
    std::lock_guard lock(mu_);
    generations_.emplace(id, generation);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<ObjectId, uint64_t> generations_;
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  virtual Result<ObjectId> put(BytesView bytes) const = 0;
  // A copy of the bytes, checked against the id.
  virtual Result<Bytes> get(const ObjectId& id) const = 0;
  virtual bool has(const ObjectId& id) const = 0;
  // Writes every pending object durably; a failed flush keeps them pending.
  virtual Result<> flush() const = 0;
  // The same, with small named values (set, or erased when none) written in
  // the same durable transaction: a value that names objects is on disk
  // exactly when they are. Values equal to the stored ones cost no write.
  struct StateWrite {
    std::string key;
    std::optional<std::string> value;
  };
  virtual Result<> flush_with(std::span<const StateWrite> writes) const;
  // A named value as the last successful flush_with left it; none when unset.
  virtual Result<std::optional<std::string>> read_state(std::string_view key) const;
  // The names of the values that begin with `prefix`, ascending, as the last
  // successful flush_with left them.
  virtual Result<std::vector<std::string>> state_keys(std::string_view prefix) const;
  // Stores bytes sent under a name, only when the name is right.
  virtual Result<> put_checked(const ObjectId& claimed, BytesView bytes) const;
  // The end of a piece of work that read from the store: every few such
  // ends, the memory that reads have mapped is given back; the objects stay
  // readable. A flush that commits counts as one; so does the end of any
  // other work that reads much without writing (a bring-in of versions
  // already held, a stream built for a teammate).
  virtual void release_read_pages() const {}

  virtual VersionGenerations& version_generations() const { return generations_; }

 private:
  mutable VersionGenerations generations_;
  // The named values of a store without a database of its own (tests' stores).
  mutable std::mutex state_mu_;
  mutable std::unordered_map<std::string, std::string> state_;
};

// A store over another that reads through to it: with `keep` on, what is
// put stays in this object's memory and never reaches the store below (the
// scratch trees of a virtual merge base); with it off, puts go below. Reads
// look in memory first. One thread at a time.
class OverlayStore final : public ObjectStore {
 public:
  explicit OverlayStore(const ObjectStore& below, bool keep = true) : below_(below), keep_(keep) {}
  void keep_puts(bool keep) { keep_ = keep; }
  Result<ObjectId> put(BytesView bytes) const override;
  Result<Bytes> get(const ObjectId& id) const override;
  bool has(const ObjectId& id) const override;
  // Flushes the store below; what is kept in memory stays there.
  Result<> flush() const override { return below_.flush(); }
  Result<> flush_with(std::span<const StateWrite> writes) const override { return below_.flush_with(writes); }
  Result<std::optional<std::string>> read_state(std::string_view key) const override {
    return below_.read_state(key);
  }
  Result<std::vector<std::string>> state_keys(std::string_view prefix) const override {
    return below_.state_keys(prefix);
  }
  // The generations learnt below: history questions asked here cost what they cost there.
  VersionGenerations& version_generations() const override { return below_.version_generations(); }

 private:
  const ObjectStore& below_;
  bool keep_;
  mutable std::unordered_map<ObjectId, Bytes> kept_;
};

// Gives a file's first `length` bytes disk blocks of their own, as
// posix_fallocate does: 0 or an errno value.
using SpaceAllocator = int (*)(int fd, off_t offset, off_t length);

// Opens (creating folders, file and table as needed) the store at a database
// file path. An existing file is checked first (check_database_file) and left
// untouched when it fails. The database's lock file is given its disk space
// (through `allocate`, posix_fallocate when none) before it is mapped, so a
// full disk fails the open instead of faulting later. The error's kinds tell
// a damaged file (`damaged`) from a full disk (`no_space`), refused access
// (`permission`) and the rest. A database file this call made is removed
// again when the open fails.
Result<std::unique_ptr<ObjectStore>> open_object_store(const std::filesystem::path& path,
                                                       SpaceAllocator allocate = nullptr);

// The size of the lock file the store's database keeps beside `path`
// (path + "-lock"): its header and one slot per reader.
uint64_t store_lock_file_size();

// Refuses a database file that is empty, has no valid meta page, or is
// shorter than its meta page says it is. Reads only the meta pages, never
// past the end of the file; a missing file passes (it is created on open).
Result<> check_database_file(const std::filesystem::path& path);

}  // namespace holvan
