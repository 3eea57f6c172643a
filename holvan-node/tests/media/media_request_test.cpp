// The answer to a teammate's "media" question, for a project bound to the
// toy editor, to the stand-in catalog and to the stand-in Cadra window (the
// last two real processes): the check order, each role against what this
// computer holds (the original's blob, the app's file, the previews index,
// media.json, cadra.json), and every failure in its words. Each table row
// starts from the same node: nothing held, no records.
#include <gtest/gtest.h>

#include "media/media_world.hpp"
#include "node/head_originals.hpp"

using namespace holvan;
using namespace holvan::mediatest;

namespace {

// One table row. request and answer are templates that Table::run fills from the same slots, so a
// row never spells out a hash or size. after runs once the answer has been compared, for checks on
// the store or to undo what prepare did.
struct Row {
  const char* what;
  std::function<void(MediaWorld&)> prepare;  // null: nothing
  std::string request;                        // {H}, {U}, {Z} as below
  std::string answer;                         // the frame; slots as in `slots`
  std::function<void(MediaWorld&)> after;     // null: nothing
};

// The two blobs a row may hold besides the original.
const std::string kPreview = "a small preview of the photo";
// The texts differ so that the hashes behind {X} and {Y} differ. Their lengths, 28 and 31 bytes,
// become {XS} and {YS}.
const std::string kProxy = "a proxy of the footage, smaller";

// Runs rows against one world, which it holds by reference and which must outlive it. The file
// moved to aside by a row is how the next reset knows to bring it back.
struct Table {
  MediaWorld& w;
  std::string preview = hash_bytes(std::string_view(kPreview)).hex();
  std::string proxy = hash_bytes(std::string_view(kProxy)).hex();
  fs::path aside = w.dir / "moved away.raw";

  // Maps slot names to their text. {Z} has a hash's length but is in no record, and {U} is the
  // original's hash with its letters in capitals, which must not match.
  std::map<std::string, std::string> slots() const {
    std::string upper = w.hash;
    // toupper is undefined for negative values, so each char goes through unsigned char first.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    return {{"H", w.hash},
            {"U", upper},
            {"Z", std::string(64, 'e')},
            {"S", std::to_string(w.content.size())},
            {"P", w.original.string()},
            {"X", preview},
            {"XS", std::to_string(kPreview.size())},
            {"Y", proxy},
            {"YS", std::to_string(kProxy.size())}};
  }

  // Back to the start: nothing held, nothing recorded, the file in place.
  void reset() {
    // Only what a row really left in the store is dropped; most rows hold one of these blobs or
    // none.
    for (const std::string& h : {w.hash, preview, proxy})
      if (w.held(h)) w.forget(h);
    // An entry left under the original's hash would answer the next row's preview request.
    w.clear_index();
    // The row that sets this flag has no after step, so it is cleared here before the next row
    // runs.
    w.media->prevex_unsupported = false;
    std::error_code ec;
    // Most rows write no media.json; the error_code overload keeps a missing file from throwing.
    fs::remove(w.project->folder / "media.json", ec);
    // The moved file goes back to its own path first, so that restore_original then works on the
    // path that the rows use.
    if (fs::exists(aside)) fs::rename(aside, w.original);
    w.restore_original();
    // Only the Cadra world has a window. The empty map keeps a name or proxy recorded by one row
    // from naming footage in the next.
    if (w.window) w.write_cadra_media({});
  }

  // The reset comes before each row, not after it, so a row that fails halfway cannot spoil the
  // next one. EXPECT_EQ lets the remaining rows run, and the trace names the row that failed.
  void run(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      reset();
      if (row.prepare) row.prepare(w);
      EXPECT_EQ(w.answer(testport::js(filled(row.request, slots()))), filled(row.answer, slots()));
      if (row.after) row.after(w);
    }
  }
};

// Builds one media.json record. The AssetRef always carries the original's hash and size, whatever
// the kind; a received preview is named only by the separate preview hash. A preview answered with
// size 28 therefore took it from the store, not from this record.
Local local_of(MediaWorld& w, std::string kind, std::string name, std::optional<std::string> preview, bool rvpk) {
  return Local{std::move(kind), (w.dir / "received.jpg").string(), std::move(name),
               AssetRef{w.hash, w.content.size(), "original"}, std::move(preview), rvpk};
}

// What every binding does before its own roles are looked at.
std::vector<Row> order_rows(const std::string& not_ours, const std::string& bad_role, const char* foreign_role) {
  // The order is hash, then whether the project knows it, then role. The third row gets both of
  // the last two wrong and must hear only about the hash. A hash that is not text counts as
  // missing, and both hash and role are compared with case.
  return {
      {"no hash", nullptr, R"({"op":"media","role":"original"})", R"({"error":"hash"})", nullptr},
      {"a number for the hash", nullptr, R"({"hash":7,"op":"media","role":"original"})", R"({"error":"hash"})",
       nullptr},
      {"an unknown hash wins over a bad role", nullptr, R"({"hash":"{Z}","op":"media","role":"thumbnail"})",
       R"({"error":")" + not_ours + R"("})", nullptr},
      {"the hash in capitals", nullptr, R"({"hash":"{U}","op":"media","role":"original"})",
       R"({"error":")" + not_ours + R"("})", nullptr},
      {"a role of the other kind", nullptr, std::string(R"({"hash":"{H}","op":"media","role":")") + foreign_role + "\"}",
       R"({"error":")" + bad_role + R"("})", nullptr},
      {"no role", nullptr, R"({"hash":"{H}","op":"media"})", R"({"error":")" + bad_role + R"("})", nullptr},
      {"a role in capitals", nullptr, R"({"hash":"{H}","op":"media","role":"Original"})",
       R"({"error":")" + bad_role + R"("})", nullptr},
      {"a role that is no text", nullptr, R"({"hash":"{H}","op":"media","role":["original"]})",
       R"({"error":")" + bad_role + R"("})", nullptr},
  };
}

// Puts the bytes themselves in the store, so the original stays available when the file is moved
// away.
void hold_original(MediaWorld& w) { w.hold(w.content); }

// Held, and by reference: an edit of the file drops the blob.
void added_in_place(MediaWorld& w) {
  // The request just answered must have put the original in the store. Overwriting the file then
  // tells the two ways apart: a reference no longer matches its hash, while a copy would still be
  // held. The next reset puts the file back.
  EXPECT_TRUE(w.held(w.hash));
  ASSERT_TRUE(write_file_atomic(w.original, std::string("edited")));
  EXPECT_FALSE(w.held(w.hash)) << "the store copied the file instead of referring to it";
}

// Previews both bindings of the photo side answer the same way, each row
// on top of `base` (which takes the catalog's file away, so nothing is made).
std::vector<Row> held_preview_rows(const std::string& none, const std::function<void(MediaWorld&)>& base) {
  // Still a template here; Table::run fills {X} and {XS} when the row is compared.
  const std::string offered = R"({"hash":"{X}","name":"take.jpg","size":{XS}})";
  // base is captured by value, here and in received, because the lambdas live on in the returned
  // rows after this function has ended.
  auto index_under = [base](bool rvpk) {
    return [base, rvpk](MediaWorld& w) {
      base(w);
      w.hold(kPreview);
      // A Prevex package is indexed under a key derived from the hash, a JPEG under the hash
      // itself. That is why an asker of JPEGs gets nothing when only the package exists.
      const std::string key = rvpk ? rvpk_key(w.hash) : w.hash;
      w.index(key, Offer{hash_bytes(std::string_view(kPreview)).hex(), kPreview.size(), "take.jpg"});
    };
  };
  // kind and rvpk are set apart because either one marks a package: the rows with "prevex" and
  // false, and with "preview" and true, are both withheld from an asker of JPEGs.
  auto received = [base](std::string kind, bool rvpk) {
    return [base, kind, rvpk](MediaWorld& w) {
      base(w);
      w.hold(kPreview);
      w.write_locals({{"take", local_of(w, kind, "take.jpg", hash_bytes(std::string_view(kPreview)).hex(), rvpk)}});
    };
  };
  const std::string jpg = R"({"accept":["jpg"],"hash":"{H}","op":"media","role":"preview"})";
  // The number in accept must be passed over, not make the whole request fail.
  const std::string rvpk = R"({"accept":[1,"rvpk"],"hash":"{H}","op":"media","role":"preview"})";
  return {
      {"a made JPEG, held", index_under(false), jpg, offered, nullptr},
      {"a made Prevex package for an asker who takes one", index_under(true), rvpk, offered, nullptr},
      {"a made Prevex package for an asker of JPEGs", index_under(true), jpg, none, nullptr},
      {"a made Prevex package for an asker without accept", index_under(true),
       R"({"hash":"{H}","op":"media","role":"preview"})", none, nullptr},
      {"a made Prevex package while the catalog cannot make them",
       [index_under](MediaWorld& w) {
         // The package is held and indexed exactly as in the row that succeeds, so the flag alone
         // turns the offer into a refusal.
         index_under(true)(w);
         w.media->prevex_unsupported = true;
       },
       rvpk, none, nullptr},
      {"a made preview whose blob went",
       [index_under](MediaWorld& w) {
         // The blob must be indexed first and forgotten second, which leaves an entry pointing at
         // nothing. The answer is a refusal, and the after step checks that answering did not
         // remove the entry.
         index_under(false)(w);
         w.forget(hash_bytes(std::string_view(kPreview)).hex());
       },
       jpg, none,
       [](MediaWorld& w) { EXPECT_TRUE(find_media_entry(*w.media, w.hash)) << "the entry stays in the index"; }},
      {"a received JPEG, sized by the store", received("preview", false), jpg,
       R"({"hash":"{X}","name":"take.jpg","size":{XS}})", nullptr},
      {"a received Prevex package for an asker of JPEGs", received("prevex", false), jpg, none, nullptr},
      {"a received preview marked Prevex for an asker of JPEGs", received("preview", true), jpg, none, nullptr},
      {"a received Prevex package for an asker who takes one", received("prevex", false), rvpk, offered, nullptr},
      {"a received preview whose blob is not held",
       [base](MediaWorld& w) {
         base(w);
         // The record names a hash of the right length that nothing holds; a record alone must not
         // become an offer.
         w.write_locals({{"take", local_of(w, "preview", "take.jpg", std::string(64, 'c'), false)}});
       },
       jpg, none, nullptr},
  };
}

// Takes the first list by value so that it can be extended and returned; the second is copied
// after it.
std::vector<Row> joined(std::vector<Row> a, const std::vector<Row>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Neither request has a usable hash, yet both hear that media is not started, so that check
// precedes the ones in order_rows. It also starts the service, so it must run before the table,
// whose rows would otherwise all get this error.
void expect_unstarted(MediaWorld& w) {
  for (const char* request : {R"({"op":"media"})", R"({"hash":"x","op":"media","role":"info"})"}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(w.answer(testport::js(request)), R"({"error":"media not started"})");
  }
  w.start_media_service();
}

const std::string kNoPreview = R"({"error":"no preview of this photo on this computer"})";
const std::string kNotHere = R"({"error":"the original is not on this computer"})";

// The file is in place for every row, yet "the original, not held" is refused: this binding never
// reads it. The held preview rows therefore need no base step to take the file away.
TEST(MediaRequest, AToyProjectAnswersOnlyWhatTheStoreHolds) {
  MediaWorld w(Kind::toy);
  ASSERT_TRUE(w.project);
  expect_unstarted(w);
  Table t{w};
  t.run(joined(
      order_rows("that is not a photo of this project", "role must be preview or original", "info"),
      joined(
          {
              {"the original, held", hold_original, R"({"hash":"{H}","op":"media","role":"original"})",
               R"({"hash":"{H}","name":"","size":{S}})", nullptr},
              {"the original, held, named by media.json",
               [](MediaWorld& w) {
                 // The store knows only bytes, so the row above gets an empty name; here the name
                 // comes from the media.json record.
                 hold_original(w);
                 w.write_locals({{"take", local_of(w, "original", "IMG_0001.CR3", std::nullopt, false)}});
               },
               R"({"hash":"{H}","op":"media","role":"original"})", R"({"hash":"{H}","name":"IMG_0001.CR3","size":{S}})",
               nullptr},
              {"the original, not held", nullptr, R"({"hash":"{H}","op":"media","role":"original"})", kNotHere,
               nullptr},
              {"no preview at all", nullptr, R"({"accept":["rvpk","jpg"],"hash":"{H}","op":"media","role":"preview"})",
               kNoPreview, nullptr},
              {"a recorded hash that is no hash matches nothing",
               [](MediaWorld& w) {
                 // The asset's hash is recorded in the project word for word, so a plain text
                 // comparison would match the request. It must still be refused as unknown.
                 // Table::reset does not undo this version, so the rows after it run with it
                 // recorded.
                 const Item odd{"lab.photo", "develop", 1, Json(JsonObject{}), {AssetRef{"../made-x", 3, "original"}}};
                 nodetest::record_version(*w.project, *w.hub, {{"odd#develop", odd}}, "an odd photo");
               },
               R"({"hash":"../made-x","op":"media","role":"preview"})",
               R"({"error":"that is not a photo of this project"})", nullptr},
          },
          held_preview_rows(kNoPreview, [](MediaWorld&) {}))));
}

TEST(MediaRequest, ACatalogProjectServesTheCatalogsFile) {
  MediaWorld w(Kind::sorel);
  ASSERT_TRUE(w.project);
  auto originals = head_originals(*w.project);
  // Without this, every row would fail with the "not a photo of this project" answer and hide the
  // real cause.
  ASSERT_TRUE(originals && (*originals)->contains(w.hash)) << "the catalog's photo is the head's original";
  expect_unstarted(w);
  Table t{w};
  const std::string offer = R"({"hash":"{H}","name":"take one.raw","size":{S}})";
  const std::string original = R"({"hash":"{H}","op":"media","role":"original"})";
  // Captures the table by reference, which is sound because the rows run before t goes out of
  // scope. Table::reset finds the file at t.aside and moves it back.
  auto move_away = [&t](MediaWorld& w) { fs::rename(w.original, t.aside); };
  t.run(joined(
      order_rows("that is not a photo of this project", "role must be preview or original", "info"),
      joined(
          {
              {"the original, held: named by the catalog's file",
               [](MediaWorld& w) {
                 // Two names compete, and the answer must carry "take one.raw" from the catalog's
                 // file, not IMG_0001.CR3 from media.json.
                 hold_original(w);
                 w.write_locals({{"take", local_of(w, "original", "IMG_0001.CR3", std::nullopt, false)}});
               },
               original, offer, nullptr},
              {"the original, from the catalog's file, added in place", nullptr, original, offer, added_in_place},
              {"the original, edited after the catalog read it",
               [](MediaWorld& w) { w.edit_original_unseen(); }, original,
               R"({"error":"{P} changed since it was added to the project"})",
               [](MediaWorld& w) { EXPECT_FALSE(w.held(w.hash)); }},
              {"the original, moved away", move_away, original, kNotHere, nullptr},
              {"the original, moved away but held",
               [&](MediaWorld& w) {
                 move_away(w);
                 // The store can still offer the bytes, but with neither the file nor a record to
                 // name them the name is empty.
                 hold_original(w);
               },
               original, R"({"hash":"{H}","name":"","size":{S}})", nullptr},
              {"the original while the catalog is closed",
               [](MediaWorld& w) {
                 // The open session is dropped as well as the process, so the request cannot go
                 // through a session left from an earlier row. The file itself is still in place:
                 // the refusal shows it is reached through the catalog. The after step restarts
                 // the catalog for the rows that follow.
                 w.project->sorel_session.with([](auto& held) { held.reset(); });
                 w.catalog->stop();
               },
               original, kNotHere, [](MediaWorld& w) { w.catalog->restart(); }},
              {"no preview and no file", move_away, R"({"accept":["jpg"],"hash":"{H}","op":"media","role":"preview"})",
               kNoPreview, nullptr},
          },
          held_preview_rows(kNoPreview, move_away))));
}

TEST(MediaRequest, ACadraProjectAnswersForItsFootage) {
  MediaWorld w(Kind::cadra);
  ASSERT_TRUE(w.project);
  auto originals = head_originals(*w.project);
  // The size check also makes the begin() on the next line valid.
  ASSERT_TRUE(originals && (*originals)->size() == 1) << "the clip's footage is the head's original";
  ASSERT_EQ((*originals)->begin()->second.hash, w.hash);
  expect_unstarted(w);
  Table t{w};
  const std::string offer = R"({"hash":"{H}","name":"take one.raw","size":{S}})";
  const std::string original = R"({"hash":"{H}","op":"media","role":"original"})";
  const std::string info = R"({"hash":"{H}","op":"media","role":"info"})";
  const std::string preview = R"({"accept":["rvpk"],"hash":"{H}","op":"media","role":"preview"})";
  const std::string no_proxy = R"({"error":"no proxy of this footage on this computer"})";
  auto move_away = [&t](MediaWorld& w) { fs::rename(w.original, t.aside); };
  // Gives cadra.json a name and size but no proxy and no path. In these records the fourth value
  // is the proxy's hash and the last the file's path.
  auto named = [](MediaWorld& w) { w.write_cadra_media({{w.hash, CadraMedia{"take.mov", w.content.size(), {}, {}, {}}}}); };
  // Holds the proxy's blob as well as recording its hash, as a received proxy needs both to be
  // offered.
  auto with_proxy = [&t](MediaWorld& w) {
    w.hold(kProxy);
    w.write_cadra_media({{w.hash, CadraMedia{"take.mov", w.content.size(), {}, t.proxy, {}}}});
  };
  // Asking for info, or for a file that no longer matches, must leave the store as it was.
  auto not_held = [](MediaWorld& w) { EXPECT_FALSE(w.held(w.hash)) << "nothing added to the store"; };
  t.run(joined(order_rows("that is not footage of this project", "role must be info, preview or original", "thumbnail"),
               {
                   {"info from the window's file", nullptr, info, offer, not_held},
                   {"info from cadra.json's name", [&](MediaWorld& w) {
                      // With the file gone, only cadra.json can supply the name, hence take.mov
                      // instead of take one.raw.
                      move_away(w);
                      named(w);
                    },
                    info, R"({"hash":"{H}","name":"take.mov","size":{S}})", not_held},
                   {"info without a name", move_away, info,
                    R"({"error":"this computer does not know that footage's name"})", nullptr},
                   {"the original, held", hold_original, original, offer, nullptr},
                   {"the original, from the window's file, added in place", nullptr, original, offer,
                    added_in_place},
                   {"the original, re-encoded since",
                    [](MediaWorld& w) {
                      // The file gets new bytes while cadra.json still ties its path to the old
                      // hash. The answer must name that path as changed, not offer the new content
                      // under the old hash.
                      ASSERT_TRUE(write_file_atomic(w.original, std::string("re-encoded")));
                      w.write_cadra_media(
                          {{w.hash, CadraMedia{"take one.raw", w.content.size(), {}, {}, w.original.string()}}});
                    },
                    original, R"({"error":"{P} changed since it was added to the project"})", not_held},
                   {"the original, moved away", move_away, original, kNotHere, nullptr},
                   {"a made proxy, held",
                    [](MediaWorld& w) {
                      w.hold(kProxy);
                      // The size recorded is 3 although the blob has 31 bytes. The answer repeats
                      // 3 and the recorded name, so a made proxy is offered from its index entry
                      // without being measured.
                      w.index(w.hash, Offer{hash_bytes(std::string_view(kProxy)).hex(), 3, "as recorded"});
                    },
                    preview, R"({"hash":"{Y}","name":"as recorded","size":3})", nullptr},
                   {"a made proxy whose blob went, and a received one",
                    [&](MediaWorld& w) {
                      // The index points at a blob nobody holds, so the answer falls through to
                      // the proxy in cadra.json. That one is sized by the store, 31 bytes, and
                      // named after the window's file, which is still in place.
                      w.index(w.hash, Offer{std::string(64, 'd'), 3, "gone"});
                      with_proxy(w);
                    },
                    preview, R"({"hash":"{Y}","name":"take one.raw","size":{YS}})", nullptr},
                   {"a received proxy without the window's file: named by cadra.json",
                    [&](MediaWorld& w) {
                      with_proxy(w);
                      // With the window's file gone, the same proxy takes its name from
                      // cadra.json.
                      move_away(w);
                    },
                    preview, R"({"hash":"{Y}","name":"take.mov","size":{YS}})", nullptr},
                   {"a Prevex key is no proxy's",
                    [&](MediaWorld& w) {
                      w.hold(kProxy);
                      // The blob is held and the request accepts rvpk, but footage is not looked
                      // up under the Prevex key, so the entry is ignored.
                      w.index(rvpk_key(w.hash), Offer{hash_bytes(std::string_view(kProxy)).hex(), 3, "x"});
                      move_away(w);
                    },
                    preview, no_proxy, nullptr},
                   {"no proxy and no file, though the original is held",
                    [&](MediaWorld& w) {
                      // A held original does not stand in for a proxy, and none is made from it:
                      // the answer is the same as with nothing held.
                      move_away(w);
                      hold_original(w);
                    },
                    preview, no_proxy, nullptr},
               }));
}

}  // namespace
