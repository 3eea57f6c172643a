// What every media operation shares: where a received file goes,
// the Prevex header, the "accept" of a request, the previews index and its
// file, media.json written over a damaged one, and the originals kept per head.
#include "media/media_files.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "apps/create_project.hpp"
#include "atomic_file.hpp"
#include "log_lines.hpp"
#include "node/media_service.hpp"
#include "node/head_originals.hpp"
#include "node_fixture.hpp"
#include "temp_dir.hpp"

using namespace holvan;
using namespace holvan::nodetest;
namespace fs = std::filesystem;

namespace {

// Stands for the hash of any received blob. Its prefixes are the two short forms the naming tests
// expect: 8 characters in front of a name that is already taken, 12 in place of a name that is
// missing.
const std::string kHash = hash_bytes(std::string_view("received blob")).hex();
const std::string h8 = kHash.substr(0, 8);
const std::string h12 = kHash.substr(0, 12);

// Walks the text one character at a time: the lead byte's high bits give the length, then each
// following byte must have the form 10xxxxxx. For é, 0xC3 >> 5 is 6, so two bytes are taken, and
// 0xA9 & 0xC0 is 0x80. A bare continuation byte or 0xFF matches no length and yields 0.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A length of 0 has to stop here, or the walk would stay at the same byte for good. The second
    // half catches a character cut off by the end of the text before the loop below reads past it.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Takes a path, so that the next call of media_file_path in the same folder has to move on to
// another form of the name. The assertion leaves only this helper; the calling test runs on.
void touch(const fs::path& path) { ASSERT_TRUE(write_file_atomic(path, "x")); }

// --- Where a received file goes.

TEST(MediaFilePath, NamesAReceivedFileInItsFolder) {
  testkit::TempDir dir;
  const fs::path folder = dir.path();
  const std::string long_stem(300, 'a');
  // One single-byte letter, then 150 two-byte ones, 301 bytes in all. The leading x puts every é
  // at an odd offset: with ".jpg" kept, 196 of the 200 bytes are left for the stem, and byte 196
  // would be half an é. The cut therefore falls back to 195 bytes, x and 97 whole characters.
  const std::string accents = "x" + [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "\xC3\xA9";  // é
    return s;
  }();
  struct Case {
    const char* what;
    std::string offered;
    std::optional<std::string> extension;
    std::string name;
  } cases[] = {
      {"the offered stem with the extension", "IMG_0001.CR3", "jpg", "IMG_0001.jpg"},
      {"without an extension, the name as offered", "IMG_0001.CR3", std::nullopt, "IMG_0001.CR3"},
      {"an empty name: the hash's first 12 characters", "", "jpg", h12 + ".jpg"},
      {"an empty name without an extension", "", std::nullopt, h12},
      {"only the last component counts", "x/y/z.tif", std::nullopt, "z.tif"},
      {"only the last component, with an extension", "x/y/z.tif", "jpg", "z.jpg"},
      {"a backslash separates too", "C:\\Users\\ann\\IMG_7.CR3", std::nullopt, "IMG_7.CR3"},
      {"a climb out of the folder", "../../etc/passwd", std::nullopt, "passwd"},
      {"a name ending in a separator", "photos/", "jpg", h12 + ".jpg"},
      {"controls", std::string("a\x01" "b\nc\x7f" "d.jpg"), std::nullopt, "a_b_c_d.jpg"},
      {"characters other systems refuse", "a<b>c:d\"e|f?g*h.jpg", std::nullopt, "a_b_c_d_e_f_g_h.jpg"},
      {"trailing dots and spaces", "photo.jpg. . ", std::nullopt, "photo.jpg"},
      {"a device name", "CON", std::nullopt, "_CON"},
      {"a device name with an extension", "com1.txt", std::nullopt, "_com1.txt"},
      {"a device name given an extension", "lpt9.CR3", "jpg", "_lpt9.jpg"},
      {"a device name in any case", "Aux", "jpg", "_Aux.jpg"},
      {"no device name: COM0", "COM0.txt", std::nullopt, "COM0.txt"},
      {"no device name: CONSOLE", "CONSOLE", std::nullopt, "CONSOLE"},
      {"a dot: no name", ".", "jpg", h12 + ".jpg"},
      {"two dots: no name", "..", std::nullopt, h12},
      {"a leading dot only is a stem", ".hidden", "jpg", ".hidden.jpg"},
      {"a long name keeps its extension", long_stem + ".jpg", std::nullopt, std::string(196, 'a') + ".jpg"},
      {"a long name given an extension", long_stem + ".CR3", "jpg", std::string(196, 'a') + ".jpg"},
      {"a long name is cut between characters", accents + ".jpg", std::nullopt, accents.substr(0, 195) + ".jpg"},
      {"invalid UTF-8 is replaced", "\xff\xfe.jpg", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD.jpg"},
  };
  // No case creates its file, so the folder stays empty and each case sees the first form of its
  // name. That is why several cases can expect the same name, such as the 12 hash characters with
  // ".jpg".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A view into the case's own string, which outlives the call; the empty optional means that
    // the offered name keeps its own extension.
    std::optional<std::string_view> ext;
    if (c.extension) ext = *c.extension;
    const fs::path got = media_file_path(folder, c.offered, ext, kHash);
    EXPECT_EQ(got.parent_path(), folder);
    EXPECT_EQ(got.filename().string(), c.name);
    // The limit of 200 counts bytes, not characters, and includes the extension.
    EXPECT_LE(got.filename().string().size(), 200u);
    EXPECT_TRUE(valid_utf8(got.filename().string()));
  }
}

// A name cut to the limit must not end the way the cleaning forbids.
TEST(MediaFilePath, ANameCutToTheLimitEndsInNoDotOrSpace) {
  // Cleaning the end of a name before cutting it is not enough, because the cut can expose a new
  // end. 199 letters and a space cut to 200 bytes end in that space, and "CON" followed by 250
  // spaces comes down to "CON" once the spaces are trimmed, so the device name check has to hold
  // for the shortened name too.
  testkit::TempDir dir;
  struct Case {
    const char* what;
    std::string offered;
  } cases[] = {
      {"a space at the cut", std::string(199, 'a') + " " + std::string(100, 'b')},
      {"spaces before the cut", std::string(150, 'a') + std::string(100, ' ') + "b"},
      {"a device name before the cut", "CON" + std::string(250, ' ') + "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Three rounds, each taking the path it was given: the plain name and then the two forms with
    // a hash in front. A prefix of 9 or 65 bytes shifts where the cut falls in the offered name,
    // so each form needs its own check of the end.
    for (int taken = 0; taken < 3; ++taken) {
      const fs::path got = media_file_path(dir.path(), c.offered, std::nullopt, kHash);
      const std::string name = got.filename().string();
      ASSERT_FALSE(name.empty());
      EXPECT_EQ(got.parent_path(), dir.path());
      EXPECT_NE(name.back(), ' ') << name;
      EXPECT_NE(name.back(), '.') << name;
      EXPECT_NE(name, "CON");
      EXPECT_LE(name.size(), 200u);
      touch(got);
    }
  }
}

// Pins the order in which names are tried: the plain name, the short hash in front, the whole hash
// in front, then numbers counting up from 2. The hash forms come first, so a number appears only
// once all three unnumbered names are taken.
TEST(MediaFilePath, NeverGivesAPathThatExists) {
  testkit::TempDir dir;
  const fs::path folder = dir.path();
  const std::vector<std::string> expected = {
      "IMG_0001.jpg", h8 + "-IMG_0001.jpg", kHash + "-IMG_0001.jpg", "IMG_0001 (2).jpg", "IMG_0001 (3).jpg",
      "IMG_0001 (4).jpg"};
  // The order of the list matters: each pass creates the file it was given, and the next expected
  // name is right only with all earlier ones present.
  for (const std::string& name : expected) {
    const fs::path got = media_file_path(folder, "IMG_0001.CR3", "jpg", kHash);
    EXPECT_EQ(got.filename().string(), name);
    touch(got);
  }
  // Whatever is at the path counts: a folder, a dangling link.
  testkit::TempDir other;
  fs::create_directory(other.path() / "a.jpg");
  // A plain existence check follows the link and reports that nothing is there, so the search has
  // to look at the link itself. With the folder holding the first name and the link the second,
  // only the form with the whole hash is left.
  fs::create_symlink(other.path() / "nowhere", other.path() / (h8 + "-a.jpg"));
  EXPECT_EQ(media_file_path(other.path(), "a.jpg", std::nullopt, kHash).filename().string(), kHash + "-a.jpg");
  // The numbered forms of a long name stay within the limit and keep the extension.
  testkit::TempDir full;
  const std::string offered = std::string(300, 'a') + ".jpg";
  // Rounds 0 to 2 get the unnumbered forms and round 3 the first numbered one. The stem gives up
  // the bytes that " (2)" needs, so both the number and ".jpg" survive the cut.
  for (int i = 0; i < 4; ++i) {
    const fs::path got = media_file_path(full.path(), offered, std::nullopt, kHash);
    EXPECT_LE(got.filename().string().size(), 200u);
    EXPECT_TRUE(got.filename().string().ends_with(i == 3 ? " (2).jpg" : ".jpg")) << got;
    touch(got);
  }
}

// An extension that fills the name leaves the numbered forms no room for
// their number: were it cut, every form would be the same name, and once
// that was taken the search would never end.
TEST(MediaFilePath, TheNumberedFormsOfANameFilledByItsExtensionStayApart) {
  // 99 two-byte characters are 198 bytes, so "x." and this extension fill the 200 bytes exactly.
  // Room can then be made only by cutting the extension, and that cut has to fall between
  // characters.
  std::string accents;
  for (int i = 0; i < 99; ++i) accents += "\xC3\xA9";  // é
  struct Case {
    const char* what;
    std::string offered;
    std::optional<std::string> extension;
  } cases[] = {
      {"an extension given, one byte of room", "IMG_0001.CR3", std::string(198, 'e')},
      {"an extension given, two bytes of room", "IMG_0001.CR3", std::string(197, 'e')},
      {"an extension given, no room", "IMG_0001.CR3", std::string(199, 'e')},
      {"the offered name's extension, one byte of room", "x." + std::string(198, 'e'), std::nullopt},
      {"the offered name's extension in two-byte characters", "x." + accents, std::nullopt},
  };
  // " (2)" needs four bytes, more than any case leaves beside its extension: a dot and 198 letters
  // leave one byte, 197 leave two, 199 leave none. The extension has to give way to the number
  // here, unlike in the long names above, where the stem did.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    std::optional<std::string_view> ext;
    if (c.extension) ext = *c.extension;
    std::set<std::string> taken;
    // Twelve rounds go well past the three unnumbered forms, so several numbers are tried against
    // each other. A number lost in the cut would show up as a repeated name or as a path that
    // exists already.
    for (int i = 0; i < 12; ++i) {
      const fs::path got = media_file_path(dir.path(), c.offered, ext, kHash);
      const std::string name = got.filename().string();
      EXPECT_EQ(got.parent_path(), dir.path());
      EXPECT_FALSE(fs::exists(got)) << name;
      EXPECT_LE(name.size(), 200u);
      EXPECT_TRUE(valid_utf8(name)) << name;
      // The insertion reports false for a name already in the set, which catches a repeat even if
      // the file from the earlier round were gone.
      EXPECT_TRUE(taken.insert(name).second) << name;
      touch(got);
    }
  }
}

// --- The Prevex header and the "accept" of a request.

TEST(RvpkFile, OnlyTheWholeHeaderCounts) {
  // The header is six bytes, the line break included. Five matching bytes are too few, and
  // "RVPK1\r\n" fails at the sixth, where a carriage return stands in place of the line break.
  testkit::TempDir dir;
  struct Case {
    const char* what;
    std::optional<std::string> bytes;  // none: no file
    bool rvpk;
  } cases[] = {
      {"five bytes", "RVPK1", false},
      {"the header alone", "RVPK1\n", true},
      {"the header and more", "RVPK1\n\x01\x02package", true},
      {"another version", "RVPK2\npackage", false},
      {"a carriage return", "RVPK1\r\n", false},
      {"a JPEG", "\xFF\xD8\xFF\xE0", false},
      {"empty", "", false},
      {"missing", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has a file of its own, named after the case, so the missing one cannot meet a file
    // left by an earlier case.
    const fs::path path = dir.path() / c.what;
    if (c.bytes) {
      ASSERT_TRUE(write_file_atomic(path, *c.bytes));
    }
    EXPECT_EQ(is_rvpk_file(path), c.rvpk);
  }
  // A path that exists but has no bytes to read as a file gives false, like a missing one, and not
  // an error.
  EXPECT_FALSE(is_rvpk_file(dir.path())) << "a folder";
}

// Only a string element equal to "rvpk", in that case, at the top level of an array counts. A bare
// string, a nested array or null reads as not accepting it, and elements of other types are
// skipped: [1,"rvpk"] still accepts.
TEST(AcceptsRvpk, AnArrayHoldingTheText) {
  struct Case {
    const char* request;
    bool accepts;
  } cases[] = {
      {R"({"accept":["jpg"]})", false},
      {R"({"accept":"rvpk"})", false},
      {R"({})", false},
      {R"({"accept":null})", false},
      {R"({"accept":["RVPK"]})", false},
      {R"({"accept":[["rvpk"]]})", false},
      {R"({"accept":["jpg","rvpk"]})", true},
      {R"({"accept":[1,"rvpk"]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto request = parse_json(c.request);
    ASSERT_TRUE(request) << request.error().long_form();
    EXPECT_EQ(accepts_rvpk(*request), c.accepts);
  }
  // The prefix keeps this key apart from the plain hash, so one original can have an entry under
  // each in the same index.
  EXPECT_EQ(rvpk_key(kHash), "rvpk:" + kHash);
}

// --- The previews index and its file.

Offer offer_of(std::string_view text, std::string name) {
  // Hash and size both come from the text, so two offers with different texts differ in their hash
  // even where the names are alike.
  return Offer{hash_bytes(text).hex(), text.size(), std::move(name)};
}

// Spells out the exact text the index file holds for an offer: hash, size, name, without spaces.
// The name goes in unescaped, so the tests must give it names without quotes, backslashes or
// control characters.
std::string offer_json(const Offer& o) {
  return "{\"hash\":\"" + o.hash + "\",\"size\":" + std::to_string(o.size) + ",\"name\":\"" + o.name + "\"}";
}

// Gives each test an empty home. The file's path is built from the home, so the home has to be
// declared before it. A test that wants existing contents writes them before open(), since the
// index is read when the service starts.
struct PreviewsFile : ::testing::Test {
  Lines logs;
  testkit::TempDir home;
  fs::path file = home.path() / "media" / "previews.json";
  std::shared_ptr<MediaService> open() {
    auto media = start_media(home.path());
    EXPECT_TRUE(media) << media.error().long_form();
    return media ? *media : nullptr;
  }
  // A file that cannot be read comes back as a marker text, which fails a comparison with a
  // readable message.
  std::string on_disk() { return read_file(file).value_or("(unreadable)"); }
};

// The keys are chosen for their order: the two hashes begin with a hex digit, the prefixed key
// with r, and the last with z. The z key is no hash at all and is still kept, so keys are carried
// as plain text.
TEST_F(PreviewsFile, ListsEveryKeyInAscendingOrderWhateverOrderItWasReadIn) {
  const Offer b = offer_of("b", "b.jpg"), r = offer_of("r", "r.CR3"), z = offer_of("z", "z.jpg");
  const Offer a = offer_of("a", "a.jpg");
  const std::string kb = hash_bytes(std::string_view("original b")).hex();
  const std::string kz = "zz-not-a-hash";
  const std::string kr = rvpk_key(kb);
  const std::string ka = hash_bytes(std::string_view("original a")).hex();
  fs::create_directories(file.parent_path());
  // Written by hand: keys out of order, spaces and line breaks.
  ASSERT_TRUE(write_file_atomic(file, "{\n  \"" + kz + "\": " + offer_json(z) + ",\n  \"" + kr + "\": " +
                                          offer_json(r) + ",\n  \"" + kb + "\": " + offer_json(b) + "\n}\n"));
  auto media = open();
  ASSERT_TRUE(media);
  EXPECT_EQ(media->previews.get().size(), 3u);
  // One recording rewrites the whole file: the three entries read at the start come out beside the
  // new one, sorted and without the spaces written by hand.
  ASSERT_TRUE(record_preview(*media, ka, a));
  // The map does the sorting, so the expected text does not depend on which of the two hashes is
  // the smaller.
  std::map<std::string, std::string> sorted = {{ka, offer_json(a)}, {kb, offer_json(b)}, {kr, offer_json(r)},
                                               {kz, offer_json(z)}};
  std::string expected = "{";
  // The length is 1 while only the opening brace is there, so the first key gets no comma and each
  // later one does.
  for (const auto& [k, v] : sorted) expected += (expected.size() > 1 ? ",\"" : "\"") + k + "\":" + v;
  expected += "}";
  EXPECT_EQ(on_disk(), expected);
  // Replacing an entry keeps one per key.
  const Offer again = offer_of("b again", "b2.jpg");
  // The key exists already: the entry is replaced in place, so the file keeps four entries.
  ASSERT_TRUE(record_preview(*media, kb, again));
  sorted[kb] = offer_json(again);
  expected = "{";
  for (const auto& [k, v] : sorted) expected += (expected.size() > 1 ? ",\"" : "\"") + k + "\":" + v;
  expected += "}";
  EXPECT_EQ(on_disk(), expected);
  EXPECT_EQ(media->previews.get().at(kb), again);
}

// Memory is ahead of the disk after a failed write. The caller gets the error, yet the entry can
// still be answered from memory, and the next write that works brings it to the disk.
TEST_F(PreviewsFile, AFailedWriteKeepsTheEntryInMemoryAndTheFileAsItWas) {
  auto media = open();
  ASSERT_TRUE(media);
  const std::string k1 = hash_bytes(std::string_view("original 1")).hex();
  const std::string k2 = hash_bytes(std::string_view("original 2")).hex();
  const std::string k3 = hash_bytes(std::string_view("original 3")).hex();
  const Offer o1 = offer_of("one", "1.jpg"), o2 = offer_of("two", "2.jpg"), o3 = offer_of("three", "3.jpg");
  ASSERT_TRUE(record_preview(*media, k1, o1));
  const std::string before = on_disk();

  // The atomic write's temporary name is taken by a folder: the write fails.
  const fs::path blocker = atomic_temp_path(file, static_cast<long>(::getpid()));
  fs::create_directory(blocker);
  auto failed = record_preview(*media, k2, o2);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().long_form().find("cannot write"), std::string::npos) << failed.error().long_form();
  EXPECT_EQ(on_disk(), before);
  EXPECT_EQ(media->previews.get().at(k2), o2);

  fs::remove(blocker);
  // Recording the third entry also stores the second, whose own write failed: each write puts down
  // the whole index and not just the new entry.
  ASSERT_TRUE(record_preview(*media, k3, o3));
  auto read = parse_previews_file(on_disk());
  ASSERT_TRUE(read) << read.error().long_form();
  EXPECT_EQ(*read, (PreviewIndex{{k1, o1}, {k2, o2}, {k3, o3}}));
}

// Damage anywhere costs the whole index, even when the text is sound JSON and one entry merely
// lacks a field. The old bytes stay available in the ".broken" file.
TEST_F(PreviewsFile, ADamagedFileIsKeptAsideAndTheIndexStartsEmpty) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"not JSON", "{\"abc\": {\"hash\""},
      {"an array", "[]"},
      {"an offer without its size", "{\"k\":{\"hash\":\"ab\",\"name\":\"a.jpg\"}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(file.parent_path());
    // The copy kept by the case before must go, or it could stand in for the one this case has to
    // produce.
    fs::remove(file.string() + ".broken");
    ASSERT_TRUE(write_file_atomic(file, c.bytes));
    // The log runs on through all cases, so the count is compared with the one taken just before
    // the service opens.
    const size_t logged = logs.count("previews.json");
    auto media = open();
    ASSERT_TRUE(media);
    EXPECT_TRUE(media->previews.get().empty());
    EXPECT_EQ(read_file(file.string() + ".broken").value_or(""), c.bytes);
    // The damaged file is moved and not copied, so until the first recording there is no index
    // file at all.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(logs.count("previews.json"), logged + 1) << logs.dump();
    // The first recording writes only itself.
    const Offer o = offer_of("made", "m.jpg");
    ASSERT_TRUE(record_preview(*media, "k", o));
    EXPECT_EQ(on_disk(), "{\"k\":" + offer_json(o) + "}");
  }
  // A missing file is an empty index, and nothing is logged or kept aside.
  fs::remove(file);
  fs::remove(file.string() + ".broken");
  const size_t logged = logs.count("previews.json");
  auto media = open();
  ASSERT_TRUE(media);
  EXPECT_TRUE(media->previews.get().empty());
  EXPECT_FALSE(fs::exists(file.string() + ".broken"));
  EXPECT_EQ(logs.count("previews.json"), logged);
}

// --- media.json written over a damaged one.

TEST(WriteMediaIndex, ADamagedFileIsKeptAsMediaJsonBroken) {
  // A write is what sets the damaged file aside here: its bytes must reach the ".broken" file
  // before the new index takes the name. A sound index, even an empty one, is simply replaced.
  Lines logs;
  testkit::TempDir dir;
  const fs::path file = dir.path() / "media.json";
  const MediaIndex index = {
      {"a", Local{"preview", "/m/a.jpg", "a.jpg", AssetRef{std::string(64, 'a'), 5, "original"}, std::string(64, 'b')}}};
  struct Case {
    const char* what;
    std::optional<std::string> before;  // none: no file
    bool kept;
  } cases[] = {
      {"no file", std::nullopt, false},
      {"a media index", write_media_file({}), false},
      {"not JSON", "{\"a\": {\"kind\"", true},
      {"an array", "[1, 2]", true},
      {"an entry that is no Local", "{\"a\": {\"kind\": 1}}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file);
    fs::remove(dir.path() / "media.json.broken");
    if (c.before) {
      ASSERT_TRUE(write_file_atomic(file, *c.before));
    }
    const size_t logged = logs.count("media.json");
    ASSERT_TRUE(write_media_index(dir.path(), index));
    EXPECT_EQ(read_media_index(dir.path()), index);
    if (c.kept) {
      EXPECT_EQ(read_file(dir.path() / "media.json.broken").value_or(""), *c.before);
      // Compares every line that names the file with equal copies of the expected one, so count
      // and wording are checked together. The log grows over the cases: the first damaged one
      // expects 1 line, the next 2, the last 3.
      EXPECT_EQ(logs.with("media.json"),
                std::vector<std::string>(logged + 1, "[holvand] media: " + file.string() + " could not be read; kept as " +
                                                         file.string() + ".broken"));
    } else {
      EXPECT_FALSE(fs::exists(dir.path() / "media.json.broken"));
      EXPECT_EQ(logs.count("media.json"), logged);
    }
  }
}

// The index kept in memory beside the text it was read or written as is
// handed out only while the file holds that text: every way the file can
// change under it (a write of ours, a replace from outside, a rewrite in
// place of the same length, a damaged file, no file) gives the file's index.
TEST(WriteMediaIndex, TheIndexKeptInMemoryIsAlwaysTheFiles) {
  // Each step changes the file and both ways of reading must then agree with it. The steps build
  // on one another, because what is kept in memory at each one comes from the step before.
  testkit::TempDir dir;
  const fs::path file = dir.path() / "media.json";
  auto entry = [](char c) {
    return Local{"preview", std::string("/m/") + c + ".jpg", std::string(1, c) + ".jpg",
                 AssetRef{std::string(64, c), 5, "original"}, std::nullopt};
  };
  const MediaIndex one{{"a", entry('a')}};
  const MediaIndex other{{"b", entry('b')}};  // of the same length as `one` when written
  // Guards the test itself: with equal lengths, the file's size cannot tell the two indexes apart,
  // so a reader that compared only sizes would return the wrong one.
  ASSERT_EQ(write_media_file(one).size(), write_media_file(other).size());
  // Opening with "r+" neither truncates nor replaces the file, so it must exist already. Since the
  // new text has the same length as the old, writing it from the start leaves no remainder behind.
  auto in_place = [&](const MediaIndex& index) {
    // The same file (its inode) rewritten: no rename a stamp could tell by.
    const Bytes bytes = write_media_file(index);
    FILE* f = std::fopen(file.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    MediaIndex expected;
  } steps[] = {
      {"written by us", [&] { ASSERT_TRUE(write_media_index(dir.path(), one)); }, one},
      {"replaced from outside", [&] { ASSERT_TRUE(write_file_atomic(file, write_media_file(other))); }, other},
      {"written by us again", [&] { ASSERT_TRUE(write_shared_media_index(dir.path(), std::make_shared<MediaIndex>(one))); }, one},
      {"rewritten in place", [&] { in_place(other); }, other},
      {"rewritten in place back", [&] { in_place(one); }, one},
      {"damaged", [&] { ASSERT_TRUE(write_file_atomic(file, std::string_view("{\"a\": {\"kind\""))); }, {}},
      {"written over the damage", [&] { ASSERT_TRUE(write_media_index(dir.path(), other)); }, other},
      {"removed", [&] { fs::remove(file); }, {}},
      {"written after the removal", [&] { ASSERT_TRUE(write_media_index(dir.path(), one)); }, one},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Twice: the second read is the one the kept text answers.
    for (int read = 0; read < 2; ++read) {
      EXPECT_EQ(read_media_index(dir.path()), step.expected);
      EXPECT_EQ(*shared_media_index(dir.path()), step.expected);
    }
    const auto bytes = read_file(file);
    // After the removal there is nothing to parse. For the damaged text the parse fails and counts
    // as an empty index, which is also what the two readers have to return.
    if (bytes) {
      const auto parsed = parse_media_file(*bytes);
      EXPECT_EQ(parsed ? *parsed : MediaIndex{}, step.expected) << "the file itself";
    }
  }
}

// A write takes each unchanged entry's text from the last write, and the
// file must still read exactly as a whole writing of the index would give
// it, through every kind of change, from outside too.
TEST(WriteMediaIndex, EachWriteIsTheWholeIndexWrittenAnew) {
  // Compares the bytes on disk with a full writing of the same index after each change. Entries
  // are added before, between and after the others, changed, and removed at both ends, since each
  // of these shifts where the unchanged text has to go.
  testkit::TempDir dir;
  const fs::path file = dir.path() / "media.json";
  // The quotes in the name need escaping in JSON, so an entry's text is longer than its fields,
  // and reused text has to keep the escapes. The kind also sets the last field, so a change of
  // kind alters both.
  auto entry = [](char c, std::string kind = "preview") {
    return Local{kind, std::string("/m/") + c + ".jpg", std::string(1, c) + " \"q\".jpg",
                 AssetRef{std::string(64, c), 5, "original"}, std::string(64, 'f'), kind == "prevex"};
  };
  MediaIndex index;
  struct Step {
    const char* what;
    std::function<void(MediaIndex&)> change;
    bool from_outside = false;
  } steps[] = {
      {"empty", [](MediaIndex&) {}},
      {"one", [&](MediaIndex& i) { i["m"] = entry('m'); }},
      {"one before it", [&](MediaIndex& i) { i["c"] = entry('c'); }},
      {"one after them", [&](MediaIndex& i) { i["x"] = entry('x'); }},
      {"one between", [&](MediaIndex& i) { i["p"] = entry('p'); }},
      {"the same again", [](MediaIndex&) {}},
      {"one changed", [&](MediaIndex& i) { i["m"] = entry('n', "prevex"); }},
      {"the first gone", [](MediaIndex& i) { i.erase("c"); }},
      {"the last gone", [](MediaIndex& i) { i.erase("x"); }},
      {"written from outside", [&](MediaIndex& i) { i["b"] = entry('b'); }, true},
      {"then by us", [&](MediaIndex& i) { i["z"] = entry('z'); }},
      {"all gone", [](MediaIndex& i) { i.clear(); }},
      {"one again", [&](MediaIndex& i) { i["a"] = entry('a'); }},
  };
  // One index is carried through all the steps. After the write from outside it holds b, m and p,
  // while our own last write had only m and p; the step that adds z must therefore write b as
  // well.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(index);
    if (step.from_outside)
      ASSERT_TRUE(write_file_atomic(file, write_media_file(index)));
    else
      ASSERT_TRUE(write_shared_media_index(dir.path(), std::make_shared<MediaIndex>(index)));
    const auto bytes = read_file(file);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, write_media_file(index));
    EXPECT_EQ(*shared_media_index(dir.path()), index);
  }
}

// --- The originals of a head, kept per head.

// The project's store, counting reads, and failing them while told to.
class CountingStore final : public ObjectStore {
 public:
  // Keeps a reference and not a share of the inner store, so that store has to outlive this one.
  explicit CountingStore(const ObjectStore& inner) : inner_(inner) {}
  Result<ObjectId> put(BytesView bytes) const override { return inner_.put(bytes); }
  Result<Bytes> get(const ObjectId& id) const override {
    // Counts before the failure check, so a read that is made to fail counts too. The other calls
    // pass through uncounted.
    gets.fetch_add(1);
    if (failing.load()) return fail("the disk went away", ErrorKind::io);
    return inner_.get(id);
  }
  bool has(const ObjectId& id) const override { return inner_.has(id); }
  Result<> flush() const override { return inner_.flush(); }
  // Mutable because reads are const calls. Both switches are atomic, so reads from several threads
  // are counted without loss.
  mutable std::atomic<size_t> gets{0};
  std::atomic<bool> failing{false};

 private:
  const ObjectStore& inner_;
};

// Two projects over one folder: versions are recorded through one and read through the other,
// whose store counts and can fail. A recording thus works while reads fail, and adds nothing to
// the count. The members depend on their order: each is built from those above it and destroyed
// before them.
struct HeadOriginals : ::testing::Test {
  NodeHome home;
  std::shared_ptr<Hub> hub = home.load();
  std::shared_ptr<Project> real = [&] {
    auto made = create_project_folder(hub, "P", Binding{}, {}, "live");
    EXPECT_TRUE(made) << made.error().long_form();
    return *made;
  }();
  // A plain pointer into the store that the project below owns. It has to be declared before the
  // project, whose initializer sets it; declared after, its own null would overwrite that value.
  CountingStore* store = nullptr;
  // The same folder and genesis over the counting store.
  std::unique_ptr<Project> project = [&] {
    // Wraps the store of the project above, which is declared earlier and so still exists when
    // this one is destroyed.
    auto counting = std::make_unique<CountingStore>(*real->store);
    store = counting.get();
    return std::make_unique<Project>(real->folder, real->info, std::move(counting), Binding{});
  }();

  // A photo's item reduced to one asset, an original with a fixed size of 100, so a test needs
  // only the hash to know the whole entry to expect.
  static Item develop(const std::string& hash) {
    Item item = photo(1);
    item.assets = {AssetRef{hash, 100, "original"}};
    return item;
  }
  ObjectId record(const std::string& name, const std::string& hash) {
    // Adds the item on top of the current version: after recording b, the originals still include
    // a.
    return record_version(*real, *hub, {{name, develop(hash)}}, "edit");
  }
};

TEST_F(HeadOriginals, ReadOncePerHeadAndAFailureIsNotKept) {
  const std::string a = std::string(64, 'a'), b = std::string(64, 'b');
  record("a#develop", a);

  auto first = head_originals(*project);
  ASSERT_TRUE(first) << first.error().long_form();
  EXPECT_EQ(**first, (OriginalsMap{{"a", AssetRef{a, 100, "original"}}}));
  // Shows that the reads do go through the counting store; without it, the zeros expected later
  // would prove nothing.
  ASSERT_GT(store->gets.load(), 0u);

  // The same head: no read at all, even with the store failing.
  store->gets = 0;
  store->failing = true;
  auto again = head_originals(*project);
  ASSERT_TRUE(again) << again.error().long_form();
  // Compares the two handles and not the maps' contents: the second answer is the very map the
  // first one returned.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(store->gets.load(), 0u);

  // A new head is read, and its failure is the answer but is not kept.
  const ObjectId second = record("b#develop", b);
  auto failed = head_originals(*project);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().long_form().find("the disk went away"), std::string::npos) << failed.error().long_form();
  store->failing = false;
  store->gets = 0;
  auto read = originals_at(*project, second);
  ASSERT_TRUE(read) << read.error().long_form();
  // A count above zero means that the earlier failure was not kept as the answer for this head.
  // The key of each original is the part of the item's name before the "#".
  EXPECT_GT(store->gets.load(), 0u);
  EXPECT_EQ(**read, (OriginalsMap{{"a", AssetRef{a, 100, "original"}}, {"b", AssetRef{b, 100, "original"}}}));
  store->gets = 0;
  // Asking for the current head returns what was kept when the same version was asked for by its
  // id, so both functions share one kept answer.
  EXPECT_EQ(*head_originals(*project), *read);
  EXPECT_EQ(store->gets.load(), 0u);

  // No head: nothing, and nothing read.
  store->gets = 0;
  // A project without a head gives a successful, empty answer and not an error.
  auto none = originals_at(*project, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->empty());
  EXPECT_EQ(store->gets.load(), 0u);
}

}  // namespace
