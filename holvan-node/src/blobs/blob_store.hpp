// The local blob store: content-addressed files under one folder (the
// daemon's <home>/media/store), each kept with its outboard so that any range
// of it can be served with proof, and partial blobs that are filled one
// verified group at a time and survive a stop or a crash.
//
// Layout under the root: meta/<hex>.meta (the record of a blob; a blob
// exists only when its record does), data/<hex>.data (the bytes of a blob
// the store owns, complete or partial), data/<hex>.cvs (the chaining values
// of the groups a partial blob holds, 32 bytes per group, zeros for a group
// not yet received, from which its outboard is built when it completes and
// against which the groups written after its last record are checked when
// the store is opened again), outboard/<hex>.obao (tree pairs of a
// complete blob larger than one group), lock (one process at a time). Names
// are always the hex of a parsed 32-byte hash.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "blobs/blob_verify.hpp"
#include "error.hpp"
#include "object_id.hpp"

namespace holvan {

// A blob hash from text: 64 hex digits (either case) or the 52-character
// base32 form (RFC 4648 alphabet without padding, either case).
Result<ObjectId> parse_blob_hash(std::string_view text);
// The 52-character lowercase base32 form.
std::string blob_hash_base32(const ObjectId& hash);

// Reserves `length` bytes of real disk space for an open file (posix_fallocate:
// setting a length alone reserves nothing). Fails with the system's error,
// ENOSPC when the disk is full.
Result<> reserve_file_space(int fd, uint64_t length);

// BLAKE3 of the whole file at `path` of `size` bytes, as the store hashes a
// blob it adds: a large file on `threads` threads (0: every core). A file
// shorter than `size` fails.
Result<ObjectId> hash_file_on_every_core(const std::string& path, uint64_t size, unsigned threads = 0);

enum class AddMode {
  copy,       // the bytes are copied into the store
  reference,  // the store refers to the file where it is; if the file changes later the blob is dropped
};
enum class ExportMode {
  copy,       // the target gets its own copy
  reference,  // the target becomes a hard link to the store's own file (read-only), or a copy
              // when a link cannot be made (another file system, a referenced blob)
};

struct AddedBlob {
  ObjectId hash;
  uint64_t size = 0;
};

// (bytes done, bytes in all); called from the adding threads, one call at a time.
using BlobProgress = std::function<void(uint64_t done, uint64_t total)>;

struct BlobStatus {
  enum class State { absent, partial, complete };
  State state = State::absent;
  uint64_t size = 0;       // known unless absent
  GroupRanges held;        // the groups present
  uint64_t held_bytes = 0;
  bool complete() const { return state == State::complete; }
};

struct BlobStoreOptions {
  // Worker threads for hashing (0: every core).
  unsigned threads = 0;
  // Reserves disk space for a new file; reserve_file_space unless a test injects a failure.
  std::function<Result<>(int fd, uint64_t length)> reserve;
  // A partial blob is synced and its record rewritten after this many new
  // bytes (the kernel is asked to start writing them out as they arrive, so
  // each sync has little left to wait for).
  uint64_t flush_every = 256u << 20;
  // False: nothing is flushed to disk, for a store that lives for one run
  // and is removed after it (a flush per blob would cost far more than the
  // transfer of a small one).
  bool durable = true;
  // False: the records live in memory only, for a store that is never
  // opened again (what it holds is removed as leftovers if it is).
  bool records_on_disk = true;
};

class BlobStore;
namespace blobs {
struct BlobStoreImpl;
struct PartialBlobImpl;
}  // namespace blobs

// A blob being received. Shared by every fetch of the same hash; its groups
// arrive only as VerifiedGroup, so nothing unchecked is ever written.
class PartialBlob {
 public:
  explicit PartialBlob(std::shared_ptr<blobs::PartialBlobImpl> impl);
  ~PartialBlob();
  const ObjectId& hash() const;
  uint64_t size() const;
  // Groups still to fetch (empty once everything arrived).
  GroupRanges missing() const;
  uint64_t held_bytes() const;
  // Writes a verified group at its place; false when it was held already.
  Result<bool> write(const VerifiedGroup& group);
  struct Stored {
    uint64_t groups = 0;
    uint64_t bytes = 0;
  };
  // Writes verified groups (adjacent ones with one call); those held
  // already are skipped. Answers what was new.
  Result<Stored> write(std::span<const VerifiedGroup> groups);
  // Syncs the data and records the groups held, so they survive a crash.
  Result<> flush();
  // When every group is held: builds the outboard from the groups' chaining
  // values (each group was checked on arrival), checks that they lead to the
  // hash, syncs and marks the blob complete (true). Otherwise flushes and
  // answers false.
  Result<bool> finish();

 private:
  std::shared_ptr<blobs::PartialBlobImpl> impl_;
};

class BlobStore {
 public:
  explicit BlobStore(std::shared_ptr<blobs::BlobStoreImpl> impl);
  ~BlobStore();
  BlobStore(const BlobStore&) = delete;
  BlobStore& operator=(const BlobStore&) = delete;

  const std::filesystem::path& root() const;

  // Adds a regular file as a raw blob. Copy mode hashes the bytes as it
  // writes them into the store; reference mode hashes the file in place and
  // records its path, size and modification time.
  Result<AddedBlob> add_file(const std::filesystem::path& path, AddMode mode, const BlobProgress& progress = {});
  // Adds bytes held in memory (copied in).
  Result<AddedBlob> add_bytes(BytesView data);

  // What the store holds of a blob. A referenced file that changed or went
  // away makes its blob absent (and the record is dropped). The first look
  // at a partial blob after the store was opened also takes, and records,
  // each group written after its last record (by a process that was killed
  // before it recorded them) whose bytes hash to the chaining value kept
  // beside them; open_partial does the same.
  Result<BlobStatus> status(const ObjectId& hash);

  // Writes a complete blob to `target` (an absolute path whose folder
  // exists). The target appears whole or not at all.
  Result<> export_blob(const ObjectId& hash, const std::filesystem::path& target, ExportMode mode);

  // Forgets a blob and deletes the store's own files of it (never a
  // referenced file). Removing an absent blob succeeds.
  Result<> remove(const ObjectId& hash);

  // Random access to a complete blob and its outboard, for serving.
  Result<std::unique_ptr<BlobSource>> open_source(const ObjectId& hash);

  // The partial blob of `hash` with a proven `size`. A new one reserves its
  // whole size on disk first and fails cleanly, recording nothing, when the
  // disk is full. A complete blob gives a handle with nothing missing.
  Result<std::shared_ptr<PartialBlob>> open_partial(const ObjectId& hash, uint64_t size);

  // The end of a run: records the groups that every partial blob still in
  // use received since its last flush, so they survive whatever comes next.
  // The first failure is returned after every blob was tried.
  Result<> shutdown();

 private:
  std::shared_ptr<blobs::BlobStoreImpl> impl_;
};

// Opens (creating it when missing) the store under `root`; only one process
// may have a store open at a time. Leftovers of an interrupted write are
// removed.
Result<std::shared_ptr<BlobStore>> open_blob_store(const std::filesystem::path& root, BlobStoreOptions options = {});

}  // namespace holvan
