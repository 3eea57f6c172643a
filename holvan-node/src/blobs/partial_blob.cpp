#include "blobs/blob_store_impl.hpp"

namespace holvan {

using namespace blobs;

namespace blobs {

// The groups of a partial blob beyond `recorded` whose bytes in the data file
// hash to the chaining value kept for them in `cvs` (a blob of one group has
// no such file: its bytes must hash to the blob's hash). A killed process
// leaves there what it wrote since its last record, but only checked bytes
// may count; a group whose value was never written (zeros) is not read at
// all, so this reads little more than what arrived since the record. Stops
// at the first read that fails, with what it found until then.
GroupRanges groups_past_record(int data, int cvs, const ObjectId& hash, uint64_t size, const GroupRanges& recorded,
                               const std::string& name) {
  GroupRanges found;
  const uint64_t groups = blob_group_count(size);
  if (groups == 1) {
    Bytes bytes(size, '\0');
    if (!recorded.contains(0) && pread_all(data, bytes.data(), size, 0, name) && hash_bytes(bytes) == hash)
      found.add(0, 1);
    return found;
  }
  constexpr uint64_t kValuesAtOnce = 4096;
  std::vector<uint8_t> values(kValuesAtOnce * 32);
  std::vector<uint8_t> bytes(kBlobGroupLen);
  const ChainingValue never_written{};
  const GroupRanges unrecorded = recorded.complement(groups);
  for (const auto& r : unrecorded.ranges()) {
    for (uint64_t first = r.begin; first < r.end;) {
      const uint64_t n = std::min(kValuesAtOnce, r.end - first);
      if (!pread_all(cvs, values.data(), n * 32, first * 32, name)) return found;
      for (uint64_t i = 0; i < n; ++i) {
        ChainingValue kept;
        std::memcpy(kept.data(), values.data() + i * 32, 32);
        if (kept == never_written) continue;
        const uint64_t g = first + i;
        const uint64_t len = blob_group_len(size, g);
        if (!pread_all(data, bytes.data(), len, g << kBlobGroupLog, name)) return found;
        if (blob_group_cv(bytes.data(), len, g) == kept) found.add(g, g + 1);
      }
      first += n;
    }
  }
  return found;
}

}  // namespace blobs

PartialBlob::PartialBlob(std::shared_ptr<PartialBlobImpl> impl) : impl_(std::move(impl)) {}
PartialBlob::~PartialBlob() = default;
const ObjectId& PartialBlob::hash() const { return impl_->hash; }
uint64_t PartialBlob::size() const { return impl_->size; }

GroupRanges PartialBlob::missing() const {
  if (impl_->complete) return {};
  std::lock_guard g(impl_->mu);
  return impl_->held.complement(impl_->groups);
}

uint64_t PartialBlob::held_bytes() const {
  if (impl_->complete) return impl_->size;
  std::lock_guard g(impl_->mu);
  return blob_bytes_in(impl_->size, impl_->held);
}

Result<bool> PartialBlob::write(const VerifiedGroup& group) {
  return HV_TRY(write(std::span<const VerifiedGroup>(&group, 1))).groups == 1;
}

Result<PartialBlob::Stored> PartialBlob::write(std::span<const VerifiedGroup> groups) {
  auto& p = *impl_;
  for (const auto& group : groups) {
    if (group.root() != p.hash || group.blob_size() != p.size)
      return fail("a group of another blob cannot be written to " + p.name(), ErrorKind::invalid);
  }
  std::lock_guard g(p.mu);
  if (p.removed) return fail(p.name() + " was removed from the store");
  if (p.sync_error) return std::unexpected(*p.sync_error);
  Stored stored;
  if (p.complete) return stored;
  // Runs of adjacent new groups, each written with one call.
  std::vector<iovec> iov;
  Bytes cvs;
  uint64_t run_begin = 0, run_end = 0, run_bytes = 0;
  auto write_run = [&]() -> Result<> {
    if (run_begin == run_end) return {};
    const uint64_t offset = run_begin << kBlobGroupLog;
    HV_TRYV(pwritev_all(p.fd.fd, iov, offset, p.store->data_path(p.hash).string()));
    if (p.cvs) HV_TRYV(pwrite_all(p.cvs.fd, cvs.data(), cvs.size(), run_begin * 32, p.store->cvs_path(p.hash).string()));
    if (run_bytes > 0) {
      // Writing out starts in steps of a few MiB (fewer calls).
      if (offset != p.unstarted_end) {
        if (p.unstarted_end > p.unstarted_begin)
          start_writeback(p.fd.fd, p.unstarted_begin, p.unstarted_end - p.unstarted_begin);
        p.unstarted_begin = offset;
      }
      p.unstarted_end = offset + run_bytes;
      if (p.unstarted_end - p.unstarted_begin >= kWritebackStep) {
        start_writeback(p.fd.fd, p.unstarted_begin, p.unstarted_end - p.unstarted_begin);
        p.unstarted_begin = p.unstarted_end;
      }
      p.behind.emplace_back(offset, run_bytes);
      p.behind_bytes += run_bytes;
      if (p.behind_bytes > kWriteBehind && !p.drop_wanted) {
        p.drop_wanted = true;
        p.wake_background();
      }
    }
    p.held.add(run_begin, run_end);
    stored.groups += run_end - run_begin;
    stored.bytes += run_bytes;
    p.unflushed += run_bytes;
    iov.clear();
    cvs.clear();
    run_begin = run_end = run_bytes = 0;
    return {};
  };
  for (const auto& group : groups) {
    const uint64_t i = group.index();
    if (p.held.contains(i) || (i >= run_begin && i < run_end)) continue;
    if (i != run_end) HV_TRYV(write_run());
    if (run_begin == run_end) run_begin = run_end = i;
    iov.push_back({const_cast<char*>(group.data().data()), group.data().size()});
    cvs.append(reinterpret_cast<const char*>(group.cv().data()), 32);
    run_end = i + 1;
    run_bytes += group.data().size();
  }
  HV_TRYV(write_run());
  if (p.unflushed >= p.store->opts.flush_every && !p.sync_wanted) {
    p.sync_wanted = true;
    p.wake_background();
  }
  return stored;
}

Result<> PartialBlob::flush() {
  auto& p = *impl_;
  if (p.complete) return {};
  std::lock_guard s(p.sync_mu);
  std::lock_guard g(p.mu);
  return p.flush_locked();
}

Result<BuiltOutboard> PartialBlobImpl::build_outboard() {
  BuiltOutboard out;
  if (groups == 1) {
    out.root = hash;  // its one group was checked against the hash itself
    return out;
  }
  out.temp = store->ob_dir / (hash.hex() + ".obao" + temp_suffix());
  Fd ob(::open(out.temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!ob) return std::unexpected(sys_error(errno, "cannot create " + out.temp.string()));
  const std::string cvs_name = store->cvs_path(hash).string();
  GroupCvIo io;
  io.read_cvs = [&](uint64_t first, uint8_t* buf, size_t count) {
    return pread_all(cvs.fd, buf, count * 32, first * 32, cvs_name);
  };
  io.write_pairs = [&](uint64_t index, const uint8_t* pairs, size_t count) {
    return pwrite_all(ob.fd, pairs, count * kBlobPairLen, index * kBlobPairLen, out.temp.string());
  };
  auto root = store->reserve(ob.fd, blob_outboard_len(size));
  Result<ObjectId> built = root ? build_outboard_from_cvs(size, io) : std::unexpected(std::move(root).error());
  if (built) {
    if (auto r = store->sync_file(ob.fd, out.temp.string()); !r) built = std::unexpected(std::move(r).error());
  }
  if (!built) {
    ::unlink(out.temp.c_str());
    return std::unexpected(std::move(built).error());
  }
  out.root = *built;
  return out;
}

Result<bool> PartialBlob::finish() {
  auto& p = *impl_;
  if (p.complete) return true;
  std::lock_guard s(p.sync_mu);
  std::lock_guard g(p.mu);
  if (p.removed) return fail(p.name() + " was removed from the store");
  if (p.held.count() < p.groups) {
    HV_TRYV(p.flush_locked());
    return false;
  }
  auto& store = *p.store;
  const std::string data_name = store.data_path(p.hash).string();
  // Every group was checked against the tree on arrival, so the outboard is
  // built from the chaining values kept then (they must still lead to the
  // hash), while the data is synced beside it.
  // A small blob's sync is over sooner than a thread would start.
  constexpr uint64_t kSyncBesideFrom = 8u << 20;
  Result<> data_synced;
  std::thread syncing;
  if (store.opts.durable && p.size < kSyncBesideFrom) {
    data_synced = sync_fd(p.fd.fd, data_name);
  } else {
    try {
      if (store.opts.durable) syncing = std::thread([&] { data_synced = sync_fd(p.fd.fd, data_name); });
    } catch (const std::system_error&) {
      data_synced = sync_fd(p.fd.fd, data_name);
    }
  }
  auto building = p.build_outboard();
  if (syncing.joinable()) syncing.join();
  if (building && !data_synced) {
    if (!building->temp.empty()) ::unlink(building->temp.c_str());
    return std::unexpected(std::move(data_synced).error());
  }
  auto built = HV_TRY(std::move(building));
  auto drop_temp = [&] {
    if (!built.temp.empty()) ::unlink(built.temp.c_str());
  };
  if (built.root != p.hash) {
    drop_temp();
    p.held = GroupRanges();
    (void)p.flush_locked();
    return fail(p.name() + " did not verify after it was received; it will be fetched again", ErrorKind::invalid);
  }
  ::fchmod(p.fd.fd, 0444);
  std::lock_guard sg(store.mu);
  if (p.removed) {
    drop_temp();
    return fail(p.name() + " was removed from the store");
  }
  if (p.complete) {
    drop_temp();
    return true;
  }
  if (!built.temp.empty()) {
    if (auto r = rename_file(built.temp, store.ob_path(p.hash)); !r) {
      drop_temp();
      return std::unexpected(std::move(r).error());
    }
    HV_TRYV(store.sync_names(store.ob_dir));
  }
  Entry e;
  e.state = BlobStatus::State::complete;
  e.size = p.size;
  HV_TRYV(store.write_entry_locked(p.hash, e));
  p.complete = true;
  store.partials.erase(p.hash);
  p.cvs.reset();
  ::unlink(store.cvs_path(p.hash).c_str());
  return true;
}

}  // namespace holvan
