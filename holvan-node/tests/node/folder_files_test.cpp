// The small files of a project folder in their exact forms, the readers'
// leniency, the head written only after a flush, and list files that are
// moved aside instead of being overwritten when they cannot be read.
#include "node/folder_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include "apps/app_ops.hpp"
#include "node/sync_sets.hpp"
#include "memory_store.hpp"
#include "node_fixture.hpp"

using namespace holvan;
using namespace holvan::nodetest;
namespace fs = std::filesystem;

namespace {

// A store whose flush can be made to fail.
class FlakyStore final : public ObjectStore {
 public:
  Result<ObjectId> put(BytesView b) const override { return inner.put(b); }
  Result<Bytes> get(const ObjectId& id) const override { return inner.get(id); }
  bool has(const ObjectId& id) const override { return inner.has(id); }
  // Counts the call before deciding its outcome, so a flush that fails is counted too. The failure
  // returns before inner is reached, so objects put earlier stay pending there, as they would
  // after a real failed flush.
  Result<> flush() const override {
    ++flushes;
    if (fail_flush) return fail("disk full", ErrorKind::database);
    return inner.flush();
  }
  testkit::MemoryStore inner;
  bool fail_flush = false;
  // Mutable because flush() is const in the store interface and still has to count.
  mutable int flushes = 0;
};

// Members are destroyed in reverse order, so the fixture lets go of the project before the
// temporary folder under it is removed. The project owns the store; the raw pointer here only
// borrows it and is valid as long as the project lives.
struct FolderFixture {
  testkit::TempDir dir;
  FlakyStore* store;
  std::shared_ptr<Project> project;
  FolderFixture() {
    auto s = std::make_unique<FlakyStore>();
    // The pointer has to be taken before s is moved into the project, because s is null after the
    // move.
    store = s.get();
    ProjectInfo info;
    info.id = hash_bytes(std::string_view("project"));
    project = std::make_shared<Project>(dir.path(), info, std::move(s), Binding{});
  }
  fs::path file(const char* name) const { return dir.path() / name; }
  // A failed ASSERT returns from this helper only. The test that called it is marked as failed but
  // runs on.
  void put(const char* name, std::string_view bytes) const { ASSERT_TRUE(write_file_atomic(file(name), bytes)); }
  // A file that cannot be read gives a marker text instead of an error, so a comparison with the
  // expected bytes fails with a readable message.
  std::string text(const char* name) const {
    auto r = read_file(file(name));
    return r ? *r : "<missing>";
  }
};

// A valid version id in its written form, 64 lowercase hex digits. The tests below build their
// damaged ids by cutting or extending it.
const std::string kId = hash_bytes(std::string_view("v")).hex();

}  // namespace

TEST(HeadFile, ReadsTheIdWithWhiteSpaceAroundIt) {
  struct Case {
    const char* what;
    std::string bytes;
    bool reads;
  } cases[] = {
      {"exact", kId, true},
      {"line end", kId + "\n", true},
      {"spaces", "  " + kId + " \r\n", true},
      {"unicode white space", "\u00a0" + kId + "\u3000", true},
      {"upper case", std::string("ABCDEF") + kId.substr(6), true},
      {"63 digits", kId.substr(1), false},
      {"65 digits", kId + "0", false},
      {"not hex", "g" + kId.substr(1), false},
      {"not utf-8", kId + "\xff", false},
      {"empty", "", false},
      {"space inside", kId.substr(0, 10) + " " + kId.substr(10), false},
  };
  // Each case gets a fresh folder, so a head left by an earlier case cannot be what is read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FolderFixture f;
    f.put("head", c.bytes);
    auto head = read_head(*f.project);
    EXPECT_EQ(head.has_value(), c.reads);
    if (head && c.reads) {
      // The first six digits are left out because the upper case row replaces them with ABCDEF,
      // which do not belong to kId. The other 58 must come through unchanged in each row that
      // reads.
      EXPECT_EQ(head->hex().substr(6), kId.substr(6));
    }
  }
  FolderFixture f;
  // A missing file and a malformed one give the same answer, no id, and neither is reported as an
  // error.
  EXPECT_EQ(read_head(*f.project), std::nullopt) << "missing";
}

TEST(HeadFile, WrittenOnlyAfterTheStoreIsFlushed) {
  FolderFixture f;
  // Without an id the call succeeds and does nothing. The flush counter proves that the store was
  // not touched, and the missing file that no empty head was left behind.
  ASSERT_TRUE(write_head(*f.project, std::nullopt));
  EXPECT_EQ(f.store->flushes, 0) << "no id: no flush and no write";
  EXPECT_FALSE(fs::exists(f.file("head")));

  ObjectId v = *parse_object_id(kId);
  // Something has to be pending, or the pending count of zero below would hold even if write_head
  // did not flush at all.
  f.store->put("pending object");
  ASSERT_TRUE(write_head(*f.project, v));
  EXPECT_EQ(f.text("head"), kId) << "64 digits, no line end";
  EXPECT_EQ(f.store->inner.pending_count(), 0u);

  f.store->fail_flush = true;
  // The new id differs from the one in the file, so finding kId there afterwards shows that the
  // flush comes before the write. In the other order head would name a version whose objects may
  // not be stored yet.
  auto failed = write_head(*f.project, hash_bytes(std::string_view("w")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk full");
  EXPECT_EQ(f.text("head"), kId) << "a failed flush leaves head as it was";
}

// The end of a bring-in: the head names the version in its exact form. When
// the database's note names it (committed before the app changed), no
// commit is made for it: the note stays, and the next head commit ends it.
// Otherwise the head is committed, which ends any note.
TEST(HeadFile, TheEndOfABringInMovesTheHeadAndCommitsOnlyWhatTheNoteLacks) {
  // Two versions are in play: id is where the bring-in ends, other is where the folder's head
  // stands before it.
  const ObjectId id = parse_object_id(kId).value();
  const ObjectId other = hash_bytes(std::string_view("w"));
  struct Case {
    const char* what;
    std::optional<ObjectId> note;  // none: no note
    bool head_given;
    std::optional<ObjectId> note_after;
    // This copy lives in the store's state, apart from the head file, and the two may differ. In
    // the first row the file moves to id while the saved copy stays at other, because the note
    // already accounts for the move and nothing is committed.
    std::optional<std::string> saved_head;  // the head's saved copy afterwards
  } cases[] = {
      {"the note names the head", id, true, id, other.hex()},
      {"the note names another version", other, true, std::nullopt, kId},
      {"no note", std::nullopt, true, std::nullopt, kId},
      {"no head given", id, false, id, other.hex()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FolderFixture f;
    f.put("head", other.hex());
    if (c.note) {
      // The note is written with other as the head to save, which is why the rows that keep their
      // note expect other as the saved copy afterwards.
      ASSERT_TRUE(write_bring_in_note(*f.project, *c.note, other));
    }
    f.store->put("pending object");
    const std::optional<ObjectId> head = c.head_given ? std::optional<ObjectId>(id) : std::nullopt;
    ASSERT_TRUE(write_head_ending_bring_in(*f.project, head));
    EXPECT_EQ(f.text("head"), c.head_given ? kId : other.hex());
    EXPECT_EQ(read_bring_in_note(*f.project).value_or(std::nullopt), c.note_after);
    // Two layers are checked: first that reading the state worked, then the optional inside it,
    // which is empty when no head was saved.
    auto saved = f.store->read_state("head");
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, c.saved_head);
    // Only a call with a head has to flush. Without one the pending object may stay where it is,
    // so nothing is claimed about it.
    if (c.head_given) {
      EXPECT_EQ(f.store->inner.pending_count(), 0u);
    }
  }
  // A failed flush moves nothing: the note stays for the next recording step.
  FolderFixture f;
  f.put("head", other.hex());
  ASSERT_TRUE(write_bring_in_note(*f.project, id, other));
  f.store->put("pending object");
  f.store->fail_flush = true;
  // The note names id, so this is the path that makes no commit. The flush is still required
  // before the head file moves, and its failure must leave both file and note as they were.
  EXPECT_FALSE(write_head_ending_bring_in(*f.project, id));
  EXPECT_EQ(f.text("head"), other.hex());
  EXPECT_EQ(read_bring_in_note(*f.project).value_or(std::nullopt), id);
}

TEST(AppItemsFile, GoldenFormAndErrors) {
  FolderFixture f;
  // Unlike the peers and names lists, which read as empty when absent, the items file must exist.
  // Treating a missing one as empty would look like a project whose items were all deleted.
  EXPECT_FALSE(read_app_items(*f.project)) << "a missing app.json is an error";

  ASSERT_TRUE(write_app_items(*f.project, {}));
  EXPECT_EQ(f.text("app.json"), "{}");

  AppItems items;
  // The state's keys are given as z, b, m and come out as b, m, z, while the item's own fields
  // keep the fixed order kind, lane, schema, state, assets.
  items["a"] = Item{"toy.note", "main", 1, Json(JsonObject{{"z", 1}, {"b", Json::array()}, {"m", JsonObject{}}}),
                    {AssetRef{"ab", 3, "original"}}};
  // The key B sorts before a because keys are ordered by byte value. The schema is the largest
  // that fits in 32 bits; one more is refused in the table below.
  items["B"] = Item{"toy.note", "notes", 4294967295u, Json("x"), {}};
  ASSERT_TRUE(write_app_items(*f.project, items));
  const char* golden =
      "{\n"
      "  \"B\": {\n"
      "    \"kind\": \"toy.note\",\n"
      "    \"lane\": \"notes\",\n"
      "    \"schema\": 4294967295,\n"
      "    \"state\": \"x\",\n"
      "    \"assets\": []\n"
      "  },\n"
      "  \"a\": {\n"
      "    \"kind\": \"toy.note\",\n"
      "    \"lane\": \"main\",\n"
      "    \"schema\": 1,\n"
      "    \"state\": {\n"
      "      \"b\": [],\n"
      "      \"m\": {},\n"
      "      \"z\": 1\n"
      "    },\n"
      "    \"assets\": [\n"
      "      {\n"
      "        \"hash\": \"ab\",\n"
      "        \"size\": 3,\n"
      "        \"role\": \"original\"\n"
      "      }\n"
      "    ]\n"
      "  }\n"
      "}";
  EXPECT_EQ(f.text("app.json"), golden);
  EXPECT_EQ(*read_app_items(*f.project), items);

  // An item may be an object or a list in field order. The assets may be left out of both forms,
  // but the state may not: a list of three stops before it and is refused.
  struct Case {
    std::string bytes;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"k":{"kind":"t","lane":"l","schema":1,"state":null}})", nullptr},  // assets default to empty
      {R"({"k":["t","l",1,null]})", nullptr},
      {R"({"k":["t","l",1]})", "invalid length 3, expected struct Item with 5 elements"},
      {R"({"k":{"kind":"t","lane":"l","schema":-1,"state":null}})", "invalid value: integer `-1`, expected u32"},
      {R"({"k":{"kind":"t","lane":"l","schema":4294967296,"state":null}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"k":{"kind":"t","lane":"l","schema":1.5,"state":null}})", "invalid type: floating point `1.5`, expected u32"},
      {"{} {}", "trailing characters"},
      {"[]", "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    f.put("app.json", c.bytes);
    auto r = read_app_items(*f.project);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->at("k").assets.empty());
      continue;
    }
    ASSERT_FALSE(r);
    // The file is named; the reader's own text is its cause.
    EXPECT_EQ(r.error().message(), "cannot read " + (f.project->folder / "app.json").string());
    ASSERT_GE(r.error().chain().size(), 2u);
    // Only the beginning is compared, so the reader may add more after the expected text, such as
    // the place in the file.
    EXPECT_EQ(r.error().chain()[1].message.substr(0, std::string_view(c.error).size()), c.error);
  }
  f.put("app.json", R"({"k":["t","l",1,"first"],"k":["t","l",1,"second"]})");
  EXPECT_EQ(read_app_items(*f.project)->at("k").state, Json("second")) << "a repeated key keeps the later item";
}

// A file written over the last one copies the unchanged items' values: it
// must come out byte for byte as a whole write, whichever keys were set,
// added or removed, and wherever they stand.
TEST(AppItemsFile, WritingOverTheLastFileGivesTheWholeForm) {
  auto note = [](int n) { return Item{"toy.note", "main", 1, Json(JsonObject{{"n", Json(n)}}), {}}; };
  // The keys leave gaps on purpose: a, c, e and g can be added before, between and after the
  // existing b, d and f.
  const AppItems first{{"b", note(1)}, {"d", note(2)}, {"f", note(3)}};
  struct Case {
    const char* what;
    // A number sets or adds the key with that value; an empty optional removes it. A removal may
    // name a key that is not there.
    std::vector<std::pair<std::string, std::optional<int>>> changes;  // none: removed
  } cases[] = {
      {"nothing", {}},
      {"one set", {{"d", 9}}},
      {"added first, between and last", {{"a", 4}, {"c", 5}, {"g", 6}}},
      {"removed first, middle and last", {{"b", {}}, {"d", {}}, {"f", {}}}},
      {"removed then added again", {{"d", {}}, {"e", 7}}},
      {"a key that was never there, removed", {{"c", {}}}},
  };
  // With the old file's keys, runs of unchanged entries are copied whole;
  // without, entry by entry.
  for (const bool with_keys : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (with_keys ? ", keys known" : ""));
    ToyFile before;
    before.items = first;
    // With no earlier file to copy from, this is a whole write. It fills the bytes and the place
    // of each entry in them, which the second write needs to copy unchanged entries.
    write_items_file(first, nullptr, {}, before.spans, before.bytes);
    before.laid_out = true;
    if (with_keys)
      for (const auto& [key, item] : first) before.keys.push_back(key);
    AppItems items = first;
    std::map<std::string, bool> changed;
    for (const auto& [key, value] : c.changes) {
      // Records whether the key was in the old file, so it has to run before the item is changed.
      // For the row that removes d and adds e, the map becomes d true and e false; removing the
      // absent c gives false.
      changed.try_emplace(key, items.contains(key));
      if (value)
        items.insert_or_assign(key, note(*value));
      else
        items.erase(key);
    }
    std::vector<std::pair<size_t, size_t>> spans;
    // The buffer starts with other text to show that the writer replaces what it is given and does
    // not append to it.
    Bytes bytes = "left over";
    // The return value tells whether the old file's keys were there to use. The bytes must be the
    // same either way, which the next check settles against a plain whole write.
    EXPECT_EQ(write_items_file(items, &before, changed, spans, bytes), with_keys);
    EXPECT_EQ(bytes, write_items_file(items));
    ASSERT_EQ(spans.size(), items.size());
    size_t i = 0;
    for (const auto& [key, item] : items) {
      // The spans stand in the items' order, one for each. A span covers the key and its value but
      // not the comma after it, so putting braces around it must give a valid object with that
      // single entry. Wrong spans would damage the next write over this file, since it copies by
      // them.
      auto [at, size] = spans[i++];
      const Json entry = *parse_json("{" + bytes.substr(at, size) + "}");
      EXPECT_EQ(entry, Json(JsonObject{{key, *parse_json(to_json(item))}}));
    }
  }
}

// The project's app.json is parsed again whenever its bytes are not the ones
// last read or written here, and a failed write leaves nothing assumed.
TEST(AppItemsFile, TakenItemsFollowTheFileOnDisk) {
  FolderFixture f;
  auto note = [](std::string text) { return Item{"toy.note", "main", 1, Json(std::move(text)), {}}; };
  // Written past put_app_items and in the list form, so the first take has to parse a file that
  // this process did not lay out.
  f.put("app.json", R"({"k":["toy.note","main",1,"disk"]})");
  AppItems items = *take_app_items(*f.project);
  EXPECT_EQ(items.at("k").state, Json("disk"));
  items["k"] = note("mine");
  // The map names the changed keys, with true for a key that the file already held and false for a
  // new one. Items changed without being named here are not promised to reach the file.
  ASSERT_TRUE(put_app_items(*f.project, items, {{"k", true}}));
  EXPECT_EQ(*read_app_items(*f.project), items);

  const std::string by_hand = R"({"k":["toy.note","main",1,"by hand"]})";
  f.put("app.json", by_hand);
  EXPECT_EQ(take_app_items(*f.project)->at("k").state, Json("by hand")) << "a hand edit is read";
  struct stat before_read {};
  ASSERT_EQ(::stat(f.file("app.json").c_str(), &before_read), 0);
  // The change map is empty, so the call must leave the hand-written list form alone even though
  // it is not the layout the writer uses.
  ASSERT_TRUE(put_app_items(*f.project, {{"k", note("by hand")}}, {}));
  EXPECT_EQ(f.text("app.json"), by_hand) << "nothing changed, nothing written";
  struct stat after_read {};
  ASSERT_EQ(::stat(f.file("app.json").c_str(), &after_read), 0);
  // Equal bytes alone would not prove that nothing was written. A new file put in the old one's
  // place would show as another inode.
  EXPECT_EQ(after_read.st_ino, before_read.st_ino) << "the file was replaced";
  EXPECT_EQ(take_app_items(*f.project)->at("k").state, Json("by hand"));
  // The item is equal to the one on disk, but naming it as changed forces a write. The old bytes
  // are in another layout, so the whole file comes out in the indented form.
  ASSERT_TRUE(put_app_items(*f.project, {{"k", note("by hand")}}, {{"k", true}}));
  EXPECT_EQ(f.text("app.json"), write_items_file({{"k", note("by hand")}})) << "another layout is rewritten indented";
  const std::string indented = f.text("app.json");
  ASSERT_TRUE(put_app_items(*f.project, *take_app_items(*f.project), {}));
  EXPECT_EQ(f.text("app.json"), indented);

  // Same size, other bytes.
  std::string changed_by_hand = indented;
  // Both texts are seven characters long, so the file's size gives no hint that it was edited.
  changed_by_hand.replace(changed_by_hand.find("by hand"), 7, "by hane");
  f.put("app.json", changed_by_hand);
  AppItems taken = *take_app_items(*f.project);
  EXPECT_EQ(taken.at("k").state, Json("by hane"));
  taken["j"] = note("added");
  ASSERT_TRUE(put_app_items(*f.project, taken, {{"j", false}}));
  // The result must hold the hand edit in k as well as the added j, so the entry copied for k has
  // to come from the bytes on disk now and not from those written earlier.
  EXPECT_EQ(f.text("app.json"), write_items_file(taken));

  // The file this daemon wrote, changed in place by another program (same
  // inode, same size; its time set back, as a copy tool may): read again.
  {
    std::string in_place = f.text("app.json");
    in_place.replace(in_place.find("added"), 5, "addee");
    // Opened without truncating and written at offset 0, which keeps the inode. The helper used
    // elsewhere in this test would not do for this case.
    const int fd = ::open(f.file("app.json").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, in_place.data(), in_place.size(), 0), ssize_t(in_place.size()));
    ::close(fd);
    // The access time is left alone and the modification time is set far into the past. A check
    // that only looks for a newer time would miss this edit.
    const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.file("app.json").c_str(), times, 0), 0);
    AppItems read_again = *take_app_items(*f.project);
    EXPECT_EQ(read_again.at("j").state, Json("addee")) << "an edit in place is read";
    ASSERT_TRUE(put_app_items(*f.project, read_again, {}));
    EXPECT_EQ(take_app_items(*f.project)->at("j").state, Json("addee"));
    // Puts the earlier value of j back, so that the file equals taken again. The last check of
    // this test relies on that.
    ASSERT_TRUE(put_app_items(*f.project, taken, {{"j", true}}));
    EXPECT_EQ(f.text("app.json"), write_items_file(taken));
  }

  // A write that fails (a folder stands in the file's place) leaves the
  // items to be read again, though the file is back as it was.
  const std::string on_disk = f.text("app.json");
  AppItems lost = *take_app_items(*f.project);
  lost["k"] = note("lost");
  fs::remove(f.file("app.json"));
  // The folder is given a child so that it is not empty, and a file cannot be renamed over it.
  fs::create_directories(f.file("app.json") / "in the way");
  EXPECT_FALSE(put_app_items(*f.project, lost, {{"k", true}}));
  fs::remove_all(f.file("app.json"));
  f.put("app.json", on_disk);
  // The bytes are the ones from before the failure, yet the items have to be parsed again:
  // anything remembered from the failed call would return the state lost, which was not written.
  EXPECT_EQ(*take_app_items(*f.project), taken);
}

TEST(PeersFile, SetFormAndAdding) {
  FolderFixture f;
  EXPECT_TRUE(read_peers(*f.project).empty());
  // The result is true when the device was added and false when it was already listed. Comparing
  // with the value also fails the test on an error.
  ASSERT_EQ(add_peer(*f.project, "d2"), true);
  EXPECT_EQ(f.text("peers.json"), R"(["d2"])");

  // Neither sorted nor free of repeats, so a rewrite can be recognised. It is put in order only
  // when a new peer is added, not when it is read or when d1 is offered again.
  f.put("peers.json", R"(["d3","d1","d3"])");
  EXPECT_EQ(read_peers(*f.project), (std::set<std::string>{"d1", "d3"}));
  auto mtime = fs::last_write_time(f.file("peers.json"));
  ASSERT_EQ(add_peer(*f.project, "d1"), false);
  EXPECT_EQ(f.text("peers.json"), R"(["d3","d1","d3"])") << "already listed: nothing written";
  EXPECT_EQ(fs::last_write_time(f.file("peers.json")), mtime);
  ASSERT_EQ(add_peer(*f.project, "d2"), true);
  EXPECT_EQ(f.text("peers.json"), R"(["d1","d2","d3"])");

  EXPECT_EQ(write_peers_file({}), "[]");
}

TEST(NamesFile, EntriesWrittenOnlyWhenTheyChange) {
  FolderFixture f;
  EXPECT_TRUE(read_peer_names(*f.project).empty());
  // Only the account, the name and the later of the two times reach the file, under the device id.
  // The label PC and the time 10 are not stored.
  DeviceClaim claim{1, "ann", "Ann \"A\"", "dev1", "PC", 10, 20};
  write_peer_name(*f.project, claim);
  EXPECT_EQ(f.text("names.json"), R"({"dev1":{"account":"ann","expires_ms":20,"name":"Ann \"A\""}})");
  auto mtime = fs::last_write_time(f.file("names.json"));
  write_peer_name(*f.project, claim);
  EXPECT_EQ(fs::last_write_time(f.file("names.json")), mtime) << "the same entry is not written again";

  claim.expires_ms = 30;
  write_peer_name(*f.project, claim);
  EXPECT_EQ(f.text("names.json"), R"({"dev1":{"account":"ann","expires_ms":30,"name":"Ann \"A\""}})");

  // The extra field x makes the stored entry differ from the one the claim gives, so the write
  // below replaces that entry whole and x is gone. The entry for a belongs to another device and
  // is kept, whatever its value.
  f.put("names.json", R"({"dev1":{"account":"ann","expires_ms":30,"name":"Ann \"A\"","x":1},"a":7})");
  EXPECT_EQ(read_peer_names(*f.project).at("a"), Json(7)) << "values are taken as they stand";
  write_peer_name(*f.project, claim);
  EXPECT_EQ(f.text("names.json"), R"({"a":7,"dev1":{"account":"ann","expires_ms":30,"name":"Ann \"A\""}})");
  EXPECT_EQ(write_names_file({}), "{}");
}

TEST(KeptFile, ListForm) {
  // Order and repeats are kept, unlike in the peers file. One element of the wrong type, or text
  // after the list, refuses the whole list and not just that part.
  EXPECT_EQ(parse_kept_list(R"(["a","b","a"])"), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(parse_kept_list(R"({"a":1})"), std::nullopt);
  EXPECT_EQ(parse_kept_list(R"(["a",1])"), std::nullopt);
  EXPECT_EQ(parse_kept_list("[] x"), std::nullopt);

  FolderFixture f;
  ObjectId v = *parse_object_id(kId);
  ASSERT_TRUE(append_kept_version(*f.project, v));
  ASSERT_TRUE(append_kept_version(*f.project, v));
  EXPECT_EQ(f.text("kept.json"), "[\"" + kId + "\",\"" + kId + "\"]");
}

TEST(ListFiles, UnreadableFilesAreMovedAsideNotOverwritten) {
  struct Case {
    const char* file;
    std::function<void(Project&)> change;
    std::string after;
    // It also selects the log wording to expect, since the two ways of finding a damaged file
    // report it differently.
    bool read_at_open = false;  // kept aside when a project is opened, before any save
  } cases[] = {
      {"peers.json", [](Project& p) { ASSERT_EQ(add_peer(p, "d1"), true); }, R"(["d1"])"},
      {"names.json", [](Project& p) { write_peer_name(p, DeviceClaim{1, "a", "A", "d1", "L", 1, 2}); },
       R"({"d1":{"account":"a","expires_ms":2,"name":"A"}})"},
      {"kept.json", [](Project& p) { ASSERT_TRUE(append_kept_version(p, *parse_object_id(kId))); },
       "[\"" + kId + "\"]"},
      // The id lists are read as empty when damaged; the next save writes what it holds.
      {"refs.json",
       [](Project& p) {
         // The read has to come first: it is the step that finds the damage and moves the file
         // aside. The plain write after it would otherwise replace the damaged bytes.
         read_sync_sets(p.folder, p.sync);
         ASSERT_TRUE(write_json_file(p.folder / "refs.json", {*parse_object_id(kId)}));
       },
       "[\"" + kId + "\"]", true},
      {"members.json",
       [](Project& p) {
         read_sync_sets(p.folder, p.sync);
         ASSERT_TRUE(write_json_file(p.folder / "members.json", {*parse_object_id(kId)}));
       },
       "[\"" + kId + "\"]", true},
      {"binding.json",
       [](Project& p) {
         // A damaged binding reads as the default one, and saving that gives the toy form expected
         // below.
         EXPECT_EQ(read_folder_binding(p.folder), Binding{});
         ASSERT_TRUE(set_binding(p, Binding{}));
       },
       R"({"kind":"toy"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    FolderFixture f;
    // A list cut off inside a string, as a half-finished write might leave it. It cannot be parsed
    // as JSON, whichever file it stands in.
    f.put(c.file, "[\"half a");
    testing::internal::CaptureStderr();
    c.change(*f.project);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.text(c.file), c.after);
    std::string broken = std::string(c.file) + ".broken";
    EXPECT_EQ(f.text(broken.c_str()), "[\"half a") << "the unreadable list is kept aside";
    if (!c.read_at_open) {
      EXPECT_NE(log.find("[holvand] " + f.file(c.file).string() + " could not be read ("), std::string::npos) << log;
      continue;
    }
    EXPECT_NE(log.find("[holvand] cannot read " + f.file(c.file).string() + ": "), std::string::npos) << log;
    EXPECT_NE(log.find("; kept as " + f.file(broken.c_str()).string()), std::string::npos) << log;
  }
}

TEST(TeammatesSnapshot, CopiesTheConnectedTeammates) {
  FolderFixture f;
  EXPECT_TRUE(teammates_snapshot(*f.project).empty());
  f.project->connected_teammates.with([](auto& m) { m["d1"] = "Ann"; });
  auto snap = teammates_snapshot(*f.project);
  // Clearing the live map after the snapshot shows that the snapshot is a copy, so a caller can
  // use it without holding access to the map.
  f.project->connected_teammates.with([](auto& m) { m.clear(); });
  EXPECT_EQ(snap, (std::map<std::string, std::string>{{"d1", "Ann"}}));
}

TEST(PeersFile, OverlappingAddsLoseNothing) {
  FolderFixture f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread adds its own ten names, from d0 to d39 over all four. An add reads the list
      // and writes it back, so two that overlapped without a lock could drop a name and leave
      // fewer than 40.
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(add_peer(*f.project, "d" + std::to_string(t * 10 + i)));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_peers(*f.project).size(), 40u);
}
