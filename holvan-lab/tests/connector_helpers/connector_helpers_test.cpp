#include "connector_helpers/connector_helpers.hpp"

#include <gtest/gtest.h>

using namespace holvan;

namespace {

Json json(std::string_view text) { return *parse_json(text); }

Json photo_at(std::string_view path, std::string_view extra = "") {
  JsonObject p{{"source", JsonObject{{"path", path}}}, {"content_hash", "own"}};
  if (!extra.empty()) {
    Json more = json(extra);
    for (const auto& [k, v] : more.as_object()) p.insert_or_assign(k, v);
  }
  return p;
}

AssetRef original(std::string_view h) { return AssetRef{std::string(h), 10, "original"}; }

}  // namespace

TEST(ContextTexts, WrapTheSystemErrorAndPassSuccessThrough) {
  Result<int> failed = std::unexpected(Error::from_errno(ECONNREFUSED));
  struct Case {
    Result<int> wrapped;
    std::string text;
  };
  for (auto& c : std::vector<Case>{
           {with_start_context(failed, "/opt/sorel"), "cannot start /opt/sorel"},
           {with_cadra_port_context(failed, 47011), "Norvale Cadra is not listening on control port 47011"},
           {with_sorel_port_context(failed, 5), "Norvale Sorel is not listening on control port 5"},
       }) {
    ASSERT_FALSE(c.wrapped);
    ASSERT_EQ(c.wrapped.error().chain().size(), 2u);
    EXPECT_EQ(c.wrapped.error().message(), c.text);
    EXPECT_EQ(c.wrapped.error().chain()[1].message, failed.error().message());
    EXPECT_TRUE(c.wrapped.error().is(ErrorKind::io));
  }
  EXPECT_EQ(*with_start_context(Result<int>(3), "x"), 3);
}

TEST(JsonPointer, StepsThroughObjectsAndArrays) {
  Json v = json(R"({"content":[{"text":"a"}],"obj":{"0":{"text":"b"}},"a/b":{"~":1},"list":[1,2]})");
  struct Case {
    std::string pointer;
    std::optional<std::string> found;
  };
  for (const auto& c : std::vector<Case>{
           {"/content/0/text", R"("a")"},
           {"/obj/0/text", R"("b")"},  // digits name a member of an object
           {"/a~1b/~0", "1"},
           {"", "$"},
           {"/list/1", "2"},
           {"/list/01", std::nullopt},
           {"/list/2", std::nullopt},
           {"/list/-1", std::nullopt},
           {"/content/0/text/x", std::nullopt},
           {"content", std::nullopt},
       }) {
    SCOPED_TRACE(c.pointer);
    const Json* at = json_pointer(v, c.pointer);
    if (!c.found) {
      EXPECT_EQ(at, nullptr);
    } else if (*c.found == "$") {
      EXPECT_EQ(at, &v);
    } else {
      ASSERT_NE(at, nullptr);
      EXPECT_EQ(*at, json(*c.found));
    }
  }
}

TEST(WindowsPath, SlashesTurnAndTheVerbatimPrefixGoesAsOftenAsItRepeats) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"C:/a/b.jpg", "C:\\a\\b.jpg"},
      {"\\\\?\\C:/a", "C:\\a"},
      {"//?/C:/a", "C:\\a"},  // slashes turn first
      {"\\\\?\\\\\\?\\C:\\a", "C:\\a"},
      {"//?///?/C:/A", "C:\\A"},
      {"C:/a/\\\\?\\b", "C:\\a\\\\\\?\\b"},  // only at the start
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_windows_path(in), out) << in;
}

TEST(PhotoIdentity, OwnFields) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"content_hash":"h1","file_name":"a.raw","captured":"t"})", "h1"},
      {R"({"content_hash":"","file_name":"a.raw","captured":"2024"})", "a.raw|2024"},
      {R"({"content_hash":5,"file_name":"a.raw"})", "a.raw|"},
      {R"({})", "|"},
      {R"({"content_hash":"h1","copy_of":7,"copy_name":"B"})", "h1#copy:B"},
      {R"({"content_hash":"h1","copy_of":0})", "h1#copy:"},
      {R"({"content_hash":"h1","copy_of":false,"copy_name":3})", "h1#copy:"},
      {R"({"content_hash":"h1","copy_of":null,"copy_name":"B"})", "h1"},
  };
  for (const auto& [photo, name] : cases) EXPECT_EQ(sorel_photo_identity(json(photo)), name) << photo;
}

TEST(PhotoIdentity, ResolvedThroughThePreviewIndexAndThePreviewsFolder) {
  PreviewFiles index{
      {"C:\\Users\\a\\previews\\x.jpg", {"X", {original("hx")}}},
  };
  const PreviewFile* x = &*index.begin();
  const std::optional<std::string> folder = "C:/Users/a/previews";
  struct Case {
    std::string name;
    Json photo;
    std::optional<std::string> folder;
    PhotoIdentity expected;
  };
  std::vector<Case> cases{
      {"forward slashes", photo_at("C:/Users/a/previews/x.jpg"), folder, {"X", x}},
      {"verbatim prefix", photo_at("\\\\?\\C:\\Users\\a\\previews\\x.jpg"), folder, {"X", x}},
      {"doubled verbatim prefix", photo_at("//?///?/C:/Users/a/previews/x.jpg"), folder, {"X", x}},
      {"virtual copy", photo_at("C:/Users/a/previews/x.jpg", R"({"copy_of":1,"copy_name":"B"})"), folder,
       {"X#copy:B", x}},
      {"copy without a name", photo_at("C:/Users/a/previews/x.jpg", R"({"copy_of":1})"), folder, {"X#copy:", x}},
      {"copy_of null", photo_at("C:/Users/a/previews/x.jpg", R"({"copy_of":null,"copy_name":"B"})"), folder,
       {"X", x}},
      {"letter case counts", photo_at("c:/Users/a/previews/x.jpg"), std::nullopt, {"own", nullptr}},
      {"in the folder, not listed", photo_at("C:/Users/a/previews/y.jpg"), folder, {}},
      {"a sibling folder counts as inside", photo_at("C:/Users/a/previews2/y.jpg"), folder, {}},
      {"no folder given", photo_at("C:/Users/a/previews/y.jpg"), std::nullopt, {"own", nullptr}},
      {"outside the folder", photo_at("D:/raw/y.cr3"), folder, {"own", nullptr}},
      {"no source path", json(R"({"content_hash":"own"})"), folder, {"own", nullptr}},
      {"a path that is no text", json(R"({"content_hash":"own","source":{"path":1}})"), folder, {"own", nullptr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_photo_identity(c.photo, index, c.folder), c.expected);
  }
}

TEST(PhotoIdentity, ListsKeepTheirOrderAndLength) {
  PreviewFiles index{{"C:\\p\\x.jpg", {"X", {}}}};
  std::vector<Json> photos{photo_at("C:/p/x.jpg"), json(R"({"content_hash":"X"})"), photo_at("C:/p/z.jpg"),
                           json(R"({"content_hash":"Y","source":{"path":"prevex:/Y"}})"),
                           json(R"({"content_hash":"Z","source":{"path":"PREVEX:/Z"}})"),
                           json(R"({"content_hash":"W","source":{"path":"prevex:/"}})")};
  auto ids = resolve_photo_identities(photos, index, std::string("C:/p"));
  ASSERT_EQ(ids.size(), photos.size());
  EXPECT_EQ(ids[0], (PhotoIdentity{"X", &*index.begin()}));
  EXPECT_EQ(ids[2], PhotoIdentity{});
  EXPECT_EQ(record_made_identities(ids), (std::vector<std::string>{"X", "Y", "Z", "W"}));

  std::vector<std::string> not_prevex;
  for (const PhotoIdentity* id : photos_not_from_prevex(photos, ids)) not_prevex.push_back(*id->identity);
  EXPECT_EQ(not_prevex, (std::vector<std::string>{"X", "X", "Z"}));
  // The shorter list decides.
  EXPECT_EQ(photos_not_from_prevex({photos[0]}, ids).size(), 1u);

  EXPECT_TRUE(resolve_photo_identities({}, index, std::nullopt).empty());
}
