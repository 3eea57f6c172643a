// The disk a power cut may leave, rebuilt from the log of a process's file
// operations under one folder (tools/disk_log): a file's data is on disk only
// as its last flush (fsync, fdatasync, or a write through a descriptor opened
// with O_DSYNC/O_SYNC) left it, and a change of a folder's names (a new file,
// a rename, a removal) only once that folder was flushed. The names changed
// since may be kept in any part (a journal keeps a first part of them; the
// flush rules promise nothing of any), each file then holding its flushed
// data only (a rename that reached the disk before the data it names).
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace holvan::disk_replay {

namespace fs = std::filesystem;

enum Op : uint8_t {
  kOpen = 1,
  kWrite = 2,
  kTruncate = 3,
  kRename = 4,
  kUnlink = 5,
  kMkdir = 6,
  kFsync = 7,
  kFdatasync = 8,
  kClose = 9,
  kLink = 10,
  kRmdir = 11,
  kSyncAll = 12,
  kExtend = 13,
  kKeep = 14,
  kExchange = 15,
};

struct Record {
  uint64_t seq = 0;
  uint8_t op = 0;
  int32_t fd = -1, flags = 0;
  int64_t a = 0, b = 0;
  std::string path, path2, data;
};

// The whole records of a log; a record cut short at its end is left out.
inline std::vector<Record> read_log(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Record> out;
  size_t at = 0;
  constexpr size_t kHead = 4 + 8 + 1 + 4 + 4 + 8 + 8 + 4 + 4 + 8;
  auto take = [&](void* to, size_t n) {
    std::memcpy(to, bytes.data() + at, n);
    at += n;
  };
  while (bytes.size() - at >= kHead && bytes.compare(at, 4, "DL1R") == 0) {
    const size_t start = at;
    at += 4;
    Record r;
    uint32_t l1 = 0, l2 = 0;
    uint64_t dl = 0;
    take(&r.seq, 8);
    take(&r.op, 1);
    take(&r.fd, 4);
    take(&r.flags, 4);
    take(&r.a, 8);
    take(&r.b, 8);
    take(&l1, 4);
    take(&l2, 4);
    take(&dl, 8);
    if (bytes.size() - at < l1 + l2 + dl) {
      at = start;
      break;
    }
    r.path.assign(bytes, at, l1);
    at += l1;
    r.path2.assign(bytes, at, l2);
    at += l2;
    r.data.assign(bytes, at, dl);
    at += dl;
    out.push_back(std::move(r));
  }
  return out;
}

// How many whole records a log holds now.
inline size_t count_records(const fs::path& file) { return read_log(file).size(); }

class Disk {
 public:
  // The folder `root` as a copy of it at `copy` holds it, all of it taken as
  // on disk; the log names the files under `root`.
  Disk(const fs::path& copy, const fs::path& root) : root_(root) {
    dirs_.insert(root.string());
    for (auto it = fs::recursive_directory_iterator(copy); it != fs::recursive_directory_iterator(); ++it) {
      const std::string path = (root / it->path().lexically_relative(copy)).string();
      if (it->is_directory()) {
        dirs_.insert(path);
      } else if (it->is_regular_file()) {
        const std::string bytes = read_whole(it->path());
        names_[path] = inodes_.size();
        inodes_.push_back(Inode{bytes, bytes, ""});
      }
    }
    durable_names_ = names_;
    durable_dirs_ = dirs_;
  }

  // Whether the record is a flush: after it, more is on disk than before.
  bool is_flush(const Record& r) const {
    if (r.op == kFsync || r.op == kFdatasync || r.op == kSyncAll) return true;
    return r.op == kWrite && dsync_.contains(r.fd);
  }

  void apply(const Record& r) {
    switch (r.op) {
      case kOpen: open(r); break;
      case kWrite: {
        auto it = fds_.find(r.fd);
        if (it == fds_.end()) break;
        write_into(inodes_[it->second].now, r.a, r.data);
        if (dsync_.contains(r.fd)) write_into(inodes_[it->second].durable, r.a, r.data);
        break;
      }
      case kTruncate: {
        if (r.fd >= 0) {
          if (auto it = fds_.find(r.fd); it != fds_.end()) inodes_[it->second].now.resize(r.a);
        } else if (auto it = names_.find(r.path); it != names_.end()) {
          inodes_[it->second].now.resize(r.a);
        }
        break;
      }
      case kExtend: {
        if (auto it = fds_.find(r.fd); it != fds_.end()) {
          std::string& now = inodes_[it->second].now;
          if (now.size() < static_cast<size_t>(r.a + r.b)) now.resize(r.a + r.b, '\0');
        }
        break;
      }
      case kFsync:
      case kFdatasync: {
        if (auto it = fds_.find(r.fd); it != fds_.end()) {
          inodes_[it->second].durable = inodes_[it->second].now;
        } else if (auto d = dir_fds_.find(r.fd); d != dir_fds_.end()) {
          flush_dir(d->second);
        }
        break;
      }
      case kSyncAll:
        for (Inode& inode : inodes_) inode.durable = inode.now;
        durable_names_ = names_;
        durable_dirs_ = dirs_;
        pending_.clear();
        break;
      case kKeep:
        if (auto it = names_.find(r.path); it != names_.end()) inodes_[it->second].kept = r.path2;
        break;
      case kClose:
        fds_.erase(r.fd);
        dir_fds_.erase(r.fd);
        dsync_.erase(r.fd);
        break;
      case kRename: rename(r.path, r.path2); break;
      case kExchange: exchange(r.path, r.path2); break;
      case kLink: {
        auto it = names_.find(r.path);
        if (it == names_.end()) break;
        names_[r.path2] = it->second;
        pending_.push_back({parent(r.path2), DirOp::kSet, r.path2, "", it->second});
        break;
      }
      case kUnlink:
        if (names_.erase(r.path)) pending_.push_back({parent(r.path), DirOp::kErase, r.path, "", 0});
        break;
      case kMkdir:
        dirs_.insert(r.path);
        pending_.push_back({parent(r.path), DirOp::kMkdir, r.path, "", 0});
        break;
      case kRmdir:
        dirs_.erase(r.path);
        pending_.push_back({parent(r.path), DirOp::kRmdir, r.path, "", 0});
        break;
    }
  }

  // Folder changes made since their folder's last flush.
  size_t pending_names() const { return pending_.size(); }

  // Writes what the disk holds after a cut into `out` (in place of the
  // root), keeping the unflushed folder changes that `kept` marks (by their
  // order; missing marks keep nothing). LMDB's lock files are left out: the
  // library makes them again.
  // With `written`, every file holds all that was written to it (the page
  // cache may have written it back before the cut), flushed or not.
  void materialize(const fs::path& out, const std::vector<bool>& kept, bool written = false) const {
    std::map<std::string, size_t> names = durable_names_;
    std::set<std::string> dirs = durable_dirs_;
    for (size_t i = 0; i < kept.size() && i < pending_.size(); ++i)
      if (kept[i]) apply_dir_op(pending_[i], names, dirs);
    fs::remove_all(out);
    fs::create_directories(out);
    auto mapped = [&](const std::string& path) {
      return out / fs::path(path).lexically_relative(root_);
    };
    for (const std::string& dir : dirs) {
      if (!reachable(dir, dirs)) continue;
      fs::create_directories(mapped(dir));
    }
    for (const auto& [path, inode] : names) {
      if (path.ends_with("-lock") || !reachable(parent(path), dirs)) continue;
      const Inode& file = inodes_[inode];
      const std::string& bytes = written ? file.now : file.durable;
      // The very file, when it holds just what is on disk: as a power cut
      // brings it back, with its inode number, size and times.
      std::error_code ec;
      if (!file.kept.empty() && read_whole(file.kept) == bytes) {
        fs::create_hard_link(file.kept, mapped(path), ec);
        if (!ec) continue;
      }
      std::ofstream out_file(mapped(path), std::ios::binary | std::ios::trunc);
      out_file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  }

 private:
  struct Inode {
    std::string now, durable;
    // A name of the real file once it was replaced, when the log kept one.
    std::string kept;
  };
  struct DirOp {
    std::string dir;
    enum Kind : uint8_t { kSet, kErase, kMkdir, kRmdir, kMoveDir } kind;
    std::string path, to;
    size_t inode;
  };

  static std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static std::string parent(const std::string& path) { return fs::path(path).parent_path().string(); }
  static bool inside(const std::string& path, const std::string& dir) {
    return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
  }
  bool reachable(const std::string& dir, const std::set<std::string>& dirs) const {
    for (std::string d = dir; d.size() >= root_.string().size(); d = parent(d)) {
      if (!dirs.contains(d)) return false;
      if (d == root_.string()) return true;
    }
    return false;
  }

  static void write_into(std::string& file, int64_t offset, const std::string& data) {
    const size_t end = static_cast<size_t>(offset) + data.size();
    if (file.size() < end) file.resize(end, '\0');
    std::memcpy(file.data() + offset, data.data(), data.size());
  }

  void open(const Record& r) {
    if (r.flags == -1) {  // a copy of a descriptor
      if (auto it = fds_.find(static_cast<int>(r.a)); it != fds_.end()) fds_[r.fd] = it->second;
      if (auto it = dir_fds_.find(static_cast<int>(r.a)); it != dir_fds_.end()) dir_fds_[r.fd] = it->second;
      if (dsync_.contains(static_cast<int>(r.a))) dsync_.insert(r.fd);
      return;
    }
    if (dirs_.contains(r.path) || (r.flags & O_DIRECTORY)) {
      dir_fds_[r.fd] = r.path;
      return;
    }
    auto it = names_.find(r.path);
    size_t inode;
    if (it == names_.end()) {
      inode = inodes_.size();
      inodes_.push_back({});
      names_[r.path] = inode;
      pending_.push_back({parent(r.path), DirOp::kSet, r.path, "", inode});
    } else {
      inode = it->second;
      if (r.flags & O_TRUNC) inodes_[inode].now.clear();
    }
    fds_[r.fd] = inode;
    if (r.flags & O_DSYNC) dsync_.insert(r.fd);
  }

  void rename(const std::string& from, const std::string& to) {
    if (auto it = names_.find(from); it != names_.end()) {
      const size_t inode = it->second;
      names_.erase(it);
      names_[to] = inode;
      pending_.push_back({parent(from), DirOp::kErase, from, "", 0});
      pending_.push_back({parent(to), DirOp::kSet, to, "", inode});
      return;
    }
    if (!dirs_.contains(from)) return;
    DirOp move{parent(to), DirOp::kMoveDir, from, to, 0};
    apply_dir_op(move, names_, dirs_);
    pending_.push_back(move);
  }

  // Two files' names swapped (renameat2's exchange); each name's change is a
  // folder change of its own.
  void exchange(const std::string& a, const std::string& b) {
    auto first = names_.find(a), second = names_.find(b);
    if (first == names_.end() || second == names_.end()) return;
    std::swap(first->second, second->second);
    pending_.push_back({parent(a), DirOp::kSet, a, "", first->second});
    pending_.push_back({parent(b), DirOp::kSet, b, "", second->second});
  }

  static void apply_dir_op(const DirOp& op, std::map<std::string, size_t>& names, std::set<std::string>& dirs) {
    switch (op.kind) {
      case DirOp::kSet: names[op.path] = op.inode; break;
      case DirOp::kErase: names.erase(op.path); break;
      case DirOp::kMkdir: dirs.insert(op.path); break;
      case DirOp::kRmdir: dirs.erase(op.path); break;
      case DirOp::kMoveDir: {
        std::map<std::string, size_t> moved;
        for (auto it = names.begin(); it != names.end();) {
          if (inside(it->first, op.path)) {
            moved[op.to + it->first.substr(op.path.size())] = it->second;
            it = names.erase(it);
          } else {
            ++it;
          }
        }
        names.merge(moved);
        std::set<std::string> moved_dirs;
        for (auto it = dirs.begin(); it != dirs.end();) {
          if (*it == op.path || inside(*it, op.path)) {
            moved_dirs.insert(op.to + it->substr(op.path.size()));
            it = dirs.erase(it);
          } else {
            ++it;
          }
        }
        dirs.merge(moved_dirs);
        break;
      }
    }
  }

  void flush_dir(const std::string& dir) {
    std::vector<DirOp> left;
    for (const DirOp& op : pending_) {
      if (op.dir == dir)
        apply_dir_op(op, durable_names_, durable_dirs_);
      else
        left.push_back(op);
    }
    pending_ = std::move(left);
  }

  fs::path root_;
  std::vector<Inode> inodes_;
  std::map<std::string, size_t> names_, durable_names_;
  std::set<std::string> dirs_, durable_dirs_;
  std::vector<DirOp> pending_;
  std::map<int, size_t> fds_;
  std::map<int, std::string> dir_fds_;
  std::set<int> dsync_;
};

}  // namespace holvan::disk_replay
