#include <gtest/gtest.h>
#include <lmdb.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "atomic_file.hpp"
#include "store.hpp"
#include "temp_dir.hpp"
#include "test_process.hpp"

using namespace holvan;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<ObjectStore> open_at(const fs::path& p) {
  auto s = open_object_store(p);
  EXPECT_TRUE(s) << (s ? "" : s.error().long_form());
  return std::move(*s);
}

// Overwrites a stored value behind the store's back.
void tamper(const fs::path& db, const ObjectId& id, std::string_view bytes) {
  MDB_env* env;
  ASSERT_EQ(mdb_env_create(&env), 0);
  mdb_env_set_maxdbs(env, 4);
  ASSERT_EQ(mdb_env_open(env, db.c_str(), MDB_NOSUBDIR, 0644), 0);
  MDB_txn* txn;
  MDB_dbi dbi;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  ASSERT_EQ(mdb_dbi_open(txn, "objects", 0, &dbi), 0);
  MDB_val k{32, const_cast<uint8_t*>(id.bytes.data())}, v{bytes.size(), const_cast<char*>(bytes.data())};
  ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

std::string object_bytes(uint64_t batch, uint64_t index, size_t size) {
  std::string s(size, '\0');
  std::mt19937_64 rng(batch * 1000003 + index);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The resident kB of this process's maps of a file (found by its inode, as a
// renamed folder leaves the path in /proc behind).
long resident_kb_of(const fs::path& file) {
  struct stat st{};
  if (stat(file.c_str(), &st) != 0) return -1;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool in_file = false;
  long kb = 0;
  while (std::getline(smaps, line)) {
    unsigned long inode = 0;
    char range[64], perms[8], offset[32], device[16];
    if (std::sscanf(line.c_str(), "%63s %7s %31s %15s %lu", range, perms, offset, device, &inode) == 5 &&
        std::strchr(range, '-')) {
      in_file = inode == st.st_ino;
    } else if (in_file && line.rfind("Rss:", 0) == 0) {
      kb += std::strtol(line.c_str() + 4, nullptr, 10);
    }
  }
  return kb;
}

}  // namespace

TEST(ObjectStore, PendingUntilFlushThenDurable) {
  testkit::TempDir dir;
  fs::path db = dir / "deep/folders/project.db";
  ObjectId a, empty;
  {
    auto s = open_at(db);
    a = *s->put("alpha");
    EXPECT_EQ(*s->put("alpha"), a);
    empty = *s->put("");
    EXPECT_EQ(empty, hash_bytes(BytesView()));
    EXPECT_TRUE(s->has(a));
    EXPECT_EQ(*s->get(a), "alpha");
    EXPECT_EQ(*s->get(empty), "");
  }
  {
    // Dropped without a flush: nothing was written.
    auto s = open_at(db);
    EXPECT_FALSE(s->has(a));
    auto r = s->get(a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "missing object " + a.short_hex());
    ASSERT_EQ(*s->put("alpha"), a);
    ASSERT_EQ(*s->put(""), empty);
    ASSERT_TRUE(s->flush());
    ASSERT_TRUE(s->flush());  // nothing pending: free
  }
  auto s = open_at(db);
  EXPECT_EQ(*s->get(a), "alpha");
  EXPECT_EQ(*s->get(empty), "");
  EXPECT_TRUE(s->has(empty));
}

TEST(ObjectStore, DamagedValueIsReportedAndRepaired) {
  testkit::TempDir dir;
  fs::path db = dir / "p.db";
  ObjectId id;
  {
    auto s = open_at(db);
    id = *s->put("the real bytes");
    ASSERT_TRUE(s->flush());
  }
  tamper(db, id, "other bytes");
  {
    auto s = open_at(db);
    EXPECT_TRUE(s->has(id));
    auto r = s->get(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "object " + id.short_hex() + " is damaged: contents do not match its name");
    // The right bytes arrive again (from a teammate): the next flush replaces the damaged value.
    ASSERT_TRUE(s->put_checked(id, "the real bytes"));
    EXPECT_EQ(*s->get(id), "the real bytes");
    ASSERT_TRUE(s->flush());
  }
  auto s = open_at(db);
  EXPECT_EQ(*s->get(id), "the real bytes");
}

TEST(ObjectStore, PutCheckedRefusesWrongName) {
  testkit::TempDir dir;
  auto s = open_at(dir / "p.db");
  ObjectId claimed = hash_bytes(BytesView("claimed"));
  auto r = s->put_checked(claimed, "something else");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "object " + claimed.short_hex() + " refused: contents do not match its name");
  EXPECT_FALSE(s->has(claimed));
  EXPECT_FALSE(s->has(hash_bytes(BytesView("something else"))));
  EXPECT_TRUE(s->put_checked(claimed, "claimed"));
  EXPECT_TRUE(s->has(claimed));
}

TEST(ObjectStore, OpenRefusesWhatIsNotADatabase) {
  testkit::TempDir dir;
  fs::create_directories(dir / "is-a-folder");
  auto r = open_object_store(dir / "is-a-folder");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot open " + (dir / "is-a-folder").string());
  EXPECT_FALSE(r.error().is(ErrorKind::damaged)) << "a folder in the file's place is no damaged database";
  EXPECT_FALSE(fs::exists(dir / "is-a-folder-lock")) << "the lock file this open made goes again";
}

// The database writes its lock file through a shared map and makes it
// sparse: on a full disk the first write to a page without a block killed
// the process (SIGBUS). The open gives the file its blocks first, at the
// size the database keeps it at.
TEST(ObjectStore, TheLockFileHasItsBlocksWhenItIsMapped) {
  testkit::TempDir dir;
  const fs::path db = dir / "store.lmdb", lock = dir / "store.lmdb-lock";
  auto s = open_at(db);
  ASSERT_TRUE(s);
  struct stat st{};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), store_lock_file_size()) << "the database needed another size";
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, static_cast<uint64_t>(st.st_size)) << "the lock file is sparse";
}

namespace {

int refused_with = 0;
int refusing_allocate(int, off_t, off_t) { return refused_with; }

}  // namespace

// A lock file that cannot have its blocks fails the open with the store's own
// error over the cause (a full disk named with its room): a new database
// leaves nothing behind, a stored one stays whole and opens once there is room.
TEST(ObjectStore, ALockFileWithoutRoomFailsTheOpenAndLosesNothing) {
  testkit::TempDir dir;
  const fs::path kept = dir / "kept.lmdb", fresh = dir / "fresh.lmdb";
  const std::string object = "stored before the disk filled";
  {
    auto s = open_at(kept);
    ASSERT_TRUE(s->put(object));
    ASSERT_TRUE(s->flush());
  }
  const std::string whole = *read_file(kept);
  const std::string reserve = "cannot reserve " + std::to_string(store_lock_file_size()) + " bytes for its lock file ";
  struct Case {
    const char* what;
    int err;
    ErrorKind kind;
    bool names_the_disk;
  } cases[] = {
      {"a full disk", ENOSPC, ErrorKind::no_space, true},
      {"a full quota", EDQUOT, ErrorKind::no_space, true},
      {"a failing disk", EIO, ErrorKind::io, false},
  };
  for (const auto& c : cases) {
    refused_with = c.err;
    for (const fs::path& db : {fresh, kept}) {
      SCOPED_TRACE(std::string(c.what) + ", " + db.filename().string());
      auto r = open_object_store(db, refusing_allocate);
      ASSERT_FALSE(r);
      const auto& chain = r.error().chain();
      ASSERT_EQ(chain.size(), c.names_the_disk ? 4u : 3u) << r.error().joined();
      EXPECT_EQ(chain[0].message, "cannot open " + db.string());
      EXPECT_EQ(chain[1].message, reserve + db.string() + "-lock");
      if (c.names_the_disk) {
        EXPECT_TRUE(chain[2].message.starts_with("the disk at /")) << chain[2].message;
        EXPECT_TRUE(chain[2].message.ends_with(" free")) << chain[2].message;
        EXPECT_NE(chain[2].message.find(" has "), std::string::npos) << chain[2].message;
      }
      EXPECT_EQ(chain.back().message, std::error_code(c.err, std::generic_category()).message());
      EXPECT_TRUE(r.error().is(c.kind));
      EXPECT_FALSE(r.error().is(ErrorKind::damaged));
    }
    EXPECT_FALSE(fs::exists(fresh)) << "a database the open made is not left empty, to read as one cut short";
    EXPECT_FALSE(fs::exists(fresh.string() + "-lock"));
    EXPECT_EQ(*read_file(kept), whole);
  }
  auto again = open_at(kept);
  EXPECT_EQ(again->get(hash_bytes(object)).value_or("<missing>"), object);
  EXPECT_TRUE(open_object_store(fresh));
}

// A database file cut short (or never written whole) is refused before it is
// mapped: reading a page past its end would kill the whole process. The file
// is left as it is.
TEST(ObjectStore, OpenRefusesADatabaseCutShort) {
  testkit::TempDir dir;
  const fs::path original = dir / "whole.lmdb";
  std::vector<std::string> objects;
  {
    auto s = open_at(original);
    for (int b = 0; b < 4 && fs::file_size(original) < 48 * 1024; ++b) {
      for (int i = 0; i < 16; ++i) {
        objects.push_back(object_bytes(b, i, 700 + i * 97));
        ASSERT_TRUE(s->put(objects.back()));
      }
      ASSERT_TRUE(s->flush());
    }
  }
  const std::string whole = *read_file(original);
  ASSERT_GE(whole.size(), 44u * 1024) << "the fixture needs a database of some size";

  std::mt19937_64 rng(7);
  std::string noise(whole.size(), '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  const std::string cut_short = "the project database is shorter than its own records say; it was cut short";
  const std::string no_header = "the project database has no valid header page; it is damaged or not a project database";
  struct Case {
    std::string what;
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"8 KiB left", whole.substr(0, 8 * 1024), cut_short},
      {"16 KiB left", whole.substr(0, 16 * 1024), cut_short},
      {"32 KiB left", whole.substr(0, 32 * 1024), cut_short},
      {"one page short", whole.substr(0, whole.size() - 4096), cut_short},
      {"one byte short", whole.substr(0, whole.size() - 1), cut_short},
      {"the first meta page only", whole.substr(0, 4096), cut_short},
      {"part of a meta page", whole.substr(0, 100), no_header},
      {"an empty file", "", "the project database is an empty file; it was cut short"},
      {"random bytes", noise, no_header},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path db = dir / "damaged.lmdb";
    ASSERT_TRUE(write_file_atomic(db, c.bytes));
    auto r = open_object_store(db);
    ASSERT_FALSE(r);
    ASSERT_GE(r.error().chain().size(), 2u);
    EXPECT_EQ(r.error().message(), "cannot open " + db.string());
    EXPECT_EQ(r.error().chain()[1].message, c.reason) << r.error().joined();
    EXPECT_TRUE(r.error().is(ErrorKind::damaged));
    EXPECT_EQ(*read_file(db), c.bytes) << "the file is left untouched";
    EXPECT_FALSE(fs::exists(dir / "damaged.lmdb-lock")) << "the database was never opened";
  }

  // The whole file, and one with bytes past its last page, open with every object.
  for (const std::string& bytes : {whole, whole + std::string(5000, '\0')}) {
    const fs::path db = dir / "copy.lmdb";
    ASSERT_TRUE(write_file_atomic(db, bytes));
    auto s = open_at(db);
    ASSERT_TRUE(s);
    for (const auto& o : objects) EXPECT_EQ(s->get(hash_bytes(o)).value_or("<missing>"), o);
  }
}

TEST(ObjectStore, ConcurrentPutsAddOnce) {
  testkit::TempDir dir;
  auto s = open_at(dir / "p.db");
  for (int round = 0; round < 200; ++round) {
    std::string bytes = "object " + std::to_string(round);
    ObjectId ids[2];
    std::atomic<int> ready{0};
    auto worker = [&](int i) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      ids[i] = *s->put(bytes);
    };
    std::thread t0(worker, 0), t1(worker, 1);
    t0.join();
    t1.join();
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[0], hash_bytes(bytes));
  }
  ASSERT_TRUE(s->flush());
}

TEST(ObjectStore, ReadersDuringFlushAlwaysFindObjects) {
  testkit::TempDir dir;
  auto s = open_at(dir / "p.db");
  std::atomic<bool> stop{false};
  std::vector<ObjectId> ids;
  for (int i = 0; i < 2000; ++i) ids.push_back(*s->put(object_bytes(1, i, 512)));
  std::thread reader([&] {
    std::mt19937 rng(7);
    while (!stop.load())
      for (int k = 0; k < 100; ++k) {
        const auto& id = ids[rng() % ids.size()];
        ASSERT_TRUE(s->has(id));
        ASSERT_TRUE(s->get(id));
      }
  });
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 100; ++i) s->put(object_bytes(2 + round, i, 512));
    ASSERT_TRUE(s->flush());
  }
  stop = true;
  reader.join();
}

TEST(ObjectStore, MapGrowsPastInitialSize) {
  testkit::TempDir dir;
  fs::path db = dir / "p.db";
  std::vector<ObjectId> ids;
  {
    auto s = open_at(db);
    // Commits enough that the map's pages were given back once before it moves.
    for (int i = 0; i < 64; ++i) {
      ASSERT_TRUE(s->put("first " + std::to_string(i)));
      ASSERT_TRUE(s->flush());
    }
    // 320 MiB is more than the initial map holds.
    for (int i = 0; i < 320; ++i) ids.push_back(*s->put(object_bytes(9, i, 1 << 20)));
    auto r = s->flush();
    ASSERT_TRUE(r) << r.error().long_form();
    // The pages of the map as it is now are the ones given back.
    for (int i : {0, 100, 200, 300}) ASSERT_TRUE(s->get(ids[i]));
    ASSERT_GE(resident_kb_of(db), 4 * 1024);
    bool given_back = false;
    for (int i = 0; i < 64 && !given_back; ++i) {
      ASSERT_TRUE(s->put("after " + std::to_string(i)));
      ASSERT_TRUE(s->flush());
      given_back = resident_kb_of(db) < 1024;
    }
    EXPECT_TRUE(given_back) << resident_kb_of(db) << " kB resident";
  }
  auto s = open_at(db);
  for (int i : {0, 159, 319}) EXPECT_TRUE(s->get(ids[i]));
}

// A flush that fails (the disk refuses to grow the file) keeps its objects
// pending and readable; the next flush writes them.
TEST(ObjectStore, FailedFlushLosesNothing) {
  testkit::TempDir dir;
  fs::path db = dir / "p.db";
  const pid_t test = getpid();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    testkit::end_with_parent(test);
    auto s = open_object_store(db);
    if (!s) _exit(10);
    ObjectId id = *(*s)->put(object_bytes(3, 0, 4 << 20));
    signal(SIGXFSZ, SIG_IGN);
    rlimit small{static_cast<rlim_t>(fs::file_size(db)), RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &small);
    if ((*s)->flush()) _exit(11);  // must fail: the file cannot grow
    if (!(*s)->get(id)) _exit(12);
    rlimit big{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &big);
    if (!(*s)->flush()) _exit(13);
    s->reset();
    auto again = open_object_store(db);
    if (!again || !(*again)->get(id)) _exit(14);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A flush on a full disk names the disk and its room, whether the disk took
// nothing or only part of the write (which the database calls an I/O error),
// and the objects stay pending until a flush after room returns.
TEST(ObjectStore, AFlushOnAFullDiskNamesItAndLosesNothing) {
  testkit::TempDir dir;
  const fs::path disk = dir / "disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0)
    GTEST_SKIP() << "no small file system can be mounted here: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  // Room left on the disk when the flush runs.
  for (off_t left : {off_t{0}, off_t{16384}}) {
    SCOPED_TRACE("room left: " + std::to_string(left));
    const fs::path db = disk / ("p" + std::to_string(left) + ".db");
    auto s = open_object_store(db);
    ASSERT_TRUE(s) << s.error().long_form();
    const fs::path filler = disk / "filler";
    {
      std::ofstream out(filler, std::ios::binary);
      const std::string chunk(4096, 'x');
      while (out.write(chunk.data(), chunk.size())) {
      }
    }
    ASSERT_EQ(::truncate(filler.c_str(), static_cast<off_t>(fs::file_size(filler)) - left), 0);
    ObjectId id = *(*s)->put(object_bytes(7, static_cast<uint64_t>(left), 1 << 20));
    auto failed = (*s)->flush();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(ErrorKind::no_space)) << failed.error().long_form();
    EXPECT_NE(failed.error().long_form().find("the disk at " + disk.string() + " has "), std::string::npos)
        << failed.error().long_form();
    EXPECT_TRUE((*s)->get(id));
    fs::remove(filler);
    auto flushed = (*s)->flush();
    ASSERT_TRUE(flushed) << flushed.error().long_form();
    s->reset();
    auto again = open_object_store(db);
    ASSERT_TRUE(again) << again.error().long_form();
    EXPECT_TRUE((*again)->get(id));
    again->reset();
    fs::remove(db);
    fs::remove(db.string() + "-lock");
  }
}

// A writer killed at random moments loses nothing that a returned flush committed.
TEST(ObjectStore, CrashKeepsEveryReturnedFlush) {
  testkit::TempDir dir;
  fs::path db = dir / "p.db";
  std::mt19937 rng(12345);
  int64_t done_batches = 0;  // batches [0, done) are known flushed
  for (int round = 0; round < 12; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t test = getpid();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      testkit::end_with_parent(test);
      close(fds[0]);
      auto s = open_object_store(db);
      if (!s) _exit(1);
      for (int64_t b = done_batches;; ++b) {
        for (int i = 0; i < 50; ++i) (*s)->put(object_bytes(b, i, 100 + (i * 37) % 3000));
        if (!(*s)->flush()) _exit(2);
        if (write(fds[1], &b, sizeof b) != sizeof b) _exit(3);
      }
    }
    close(fds[1]);
    // Wait for one returned flush (a slow build may take a while), then kill at a random moment.
    int64_t b;
    ASSERT_EQ(read(fds[0], &b, sizeof b), static_cast<ssize_t>(sizeof b));
    done_batches = b + 1;
    usleep(rng() % 30000);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    while (read(fds[0], &b, sizeof b) == sizeof b) done_batches = b + 1;
    close(fds[0]);

    auto s = open_at(db);
    for (int64_t bb = 0; bb < done_batches; ++bb)
      for (int i = 0; i < 50; ++i) {
        std::string bytes = object_bytes(bb, i, 100 + (i * 37) % 3000);
        auto got = s->get(hash_bytes(bytes));
        ASSERT_TRUE(got) << "batch " << bb << " object " << i << ": " << got.error().message();
        ASSERT_EQ(*got, bytes);
      }
  }
  EXPECT_GT(done_batches, 0);
}

// Reads map the database's pages into the process; within a few dozen
// commits, or ends of work that only read, they are given back, also after
// the store's folder was renamed (as a new project's is).
TEST(ObjectStore, ReadPagesAreGivenBack) {
  const std::vector<std::pair<std::string, std::function<void(const ObjectStore&)>>> ends = {
      {"a commit",
       [](const ObjectStore& s) {
         static int n = 0;
         ASSERT_TRUE(s.put("one more " + std::to_string(++n)));
         ASSERT_TRUE(s.flush());
       }},
      {"the end of reading", [](const ObjectStore& s) { s.release_read_pages(); }},
  };
  for (const auto& [what, end] : ends) {
    SCOPED_TRACE(what);
    testkit::TempDir dir;
    auto s = open_at(dir / "new-1" / "project.db");
    std::vector<ObjectId> ids;
    for (uint64_t i = 0; i < 20'000; ++i) ids.push_back(*s->put(object_bytes(1, i, 300)));
    ASSERT_TRUE(s->flush());
    fs::rename(dir / "new-1", dir / "project");
    const fs::path db = dir / "project" / "project.db";
    const long file_kb = static_cast<long>(fs::file_size(db) / 1024);
    for (const ObjectId& id : ids) ASSERT_TRUE(s->has(id));
    // The measure sees the map: reading everything made most of it resident.
    ASSERT_GT(resident_kb_of(db), file_kb / 2);
    bool given_back = false;
    for (int i = 0; i < 64 && !given_back; ++i) {
      end(*s);
      given_back = resident_kb_of(db) < file_kb / 8;
    }
    EXPECT_TRUE(given_back) << resident_kb_of(db) << " kB of " << file_kb << " kB resident";
    for (const ObjectId& id : ids) ASSERT_TRUE(s->has(id));
  }
}

// Every few commits the store gives its read pages back;
// every object, old and new, still reads back whole, also while other
// threads read during the flushes that give them back.
TEST(ObjectStore, ReadsStayWholeWhenReadPagesAreGivenBack) {
  testkit::TempDir dir;
  auto s = open_at(dir / "project.db");
  std::vector<std::pair<ObjectId, std::string>> stored;
  std::atomic<bool> done{false};
  std::atomic<size_t> bad{0};
  std::mutex mu;
  std::thread reader([&] {
    while (!done) {
      std::pair<ObjectId, std::string> one;
      {
        std::lock_guard lock(mu);
        if (stored.empty()) continue;
        one = stored[stored.size() / 2];
      }
      auto got = s->get(one.first);
      if (!got || *got != one.second) ++bad;
    }
  });
  for (uint64_t batch = 0; batch < 6; ++batch) {
    std::vector<std::pair<ObjectId, std::string>> made;
    for (uint64_t i = 0; i < 80; ++i) {
      std::string bytes = object_bytes(batch, i, 40'000);
      made.emplace_back(*s->put(bytes), std::move(bytes));
    }
    ASSERT_TRUE(s->flush());
    std::lock_guard lock(mu);
    stored.insert(stored.end(), made.begin(), made.end());
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0u);
  for (const auto& [id, bytes] : stored) EXPECT_EQ(*s->get(id), bytes);
}

namespace {

// The last committed transaction's number, read with the store closed.
size_t last_txn(const fs::path& db) {
  MDB_env* env = nullptr;
  EXPECT_EQ(mdb_env_create(&env), MDB_SUCCESS);
  EXPECT_EQ(mdb_env_open(env, db.c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0644), MDB_SUCCESS);
  MDB_envinfo info{};
  mdb_env_info(env, &info);
  mdb_env_close(env);
  return info.me_last_txnid;
}

}  // namespace

// Named values go to disk in the transaction of the objects they name, stay
// across a reopen, and a write of what is stored already commits nothing.
TEST(ObjectStore, NamedValuesCommitWithTheirObjects) {
  testkit::TempDir dir;
  fs::path db = dir / "p.db";
  ObjectId a;
  {
    auto s = open_at(db);
    EXPECT_EQ(*s->read_state("head"), std::nullopt);
    a = *s->put("alpha");
    const ObjectStore::StateWrite writes[] = {{"head", a.hex()}, {"other", std::nullopt}};
    ASSERT_TRUE(s->flush_with(writes));
    EXPECT_EQ(*s->read_state("head"), a.hex());
  }
  const size_t committed = last_txn(db);
  {
    auto s = open_at(db);
    EXPECT_EQ(*s->get(a), "alpha");
    EXPECT_EQ(*s->read_state("head"), a.hex());
    const ObjectStore::StateWrite same[] = {{"head", a.hex()}, {"other", std::nullopt}};
    ASSERT_TRUE(s->flush_with(same));
  }
  EXPECT_EQ(last_txn(db), committed) << "nothing changed, nothing committed";
  {
    auto s = open_at(db);
    const ObjectStore::StateWrite erase[] = {{"head", std::nullopt}};
    ASSERT_TRUE(s->flush_with(erase));
  }
  auto s = open_at(db);
  EXPECT_EQ(*s->read_state("head"), std::nullopt);
  EXPECT_TRUE(s->has(a));
}

// Killed at any moment, a store's saved value names a batch whose objects
// are all on disk, and no older one than the last flush that returned.
TEST(ObjectStore, CrashKeepsTheNamedValueWithItsObjects) {
  testkit::TempDir dir;
  fs::path db = dir / "p.db";
  std::mt19937 rng(777);
  int64_t done_batches = 0;
  for (int round = 0; round < 8; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t test = getpid();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      testkit::end_with_parent(test);
      close(fds[0]);
      auto s = open_object_store(db);
      if (!s) _exit(1);
      for (int64_t b = done_batches;; ++b) {
        for (int i = 0; i < 20; ++i) (*s)->put(object_bytes(b, i, 100 + (i * 53) % 2000));
        const ObjectStore::StateWrite last[] = {{"last", std::to_string(b)}};
        if (!(*s)->flush_with(last)) _exit(2);
        if (write(fds[1], &b, sizeof b) != sizeof b) _exit(3);
      }
    }
    close(fds[1]);
    int64_t b;
    ASSERT_EQ(read(fds[0], &b, sizeof b), static_cast<ssize_t>(sizeof b));
    done_batches = b + 1;
    usleep(rng() % 20000);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    while (read(fds[0], &b, sizeof b) == sizeof b) done_batches = b + 1;
    close(fds[0]);

    auto s = open_at(db);
    auto last = s->read_state("last");
    ASSERT_TRUE(last && *last);
    const int64_t named = std::stoll(**last);
    EXPECT_GE(named, done_batches - 1);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(s->has(hash_bytes(object_bytes(named, i, 100 + (i * 53) % 2000))));
    done_batches = named + 1;
  }
}
