#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "atomic_file.hpp"
#include "atomic_replace.hpp"
#include "temp_dir.hpp"

using namespace holvan;
namespace fs = std::filesystem;

TEST(AtomicFile, TemporaryName) {
  struct Case {
    const char* target;
    const char* temp;
  } cases[] = {
      {"/d/refs.json", "/d/refs.tmp4242"}, {"/d/head", "/d/head.tmp4242"},  {"a.b.c", "a.b.tmp4242"},
      {"/d/.hidden", "/d/.hidden.tmp4242"}, {"/d/.a.b", "/d/.a.tmp4242"},  {"/d/x.", "/d/x.tmp4242"},
  };
  for (const auto& c : cases) EXPECT_EQ(atomic_temp_path(c.target, 4242).string(), c.temp) << c.target;
}

TEST(AtomicFile, CreatesFoldersAndReplacesWhole) {
  testkit::TempDir dir;
  fs::path target = dir / "a/b/c/head";
  ASSERT_TRUE(write_file_atomic(target, "first contents, long"));
  EXPECT_EQ(*read_file(target), "first contents, long");
  ASSERT_TRUE(write_file_atomic(target, "2nd"));
  EXPECT_EQ(*read_file(target), "2nd");
  EXPECT_FALSE(fs::exists(atomic_temp_path(target, ::getpid())));
}

TEST(AtomicFile, OwnerOnlyFiles) {
  testkit::TempDir dir;
  fs::path target = dir / "device.key";
  // A stale temporary with wide rights must not leak them to the secret.
  { std::ofstream(atomic_temp_path(target, ::getpid())) << "old"; }
  ::chmod(atomic_temp_path(target, ::getpid()).c_str(), 0666);
  ASSERT_TRUE(write_file_atomic(target, "secret", WriteOptions{.owner_only = true}));
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFile, FailedRenameKeepsTargetAndNamesIt) {
  testkit::TempDir dir;
  fs::path target = dir / "busy.json";
  fs::create_directories(target / "inside");  // a non-empty folder cannot be replaced by a file
  auto r = write_file_atomic(target, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot write " + target.string());
  EXPECT_GE(r.error().chain().size(), 2u);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(*read_file(atomic_temp_path(target, ::getpid())), "new");

  // The secret variant removes its temporary.
  auto r2 = write_file_atomic(target, "new", WriteOptions{.owner_only = true});
  ASSERT_FALSE(r2);
  EXPECT_FALSE(fs::exists(atomic_temp_path(target, ::getpid())));
}

TEST(AtomicFile, UnwritableFolderNamesTemporary) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder rights";
  testkit::TempDir dir;
  fs::create_directories(dir / "ro");
  ::chmod((dir / "ro").c_str(), 0500);
  auto r = write_file_atomic(dir / "ro/x.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot write " + atomic_temp_path(dir / "ro/x.json", ::getpid()).string());
}

TEST(AtomicFile, ConcurrentWritesOfOneTargetStayWhole) {
  testkit::TempDir dir;
  fs::path target = dir / "shared.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      std::string body(10000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_file_atomic(target, body));
    });
  for (auto& th : threads) th.join();
  std::string got = *read_file(target);
  ASSERT_GE(got.size(), 10000u);
  int t = static_cast<int>(got.size()) - 10000;
  EXPECT_EQ(got, std::string(10000 + t, static_cast<char>('a' + t)));
}

// The unflushed replacement of a large file: a reader by name sees the old
// file or the new one, whole, at every moment; one that opened the old file
// keeps reading it unchanged; no temporary stays, also for a first write.
TEST(AtomicFile, AnUnflushedReplacementIsWholeForEveryReader) {
  testkit::TempDir dir;
  const fs::path target = dir / "app.json";
  const std::string bodies[] = {std::string(300'000, 'a'), std::string(200'000, 'b')};
  ASSERT_TRUE(replace_file_unflushed(target, bodies[0]));
  EXPECT_EQ(*read_file(target), bodies[0]);
  const int held = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    std::string got;
    while (!done) {
      auto r = read_file_into(target, got);
      if (!r || (got != bodies[0] && got != bodies[1])) ++torn;
      ++reads;
    }
  });
  for (int i = 1; i <= 60; ++i) ASSERT_TRUE(replace_file_unflushed(target, bodies[i % 2]));
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_EQ(*read_file(target), bodies[0]);
  std::string first(bodies[0].size() + 1, '\0');
  EXPECT_EQ(::pread(held, first.data(), first.size(), 0), ssize_t(bodies[0].size()));
  first.resize(bodies[0].size());
  EXPECT_EQ(first, bodies[0]);
  ::close(held);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"app.json"});

  // A folder in the file's way stays, and the write fails as a rename would.
  const fs::path busy = dir / "head";
  fs::create_directories(busy);
  EXPECT_FALSE(replace_file_unflushed(busy, "digits"));
  EXPECT_TRUE(fs::is_directory(busy));
}

namespace {

// What the folder-sync hook saw: the folder, and the target's contents at that moment.
struct SyncSeen {
  fs::path folder;
  std::string target_then;
};
std::mutex g_sync_mu;
fs::path g_sync_target;
std::vector<SyncSeen> g_syncs;

void record_sync(const fs::path& folder) {
  std::lock_guard lock(g_sync_mu);
  auto now = read_file(g_sync_target);
  g_syncs.push_back({folder, now ? *now : std::string("<missing>")});
}

}  // namespace

// The rename reaches the disk only with its folder: the folder is flushed
// after the rename, when the target already holds the new contents; a write
// that need not survive a power cut flushes nothing and is whole all the same,
// and one whose folder its caller flushes later flushes only the file.
TEST(AtomicFile, FolderIsSyncedAfterTheRename) {
  testkit::TempDir dir;
  struct Case {
    fs::path target;
    WriteOptions options;
    size_t syncs = 1;
  } cases[] = {{dir / "head", {}},
               {dir / "p" / "refs.json", {}},
               {dir / "device.key", {.owner_only = true}},
               {dir / "scratch", {.sync = false}, 0},
               {dir / "app.json", {.sync_folder = false}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    ASSERT_TRUE(write_file_atomic(c.target, "old", c.options));
    {
      std::lock_guard lock(g_sync_mu);
      g_sync_target = c.target;
      g_syncs.clear();
    }
    set_folder_sync_hook(record_sync);
    auto written = write_file_atomic(c.target, "new", c.options);
    set_folder_sync_hook(nullptr);
    ASSERT_TRUE(written) << written.error().long_form();
    EXPECT_EQ(read_file(c.target).value_or(""), "new");
    std::lock_guard lock(g_sync_mu);
    ASSERT_EQ(g_syncs.size(), c.syncs);
    if (c.syncs == 0) continue;
    EXPECT_EQ(g_syncs[0].folder, c.target.parent_path());
    EXPECT_EQ(g_syncs[0].target_then, "new") << "the folder was flushed before the rename";
  }
}

// Temporaries of a write whose process ended go; a running process's stay,
// and so does anything that only looks like one.
TEST(AtomicFile, StaleTemporariesOfEndedProcessesAreRemoved) {
  testkit::TempDir dir;
  pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  const std::string dead = std::to_string(ended);
  const std::string self = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());

  const std::set<std::string> stale = {"head.tmp" + dead, "refs.tmp" + dead, "app.tmp" + dead};
  const std::set<std::string> kept = {
      "head",
      "head.tmp" + self,            // this process: a write may be under way
      "refs.tmp" + parent,          // another running process
      "notes.tmp",                  // no process id
      "app.tmp0" + dead,            // a leading zero is never written
      "app.tmp" + dead + "x",       // not only digits
      "tmp" + dead,                 // no extension at all
  };
  for (const auto& name : stale) ASSERT_TRUE(write_file_atomic(dir / name, "partial"));
  for (const auto& name : kept) ASSERT_TRUE(write_file_atomic(dir / name, "keep"));
  fs::create_directories(dir / ("folder.tmp" + dead));

  std::set<std::string> removed;
  for (const auto& p : remove_stale_temp_files(dir.path())) {
    EXPECT_EQ(p.parent_path(), dir.path());
    removed.insert(p.filename().string());
  }
  EXPECT_EQ(removed, stale);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  std::set<std::string> expected = kept;
  expected.insert("folder.tmp" + dead);
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(remove_stale_temp_files(dir / "missing").empty());
}

TEST(AtomicFile, ReadFileParsedNamesTheFile) {
  testkit::TempDir dir;
  auto parse = [](std::string_view text) -> Result<int> {
    if (text == "7") return 7;
    return fail("EOF while parsing a value at line 1 column 0");
  };
  auto missing = read_file_parsed(dir / "none.json", parse);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);

  ASSERT_TRUE(write_file_atomic(dir / "good.json", "7"));
  auto good = read_file_parsed(dir / "good.json", parse);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, std::optional<int>(7));

  ASSERT_TRUE(write_file_atomic(dir / "bad.json", ""));
  auto bad = read_file_parsed(dir / "bad.json", parse);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().joined(),
            "cannot read " + (dir / "bad.json").string() + ": EOF while parsing a value at line 1 column 0");

  fs::create_directories(dir / "folder.json");
  auto folder = read_file_parsed(dir / "folder.json", parse);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "cannot read " + (dir / "folder.json").string());
}

// A kept buffer is read over whatever it held; a file whose size the system
// does not tell (/proc) is read to its end however long it runs.
TEST(AtomicFile, ReadIntoAKeptBuffer) {
  testkit::TempDir dir;
  const std::string big(70'000, 'b');
  ASSERT_TRUE(write_file_atomic(dir.path() / "big", big));
  ASSERT_TRUE(write_file_atomic(dir.path() / "small", "s"));
  ASSERT_TRUE(write_file_atomic(dir.path() / "empty", ""));
  std::string buffer = "left over from before";
  for (const char* name : {"big", "small", "empty", "big"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(read_file_into(dir.path() / name, buffer));
    EXPECT_EQ(buffer, *read_file(dir.path() / name));
  }
  EXPECT_EQ(buffer, big);

  std::string maps;
  ASSERT_TRUE(read_file_into("/proc/self/maps", maps));
  EXPECT_GT(maps.size(), 4096u) << "this process maps more than a page's worth of lines";
  EXPECT_EQ(maps.back(), '\n');

  auto missing = read_file_into(dir.path() / "missing", buffer);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::not_found));
  EXPECT_TRUE(buffer.empty());
}
