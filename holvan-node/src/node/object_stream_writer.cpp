#include "node/object_stream_writer.hpp"

#include <libdeflate.h>

#include <memory>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include "tree.hpp"
#include "tree_node.hpp"

namespace holvan {

namespace {

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Records appended as they are made; the limit is the caller's.
class RecordBuffer {
 public:
  void add(uint8_t kind, BytesView head, BytesView body) {
    uint64_t length = head.size() + body.size();
    buffer_.push_back(char(kind));
    for (int i = 0; i < 4; ++i) buffer_.push_back(char((length >> (8 * i)) & 0xff));
    buffer_.append(head);
    buffer_.append(body);
    ++records_;
  }
  void append(const RecordBuffer& other) {
    buffer_.append(other.buffer_);
    records_ += other.records_;
  }
  uint64_t size() const { return buffer_.size(); }
  bool empty() const { return records_ == 0; }

  Result<ObjectStream> finish() const {
    std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(6));
    if (!c) return fail("cannot start compressing: out of memory");
    ObjectStream out;
    out.records = records_;
    out.raw = buffer_.size();
    out.compressed.resize(libdeflate_deflate_compress_bound(c.get(), buffer_.size()));
    size_t n = libdeflate_deflate_compress(c.get(), buffer_.data(), buffer_.size(), out.compressed.data(),
                                           out.compressed.size());
    if (n == 0) return fail("compressing the object stream failed");
    out.compressed.resize(n);
    return out;
  }

 private:
  Bytes buffer_;
  uint64_t records_ = 0;
};

Error too_large(uint64_t limit) {
  return Error("object stream would exceed " + std::to_string(limit) + " bytes", ErrorKind::invalid);
}

// The versions to send, parents first: among the versions whose parents are
// written (or held by the teammate), the oldest time_ms first, ties by id.
// Clocks differ between devices, so time alone could put a child before its parent.
Result<std::vector<size_t>> parents_first(const std::vector<LoadedVersion>& send) {
  std::unordered_map<ObjectId, size_t> index;
  for (size_t i = 0; i < send.size(); ++i) index.emplace(send[i].id, i);
  std::vector<size_t> waiting(send.size(), 0);
  std::vector<std::vector<size_t>> children(send.size());
  for (size_t i = 0; i < send.size(); ++i) {
    std::unordered_set<size_t> parents;
    for (const auto& p : HV_TRY(version_parents(send[i].version)))
      if (auto it = index.find(p); it != index.end()) parents.insert(it->second);
    waiting[i] = parents.size();
    for (size_t p : parents) children[p].push_back(i);
  }
  auto later = [&](size_t a, size_t b) {
    uint64_t ta = send[a].version.v.body.time_ms, tb = send[b].version.v.body.time_ms;
    return ta != tb ? ta > tb : send[b].id < send[a].id;
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> ready(later);
  for (size_t i = 0; i < send.size(); ++i)
    if (waiting[i] == 0) ready.push(i);
  std::vector<size_t> out;
  out.reserve(send.size());
  while (!ready.empty()) {
    size_t i = ready.top();
    ready.pop();
    out.push_back(i);
    for (size_t c : children[i])
      if (--waiting[c] == 0) ready.push(c);
  }
  if (out.size() != send.size()) return fail("version history has a cycle", ErrorKind::invalid);
  return out;
}

}  // namespace

std::vector<ObjectId> map_versions_to_ids(const std::vector<LoadedVersion>& versions) {
  std::vector<ObjectId> out;
  out.reserve(versions.size());
  for (const auto& v : versions) out.push_back(v.id);
  return out;
}

namespace {

// One version's records: its changed tree nodes (as deltas against its first
// parent's when shorter), the other objects its first parent's tree lacks,
// then the version itself; nothing that `sent` holds goes twice.
// `added` receives what it put in `sent`, so that a caller can take it back.
Result<> write_version(const ObjectStore& store, const LoadedVersion& v, std::unordered_set<ObjectId>& sent,
                       RecordBuffer& out, std::vector<ObjectId>* added = nullptr) {
  auto first_use = [&](const ObjectId& id) {
    if (!sent.insert(id).second) return false;
    if (added) added->push_back(id);
    return true;
  };
  std::vector<ObjectId> parents = HV_TRY(version_parents(v.version));
  TreeRoot older;
  if (!parents.empty()) older = HV_TRY(version_tree_root(HV_TRY(load_version(store, parents.front()))));
  TreeRoot newer = HV_TRY(version_tree_root(v.version));

  std::vector<ChangedNode> changed;
  HV_TRYV(collect_changed_nodes(store, newer, older, changed));
  std::unordered_set<ObjectId> changed_here;
  for (const ChangedNode& c : changed) {
    changed_here.insert(c.node);
    if (!first_use(c.node)) continue;
    Bytes node = HV_TRY(store.get(c.node));
    std::optional<Bytes> delta;
    if (c.base)
      if (auto base = store.get(*c.base)) delta = make_tree_delta(*base, node);
    if (delta)
      out.add(kStreamTreeDelta, BytesView(reinterpret_cast<const char*>(c.base->bytes.data()), 32), *delta);
    else
      out.add(kStreamWholeObject, {}, node);
  }

  std::vector<ObjectId> missing;
  HV_TRYV(collect_missing_nodes(store, newer, older, missing));
  for (const ObjectId& id : missing) {
    if (changed_here.contains(id) || !first_use(id)) continue;
    out.add(kStreamWholeObject, {}, HV_TRY(store.get(id)));
  }

  out.add(kStreamWholeObject, {}, HV_TRY(store.get(v.id)));
  first_use(v.id);
  return {};
}

}  // namespace

Result<ObjectStreamParts> ObjectStreamParts::plan(const ObjectStore& store, const std::vector<ObjectId>& haves,
                                                  const std::vector<ObjectId>& wants, uint64_t part_limit,
                                                  std::vector<Bytes> extras) {
  // A teammate names what it holds; an id of one of our objects that is no
  // version (the genesis, a record, a tree node) tells nothing, and must not
  // fail the stream it asked for.
  std::vector<ObjectId> held_versions;
  // A version whose generation is known was read from this store before:
  // named again in every push, it is not read again each time.
  for (const auto& id : haves)
    if (store.version_generations().find(id) || !store.has(id) || load_version(store, id))
      held_versions.push_back(id);
  ObjectStreamParts parts(store, part_limit);
  for (const ObjectId& id : HV_TRY(history_difference(store, wants, held_versions)))
    parts.send_.push_back({id, HV_TRY(load_version(store, id))});
  parts.order_ = HV_TRY(parents_first(parts.send_));
  parts.extras_ = std::move(extras);
  parts.extras_sent_ = parts.extras_.empty();
  return parts;
}

Result<ObjectStream> ObjectStreamParts::next() {
  Result<ObjectStream> part = build_next();
  // A teammate's whole history may have been read for it: the store gives
  // those pages back rather than keep them until its next commit.
  store_->release_read_pages();
  return part;
}

Result<ObjectStream> ObjectStreamParts::build_next() {
  RecordBuffer part;
  while (next_ < order_.size()) {
    // A version goes whole into one part: its records are made aside first.
    RecordBuffer one;
    std::vector<ObjectId> added;
    HV_TRYV(write_version(*store_, send_[order_[next_]], sent_, one, &added));
    if (one.size() > limit_) return std::unexpected(too_large(limit_));
    if (part.size() + one.size() > limit_) {
      for (const ObjectId& id : added) sent_.erase(id);  // it opens the next part
      return part.finish();
    }
    part.append(one);
    ++next_;
  }
  RecordBuffer extras;
  for (const Bytes& extra : extras_) {
    extras.add(kStreamWholeObject, {}, extra);
    if (extras.size() > limit_) return std::unexpected(too_large(limit_));
  }
  if (part.empty() || part.size() + extras.size() <= limit_) {
    part.append(extras);
    extras_sent_ = true;
    extras_.clear();
  }
  return part.finish();
}

Result<ObjectStream> build_object_stream(const ObjectStore& store, const std::vector<ObjectId>& haves,
                                         const std::vector<ObjectId>& wants, const std::vector<Bytes>& extras) {
  ObjectStreamParts parts = HV_TRY(ObjectStreamParts::plan(store, haves, wants, kObjectStreamLimit, extras));
  ObjectStream stream = HV_TRY(parts.next());
  if (!parts.done()) return std::unexpected(too_large(kObjectStreamLimit));
  return stream;
}

}  // namespace holvan
