// A damaged copy of a file of the home folder or of a project folder gives an
// error or a log line that names the file, with the parser's text as its
// cause: "EOF while parsing ..." alone does not say which file to look at.
#include <gtest/gtest.h>

#include <functional>

#include "account/device_identity.hpp"
#include "account/vnt.hpp"
#include "apps/create_project.hpp"
#include "node/media_service.hpp"
#include "node/media_records.hpp"
#include "node_fixture.hpp"
#include "record.hpp"
#include "signed_record.hpp"

using namespace holvan;
using namespace holvan::nodetest;
namespace fs = std::filesystem;

namespace {

// What an action says: the error it gives, or else the lines it logs.
template <typename F>
std::string said(F f) {
  ::testing::internal::CaptureStderr();
  std::string error = f();
  std::string log = ::testing::internal::GetCapturedStderr();
  return error.empty() ? log : error;
}

template <typename T>
std::string error_of(const Result<T>& r) {
  return r ? std::string() : r.error().joined();
}

}  // namespace

TEST(DamagedFiles, EachIsNamedWithTheParsersText) {
  NodeHome home;
  std::shared_ptr<Project> project;
  {
    auto hub = home.load();
    project = *create_project_folder(hub, "Film", Binding{}, {}, "live");
  }
  const fs::path folder = project->folder;
  const std::string cert = write_signed_claim_pretty(home.cert);
  const DeviceClaim teammate = home.cert.body;
  // Loads the home as a start does; the project is let go first, since one
  // process holds one database environment per file.
  auto loading = [&] {
    project.reset();
    std::string error = error_of(load_projects(home.home()));
    project = *open_project_folder(folder);
    return error;
  };

  struct Case {
    fs::path file;
    std::string bytes;                                        // the damaged copy
    std::function<Error(std::string_view)> parser_error;      // what the parser says of it
    std::function<std::string()> action;                      // its error, or "" and its log lines
  } cases[] = {
      {home.home() / "cert.json", cert.substr(0, cert.size() / 2),
       [](std::string_view b) { return parse_signed_claim(b).error(); },
       loading},
      {folder / "app.json", "{\n  \"title\": {",
       [](std::string_view b) { return parse_items_file(b).error(); },
       [&] { return error_of(read_app_items(*project)); }},
      {folder / "binding.json", "{\"kind\":", [](std::string_view b) { return parse_binding_file(b).error(); },
       loading},
      {folder / "refs.json", "[\n  \"", [](std::string_view b) { return from_json<std::vector<std::string>>(b).error(); },
       loading},
      {folder / "members.json", "{}", [](std::string_view b) { return from_json<std::vector<std::string>>(b).error(); },
       loading},
      {folder / "peers.json", "[\"a\",", [](std::string_view b) { return parse_peers_file(b).error(); },
       [&] { return error_of(read_peers_strict(*project)); }},
      {folder / "names.json", "{\"a\":", [](std::string_view b) { return parse_names_file(b).error(); },
       [&] {
         write_peer_name(*project, teammate);
         return std::string();
       }},
      {folder / "kept.json", "[1]", [](std::string_view b) { return parse_string_list(b).error(); },
       [&] { return error_of(append_kept_version(*project, hash_bytes(std::string_view("v")))); }},
      {home.home() / "issuers.json", "{\"keys\":[]}",
       [](std::string_view b) { return from_json<std::vector<std::string>>(b).error(); },
       [&] { return error_of(read_issuers_strict(home.home())); }},
      {home.home() / "server.json", "{\"url\":\"https://", [](std::string_view b) { return parse_json(b).error(); },
       [&] { return error_of(read_server_file(home.home())); }},
      {home.home() / "media" / "previews.json", "{\"k\":{\"hash\":1}}",
       [](std::string_view b) { return parse_previews_file(b).error(); },
       [&] {
         (void)read_previews_index(home.home() / "media");
         return std::string();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    auto original = read_file(c.file);
    ASSERT_TRUE(write_file_atomic(c.file, c.bytes));
    const std::string cause = c.parser_error(c.bytes).joined();
    const std::string text = said(c.action);
    EXPECT_NE(text.find(c.file.string()), std::string::npos) << text;
    EXPECT_NE(text.find(cause), std::string::npos) << "the parser's text: " << cause << "\n" << text;
    if (original)
      ASSERT_TRUE(write_file_atomic(c.file, *original));
    else
      fs::remove(c.file);
    fs::remove(c.file.string() + ".broken");
  }
  // A file the daemon cannot read at all is named too.
  fs::remove(folder / "app.json");
  fs::create_directories(folder / "app.json");
  EXPECT_EQ(read_app_items(*project).error().message(), "cannot read " + (folder / "app.json").string());
}

// Messages whose words are fixed stay as they were.
TEST(DamagedFiles, FixedMessagesStay) {
  NodeHome home;
  fs::remove(home.home() / "cert.json");
  auto none = load_projects(home.home());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no cert.json: link this device first");
  ASSERT_TRUE(write_file_atomic(home.home() / "device.key", "short"));
  auto bad_key = load_projects(home.home());
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().message(), "bad device key");
}

// A damaged file that stops the daemon or its work keeps its first text and
// names, as its last cause, what the person can do about it.
TEST(DamagedFiles, EachNamesTheWayOut) {
  NodeHome home;
  std::shared_ptr<Project> project;
  {
    auto hub = home.load();
    project = *create_project_folder(hub, "Film", Binding{}, {}, "live");
  }
  const fs::path folder = project->folder;
  auto loading = [&] {
    project.reset();
    auto loaded = load_projects(home.home());
    project = *open_project_folder(folder);
    return loaded ? Error("loaded") : loaded.error();
  };
  const std::string cert = write_signed_claim_pretty(home.cert);
  struct Case {
    const char* what;
    fs::path file;
    std::string bytes;
    std::function<Error()> action;
    std::string first, way_out;
  } cases[] = {
      {"cert.json garbage", home.home() / "cert.json", "{\"body\":1}", loading,
       "cannot read " + (home.home() / "cert.json").string(), "remove it and sign in again"},
      {"cert.json empty", home.home() / "cert.json", "", loading, "cannot read " + (home.home() / "cert.json").string(),
       "remove it and sign in again"},
      {"cert.json cut short", home.home() / "cert.json", cert.substr(0, cert.size() / 2), loading,
       "cannot read " + (home.home() / "cert.json").string(), "remove it and sign in again"},
      {"device.key too short", home.home() / "device.key", "short", loading, "bad device key",
       (home.home() / "device.key").string() + " is neither a 32-byte key nor a key store reference"},
      {"device.key of another device", home.home() / "device.key", std::string(32, 'k'), loading,
       "cert.json is for another device key",
       "remove " + (home.home() / "cert.json").string() +
           " and sign in again; teammates will see this computer as a new device"},
      {"app.json that does not read", folder / "app.json", "{\n  \"title\": {",
       [&] {
         auto items = read_app_items(*project);
         return items ? Error("read") : items.error();
       },
       "cannot read " + (folder / "app.json").string(),
       "mend the file (the project's items as JSON) and the next try brings the changes in; removing it or writing {} "
       "into it would not do"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto original = read_file(c.file);
    ASSERT_TRUE(original);
    ASSERT_TRUE(write_file_atomic(c.file, c.bytes));
    const Error error = c.action();
    EXPECT_EQ(error.message(), c.first) << error.long_form();
    EXPECT_EQ(error.chain().back().message, c.way_out) << error.long_form();
    ASSERT_TRUE(write_file_atomic(c.file, *original));
  }
}
