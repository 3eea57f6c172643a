// The stand-in Imara editor as a real program, in its window mode (control
// port and token) and as its tool ("serve" on the standard streams): the
// channel, the export, object paging, staging and import, the demo commands,
// the seeded document and its state file, the test port, the request log and
// the faults. The Base64 and Zstandard calls here are the test's own (and
// the pipes, sockets and framing standin_child.hpp's), so they check the
// program's rather than share them.
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "atomic_file.hpp"
#include "json.hpp"
#include "object_id.hpp"
#include "standin_child.hpp"
#include "temp_dir.hpp"
#include "test_process.hpp"

using namespace holvan;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using standin_test::at;
using standin_test::connect_loopback;
using standin_test::js;
using standin_test::kLimit;
using standin_test::Lines;

// One byte under 1 MiB (1048576 - 1), the longest request line the program takes. One test pads a
// line to exactly this length and then adds a single byte; the huge object fault needs a Base64
// text above it.
constexpr size_t kRequestLimit = 1048575;
// A tile is 64 by 64 pixels of four bytes, stored row after row: 16384 bytes before packing.
constexpr size_t kTileBytes = 64 * 64 * 4;

std::string text(const Json& v) { return write_json(v); }

// Standard alphabet with padding: "ab" becomes "YWI=", and the program refuses the same text
// without its "=". The length libsodium gives counts a terminating NUL, so the buffer is one
// character longer than the text.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // Drops that NUL; left in, it would travel into the JSON as a character of the value.
  out.pop_back();
  return out;
}

// Gives nothing unless the whole text is Base64. A buffer as long as the text is enough, because
// four characters carry at most three bytes.
std::optional<std::string> unbase64(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character it cannot take and reports
  // success with the place. Comparing that place with the end of the text catches what is left
  // over. The null argument lists no characters to skip, so a line break inside the text counts as
  // an error too.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// Compresses in one call into a buffer of the worst-case size, so room cannot run out, then cuts
// the text to the bytes written. A frame made this way states its unpacked size, which unpack()
// depends on.
std::string pack(std::string_view raw) {
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3));
  return out;
}

// The reverse of pack(). A text that is no frame gives nothing, and so does a frame that does not
// state its unpacked size, because the output buffer is made from that size.
std::optional<std::string> unpack(std::string_view packed) {
  unsigned long long size = ZSTD_getFrameContentSize(packed.data(), packed.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return std::nullopt;
  std::string out(size, '\0');
  size_t n = ZSTD_decompress(out.data(), out.size(), packed.data(), packed.size());
  // Reached by a frame whose header reads well but whose body is damaged or cut short.
  if (ZSTD_isError(n)) return std::nullopt;
  out.resize(n);
  return out;
}

// An object is named by the hash of its raw bytes, not of the Zstandard frame or the Base64 text
// that carries it, so two different packings of the same bytes share a name.
std::string hex_hash(std::string_view bytes) { return hash_bytes(bytes).hex(); }

// Every tile hash of a manifest, and every other text that reads as a hash.
void hashes_in(const Json& v, std::set<std::string>& tiles, std::set<std::string>& blobs) {
  // A hash is known by its form alone: 64 characters from 0-9 and a-f. This finds the thumbnail,
  // the composite and attachments without naming their members; a text with capitals or of another
  // length is passed over.
  if (const std::string* s = v.if_string()) {
    if (s->size() == 64 && s->find_first_not_of("0123456789abcdef") == std::string::npos) blobs.insert(*s);
  } else if (const Json::Array* a = v.if_array()) {
    for (const Json& e : *a) hashes_in(e, tiles, blobs);
  } else if (const JsonObject* o = v.if_object()) {
    // An object with "tx" and a text "hash" is taken as a tile. The return keeps its hash out of
    // the blobs and leaves its other members unvisited.
    if (v.get("tx") && v.get("hash") && v.get("hash")->is_string()) {
      tiles.insert(v.get("hash")->as_string());
      return;
    }
    for (const auto& [k, e] : *o) hashes_in(e, tiles, blobs);
  }
}

// Merges both sets into one sorted list without duplicates. A tile used in several places counts
// once, so the length can be compared with the number of objects fetched.
std::vector<std::string> all_hashes(const Json& manifest) {
  std::set<std::string> tiles, blobs;
  hashes_in(manifest, tiles, blobs);
  tiles.insert(blobs.begin(), blobs.end());
  return {tiles.begin(), tiles.end()};
}

// fake-imara as a child.
class Program : public standin_test::Program {
 public:
  Program(std::vector<std::string> args, std::vector<std::string> env)
      : standin_test::Program(FAKE_IMARA_PATH, std::move(args), std::move(env)) {}
};

// One answer read back: the line with the request's integer id, and the lines before it.
struct Answer {
  // Set just by the JSON value true; an "ok" that is the text "true" leaves it false, which the
  // ok_text faults rely on.
  bool ok = false;
  Json result;        // "result", null when absent
  std::string error;  // "error" when it is a text
  Json line;          // the answer line; null when the stream ended first
  std::string raw;    // the answer line as it came
  // What read_answer() passed over on its way: lines that are not JSON, or that carry another id.
  // The malformed line faults are checked here.
  std::vector<std::string> before;
};

enum class Mode { window, tool };
// These names also become the suffixes of the parameterised tests, where GoogleTest accepts
// letters, digits and underscores.
std::string mode_name(Mode m) { return m == Mode::window ? "window" : "tool"; }
// GoogleTest finds this by argument-dependent lookup and uses it to show the mode by name in its
// messages.
void PrintTo(Mode m, std::ostream* os) { *os << mode_name(m); }

// Start-up settings, which Imara's constructor turns into environment variables. The setters
// return a changed copy, so they chain on a temporary: Options().with_seed(7) sets the seed and
// keeps the other defaults.
struct Options {
  // The text of a JSON object; when empty, the variable is not set.
  std::string faults;  // at start
  // Unset means the variable is not passed, which is different from passing a seed of 0.
  std::optional<uint64_t> seed;
  bool keep_document = true;  // a state file in the test's folder
  bool auth = true;           // window mode: authenticate the first connection
  std::string log;            // the log file

  Options with_faults(std::string f) const { Options o = *this; o.faults = std::move(f); return o; }
  Options with_seed(uint64_t n) const { Options o = *this; o.seed = n; return o; }
  Options with_log(std::string file) const { Options o = *this; o.log = std::move(file); return o; }
  Options without_auth() const { Options o = *this; o.auth = false; return o; }
};

// Parameters given as a JSON value or as its text.
struct Params {
  // Text is parsed on the way in, so it has to be good JSON. Requests that are broken as JSON go
  // through io().send() instead.
  Json value;
  Params(const Json& v) : value(v) {}
  // Both text constructors are needed: an implicit call may use one user-defined conversion, so a
  // string literal could not pass through std::string on its way to Params.
  Params(const char* t) : value(js(t)) {}
  Params(const std::string& t) : value(js(t)) {}
};

// A test port request given as a JSON value or as its text.
struct Request {
  // Text is kept as it came and not parsed, unlike in Params, so a request meant to be refused
  // reaches the program unaltered.
  std::string line;
  Request(const Json& v) : line(write_json(v)) {}
  Request(const char* t) : line(t) {}
  Request(const std::string& t) : line(t) {}
};

// One running fake in either mode, with its test port.
class Imara {
 public:
  // Starts the program and returns once it can be talked to: its test port is known and, in window
  // mode, a control connection is open and, unless the options say otherwise, authenticated.
  Imara(Mode mode, const fs::path& dir, Options o = {}) : mode_(mode), dir_(dir) {
    std::vector<std::string> env, args;
    // The file name is fixed, so a second Imara on the same folder takes up the document of the
    // first. The restart tests use this; a test that wants a fresh document has to use another
    // folder.
    if (o.keep_document) env.push_back("FAKE_IMARA_DOCUMENT=" + (dir / "state.json").string());
    if (!o.faults.empty()) env.push_back("FAKE_IMARA_FAULTS=" + o.faults);
    if (o.seed) env.push_back("FAKE_IMARA_SEED=" + std::to_string(*o.seed));
    if (!o.log.empty()) env.push_back("FAKE_IMARA_LOG=" + o.log);
    if (mode == Mode::tool) {
      // A port file left by an earlier program in this folder has to go first, or the wait below
      // could pick up the old port and the test would talk to a program that is gone.
      fs::remove(dir / "test-port");
      // Port 0 lets the system choose a free one, so several programs can run side by side. The
      // choice comes back through a file, because the tool's standard output is the channel
      // itself.
      env.push_back("FAKE_IMARA_TEST_PORT=0");
      env.push_back("FAKE_IMARA_TEST_PORT_FILE=" + (dir / "test-port").string());
      program_ = std::make_unique<Program>(std::vector<std::string>{"serve"}, env);
      test_port_ = standin_test::wait_port_file(dir / "test-port", *program_);
    } else {
      // Removed for the same reason as the port file: the token of an earlier run must not be read
      // as this one's.
      fs::remove(dir / "token");
      program_ = std::make_unique<Program>(
          std::vector<std::string>{"--control-port", "0", "--token-file", (dir / "token").string()}, env);
      // The window prints the control port on its first line and the test port on its second, so
      // the order of these two reads matters. If the stream ends early, "0" stands in, and the
      // failure shows at the connection rather than as an exception from stoul.
      control_port_ = static_cast<uint16_t>(std::stoul(program_->io().next().value_or("0")));
      test_port_ = static_cast<uint16_t>(std::stoul(program_->io().next().value_or("0")));
      // Read after the two port lines, so the program has to have written the token by the time it
      // prints them.
      token_file_text_ = read_file(dir / "token").value_or("");
      // Cuts the white space at both ends. For " abc \n" the first other character is at 1 and the
      // last at 3, so three characters are taken from 1. A text of white space alone gives an
      // empty token.
      size_t a = token_file_text_.find_first_not_of(" \t\r\n");
      size_t b = token_file_text_.find_last_not_of(" \t\r\n");
      token_ = a == std::string::npos ? "" : token_file_text_.substr(a, b - a + 1);
      reconnect(o.auth);
    }
    test_ = standin_test::TestPort(test_port_);
  }

  Mode mode() const { return mode_; }
  uint16_t test_port() const { return test_port_; }
  Program& program() { return *program_; }
  const std::string& token() const { return token_; }
  const std::string& token_file_text() const { return token_file_text_; }
  // The channel's stream: the control connection, or the tool's standard streams.
  Lines& io() { return mode_ == Mode::window ? *control_ : program_->io(); }

  // A new control connection (window mode), authenticated when asked.
  void reconnect(bool auth = true) {
    int c = connect_loopback(control_port_);
    EXPECT_GE(c, 0);
    // One socket carries both directions, hence the same descriptor twice. The assignment lets go
    // of the previous connection, and with it any answer still outstanding there.
    control_ = std::make_unique<Lines>(c, c);
    // Ids start again with each connection. With authentication, "auth" takes id 1 and the first
    // command id 2; in tool mode the first command has id 1.
    counter_ = 0;
    // A refused token fails the test here, so a fault that refuses tokens has to be set after the
    // constructor has run.
    if (auth) {
      Answer a = call("auth", Json(JsonObject{{"token", Json(token_)}}));
      EXPECT_TRUE(a.ok) << a.raw;
    }
  }
  // A connection beside control_, not yet authenticated and owned by the caller, who also picks
  // the ids sent on it.
  std::unique_ptr<Lines> second_connection() {
    int c = connect_loopback(control_port_);
    EXPECT_GE(c, 0);
    return std::make_unique<Lines>(c, c);
  }

  // Writes one request and returns its id without waiting, so a test can look at the channel while
  // the answer is outstanding. Counting up first makes the ids begin at 1.
  uint64_t send(const std::string& method, const Json& params) {
    uint64_t id = ++counter_;
    Json req = Json::object();
    req["id"] = id;
    req["method"] = method;
    req["params"] = params;
    io().send(write_json(req));
    return id;
  }
  Answer read_answer(uint64_t id) { return read_answer(io(), id); }
  // Takes the stream as a parameter so that a second connection can use it as well. It reads on
  // until a line carries the wanted id, which lets the real answer be found behind lines that a
  // fault has put in front of it.
  static Answer read_answer(Lines& io, uint64_t id) {
    Answer a;
    for (;;) {
      auto line = io.next();
      // At the end of the stream "line" stays null and "ok" false, while "before" keeps what had
      // come. The crash and close tests look for that null.
      if (!line) return a;
      auto parsed = parse_json(*line);
      const Json* got = parsed ? parsed->get("id") : nullptr;
      // The id has to be an unsigned integer in the JSON as well as equal: an answer under 2.0 is
      // not taken for request 2.
      if (got && got->is_u64() && got->as_u64() == id) {
        a.line = *parsed;
        a.raw = *line;
        const Json* ok = parsed->get("ok");
        // Compared with the JSON value true instead of read as a boolean, so a missing "ok" or one
        // of another type counts as a refusal.
        a.ok = ok && *ok == Json(true);
        if (const Json* r = parsed->get("result")) a.result = *r;
        // An error that is an object leaves this text empty; a test that expects one reads it from
        // a.line.
        if (const Json* e = parsed->get("error"); e && e->is_string()) a.error = e->as_string();
        return a;
      }
      a.before.push_back(*line);
    }
  }
  Answer call(const std::string& method, const Json& params) { return read_answer(send(method, params)); }
  // A command is wrapped twice: the request's own params hold "command" and the command's
  // "params". The channel refuses a request that lacks either.
  Answer engine(const std::string& command, const Params& params) {
    return call("engine.execute", Json(JsonObject{{"command", Json(command)}, {"params", params.value}}));
  }
  // The command's result; a refusal fails the test.
  Json ok(const std::string& command, const Params& params) {
    // The check does not stop the test: after a refusal the caller goes on with a null result.
    Answer a = engine(command, params);
    EXPECT_TRUE(a.ok) << command << ": " << a.raw.substr(0, 1000);
    return a.result;
  }

  // Returns the answer whatever it says, for the tests that expect "ok" to be false. Requests
  // meant to succeed go through test().
  Json test_raw(const Request& request) { return test_.raw(request.line); }
  Json test(const Request& request) { return test_.ok(request.line); }
  Json document() { return test(R"({"op":"document"})"); }
  // The dereference copies the list out before the temporary answer is gone. Its elements are the
  // request lines as texts.
  Json log() { return *test(R"({"op":"log"})").get("log"); }
  // The argument is the text of a JSON object, placed into the request as it stands.
  void faults(const std::string& set) { test(R"({"op":"set_faults","faults":)" + set + "}"); }

  // Waits until the request log holds this many lines.
  void wait_logged(size_t lines) {
    // For requests whose answer is held back or does not come at all. The log proves that the
    // program has read them; without this wait, a silent channel could just mean that the request
    // had not arrived yet.
    auto until = std::chrono::steady_clock::now() + kLimit;
    while (log().as_array().size() < lines && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    // ASSERT returns from this function and not from the test, so the caller goes on after the
    // failure.
    ASSERT_GE(log().as_array().size(), lines) << "the program did not read the request";
  }

  // Every object named, fetched page by page: hash -> raw bytes. Each must unpack to its hash.
  std::map<std::string, std::string> fetch(std::vector<std::string> wanted, size_t* pages = nullptr) {
    // Follows the paging to its end: each round asks for what the last answer named in "more".
    // With nine hashes and two objects a page the rounds ask for 9, 7, 5, 3 and 1. An empty list
    // sends nothing and returns an empty map.
    std::map<std::string, std::string> got;
    while (!wanted.empty()) {
      Json params = Json::object();
      for (const std::string& h : wanted) params["hashes"].push_back(h);
      Answer a = engine("holvan.objects", params);
      EXPECT_TRUE(a.ok) << a.raw.substr(0, 500);
      if (!a.ok) break;
      if (pages) ++*pages;
      // The hashes asked for here are expected to be known; one reported missing fails the test
      // and is not asked for again.
      EXPECT_EQ(at(a.result, "/missing"), js("[]"));
      const Json* objects = a.result.get("objects");
      // A page without objects would hand back the same "more" each time and keep the loop
      // running, so it ends the fetch as a failure.
      if (!objects || !objects->is_object() || objects->as_object().empty()) {
        ADD_FAILURE() << "no objects in " << a.raw.substr(0, 500);
        break;
      }
      for (const auto& [hash, value] : objects->as_object()) {
        auto packed = unbase64(value.as_string());
        EXPECT_TRUE(packed) << hash;
        auto raw = packed ? unpack(*packed) : std::nullopt;
        EXPECT_TRUE(raw) << hash;
        // An object that cannot be decoded stays out of the map, so a caller comparing sizes
        // notices it as well.
        if (raw) {
          EXPECT_EQ(hex_hash(*raw), hash);
          got[hash] = *raw;
        }
      }
      // Cleared after the page has been read, so the list holds just what this answer still owes.
      wanted.clear();
      for (const Json& h : a.result.get("more")->as_array()) wanted.push_back(h.as_string());
    }
    return got;
  }

  // Stages the objects and the manifest, then imports at the revision.
  Answer stage_and_import(const std::map<std::string, std::string>& objects, const Json& manifest, uint64_t revision) {
    // With no objects the first request is left out. This is how a manifest is imported whose
    // tiles the program already holds.
    if (!objects.empty()) {
      Json packed = Json::object();
      // Packed first and encoded second. The key is the hash of the raw bytes, which the program
      // checks after undoing both steps.
      for (const auto& [hash, raw] : objects) packed[hash] = base64(pack(raw));
      Answer staged = engine("holvan.stage", Json(JsonObject{{"objects", packed}}));
      EXPECT_TRUE(staged.ok) << staged.raw.substr(0, 500);
    }
    // Objects and manifest need separate requests, because stage refuses both at once, and the
    // objects go first because import refuses a manifest that names an unknown one. Staging is
    // expected to pass even for a manifest with a bad document: its contents are judged at the
    // import.
    Answer staged = engine("holvan.stage", Json(JsonObject{{"manifest", manifest}}));
    EXPECT_TRUE(staged.ok) << staged.raw.substr(0, 500);
    // The revision is the one the manifest was built on. If the document has moved past it, the
    // import is refused as stale.
    return engine("holvan.import", Json(JsonObject{{"revision", Json(revision)}}));
  }

 private:
  Mode mode_;
  fs::path dir_;
  // Members are destroyed in reverse order, so the test port and the control connection go before
  // the program they lead to.
  std::unique_ptr<Program> program_;
  // Null in tool mode, where io() uses the program's standard streams.
  std::unique_ptr<Lines> control_;
  standin_test::TestPort test_;
  uint16_t control_port_ = 0, test_port_ = 0;
  std::string token_, token_file_text_;
  // The id of the last request sent on the current channel; reconnect() sets it back to 0.
  uint64_t counter_ = 0;
};

// An empty object and not null, because a command whose params are anything but an object is
// refused.
const Json kNoParams = Json::object();

// Copies the manifest out before the temporary result that holds it is destroyed.
Json export_manifest(Imara& f) { return *f.ok("holvan.export", kNoParams).get("manifest"); }

class FakeImaraModes : public ::testing::TestWithParam<Mode> {
 protected:
  // Each test gets its own folder and so its own state file, which is why the tests can count on
  // the sample document at revision 1.
  testkit::TempDir dir;
};

// The window's control port: a token that must be trimmed, "auth" before
// anything else on every connection, and requests that do not fit refused
// with a clear text.
TEST(FakeImaraWindow, AuthenticatesEachConnection) {
  testkit::TempDir dir;
  // Started without authentication, so that the first rows below meet a connection that has not
  // been let in.
  Imara f(Mode::window, dir.path(), Options().without_auth());

  struct stat st{};
  ASSERT_EQ(::stat((dir / "token").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the token file is the owner's only";
  EXPECT_NE(f.token_file_text(), f.token()) << "white space around the token";
  EXPECT_TRUE(f.token_file_text().ends_with(f.token() + "\n"));
  EXPECT_FALSE(f.token().empty());

  struct Row {
    std::string name, method;
    Json params;
    bool ok;
    std::string error;
  };
  // The rows run in order on one connection. The refused attempts come first, and the row after
  // them shows that none of them opened the channel; then the trimmed token does, and the export
  // refused at the start goes through.
  const Row rows[] = {
      {"a command before auth", "engine.execute", js(R"({"command":"holvan.export","params":{}})"), false,
       "not authenticated: send auth first"},
      {"a wrong token", "auth", Json(JsonObject{{"token", Json("nope")}}), false, "the control token is not valid"},
      {"the token as the file holds it", "auth", Json(JsonObject{{"token", Json(f.token_file_text())}}), false,
       "the control token is not valid"},
      {"auth without a token", "auth", kNoParams, false, "auth takes {\"token\": text}"},
      {"still not authenticated", "engine.execute", js(R"({"command":"holvan.export","params":{}})"), false,
       "not authenticated"},
      {"the trimmed token", "auth", Json(JsonObject{{"token", Json(f.token())}}), true, ""},
      {"a command after auth", "engine.execute", js(R"({"command":"holvan.export","params":{}})"), true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Answer a = f.call(row.method, row.params);
    EXPECT_EQ(a.ok, row.ok) << a.raw.substr(0, 300);
    EXPECT_NE(a.error.find(row.error), std::string::npos) << a.raw.substr(0, 300);
    if (row.method == "auth" && row.ok) {
      EXPECT_FALSE(a.line.get("result")) << "the auth answer carries no result";
    }
  }

  // A second connection, one after the other, authenticates again and sees the same document.
  const Json before = export_manifest(f);
  // Being let in belongs to the connection and not to the program, so the new one starts refused
  // although the token was accepted before.
  f.reconnect(false);
  EXPECT_EQ(f.engine("holvan.export", kNoParams).error, "not authenticated: send auth first");
  EXPECT_TRUE(f.call("auth", Json(JsonObject{{"token", Json(f.token())}})).ok);
  EXPECT_EQ(export_manifest(f), before);
}

// Requests that do not fit the channel are refused with a clear text, each
// answered under its id (null where the line gave none).
TEST_P(FakeImaraModes, RefusesRequestsThatDoNotFit) {
  Imara f(GetParam(), dir.path());
  struct Row {
    std::string name, line, error;
    Json id;
  };
  // These lines go out as they stand, because send() could not form them. The last column is the
  // id expected back: the request's own, even where it is the refused 7.0, and null where the line
  // is not an object and has none to give.
  const Row rows[] = {
      {"not JSON", "not json", "the request is not JSON", Json()},
      {"not an object", "[1,2]", "the request must be a JSON object", Json()},
      {"an unknown member", R"({"id":7,"method":"engine.execute","params":{},"extra":1})",
       "unexpected member extra in the request", Json(7)},
      {"no params", R"({"id":7,"method":"engine.execute"})", "the request has no params", Json(7)},
      {"an id that is a float", R"({"id":7.0,"method":"engine.execute","params":{}})",
       "the request id must be an unsigned integer", Json(7.0)},
      {"an unknown method", R"({"id":7,"method":"engine.run","params":{}})", "unknown method engine.run", Json(7)},
      {"no command", R"({"id":7,"method":"engine.execute","params":{"params":{}}})",
       "engine.execute takes a \"command\" text", Json(7)},
      {"no command params", R"({"id":7,"method":"engine.execute","params":{"command":"holvan.export"}})",
       "engine.execute takes the command's \"params\"", Json(7)},
      {"an unknown command", R"({"id":7,"method":"engine.execute","params":{"command":"holvan.nothing","params":{}}})",
       "unknown command holvan.nothing", Json(7)},
      {"params that are not an object",
       R"({"id":7,"method":"engine.execute","params":{"command":"holvan.export","params":[]}})",
       "the parameters must be a JSON object", Json(7)},
      {"an unexpected command param",
       R"({"id":7,"method":"engine.execute","params":{"command":"holvan.export","params":{"all":true}}})",
       "unexpected parameter all", Json(7)},
      {"a missing command param",
       R"({"id":7,"method":"engine.execute","params":{"command":"holvan.objects","params":{}}})",
       "missing parameter hashes", Json(7)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    f.io().send(row.line);
    // A stream that has ended reads as null here, so the row fails on its checks.
    Json answer = js(f.io().next().value_or("null"));
    EXPECT_EQ(at(answer, "/ok"), Json(false));
    EXPECT_EQ(at(answer, "/id"), row.id);
    const std::string error = answer.get("error") ? answer.get("error")->as_string() : "";
    EXPECT_NE(error.find(row.error), std::string::npos) << error;
  }
  if (GetParam() == Mode::tool) {
    EXPECT_EQ(f.call("auth", Json(JsonObject{{"token", Json("x")}})).error, "unknown method auth")
        << "the tool knows no token";
  }

  // A request line of exactly the limit is taken; one byte more is refused unread.
  std::string line = R"({"id":90,"method":"engine.execute","params":{"command":"holvan.export","params":{}}})";
  // Spaces after the closing brace leave the JSON unchanged, so length is the one thing that
  // differs: this line has 1048575 bytes and the next has 1048576.
  line.append(kRequestLimit - line.size(), ' ');
  f.io().send(line);
  EXPECT_EQ(at(js(f.io().next().value_or("null")), "/ok"), Json(true));
  f.io().send(line + " ");
  Json over = js(f.io().next().value_or("null"));
  EXPECT_EQ(at(over, "/error"), Json("the request is over the 1 MiB limit"));
  // The line does carry id 90, but it is refused by its length before it is parsed, so the answer
  // has no id to give.
  EXPECT_EQ(at(over, "/id"), Json());
}

// The whole trip of an update: the export, the objects fetched page by page,
// the objects and manifest staged, the import at the document's revision.
TEST_P(FakeImaraModes, ExportStageImportRoundTrip) {
  Imara f(GetParam(), dir.path());
  // Two objects a page make fetch() go through several rounds. Setting this fault does not touch
  // the document, which is still at revision 1 below.
  f.faults(R"({"page_objects":2})");
  Json exported = f.ok("holvan.export", kNoParams);
  EXPECT_EQ(at(exported, "/revision"), Json(1));
  Json manifest = *exported.get("manifest");
  ASSERT_TRUE(at(manifest, "/thumbnail") && at(manifest, "/composite"));
  EXPECT_EQ(at(manifest, "/document/layers/0/content/kind"), Json("raster"));
  EXPECT_EQ(at(manifest, "/document/layers/1/content/kind"), Json("group"));
  EXPECT_EQ(at(manifest, "/document/layers/1/content/children/0/content/kind"), Json("text"));
  EXPECT_EQ(at(manifest, "/document/layers/2/content/kind"), Json("adjustment"));
  EXPECT_EQ(at(manifest, "/document/layers/1/content/children/1/content/raster/tiles/0/tx"), Json(-1))
      << "tiles left of the origin";

  // Besides the tiles this list holds the thumbnail and the composite, which are fetched in the
  // same way.
  const std::vector<std::string> named = all_hashes(manifest);
  size_t pages = 0;
  auto objects = f.fetch(named, &pages);
  EXPECT_EQ(objects.size(), named.size());
  // Rounds up: five hashes need (5 + 1) / 2 = 3 pages, the last with one object.
  EXPECT_EQ(pages, (named.size() + 1) / 2) << "two objects a page";
  for (const auto& [hash, raw] : objects) {
    // The previews are left out of the size check, since they are not tiles.
    if (hash != at(manifest, "/thumbnail")->as_string() && hash != at(manifest, "/composite")->as_string()) {
      EXPECT_EQ(raw.size(), kTileBytes);
    }
  }

  // The daemon's update: a layer renamed, a new tile, the layer map in the metadata.
  Json document = *manifest.get("document");
  // A tile of one repeated byte that the program has not been given, so it has to be staged before
  // the manifest that names it.
  const std::string tile(kTileBytes, '\x7f');
  const std::string tile_hash = hex_hash(tile);
  document["layers"].as_array()[0]["name"] = "Paper";
  document["layers"].as_array()[0]["content"]["raster"]["tiles"].push_back(
      Json(JsonObject{{"hash", Json(tile_hash)}, {"tx", Json(5)}, {"ty", Json(-3)}}));
  // A pair of key and text. The text is itself JSON, escaped, and has to come back as the same
  // text.
  document["metadata"]["text"].push_back(js(R"(["holvan.layers","{\"1\":\"00aa11bb22cc33dd\"}"])"));
  Json staged = Json::object();
  // The staged manifest brings no previews; the export after the import has a thumbnail all the
  // same.
  staged["composite"] = nullptr;
  staged["document"] = document;
  staged["thumbnail"] = nullptr;

  // The document is still at the revision it was exported at, so the import is accepted and moves
  // it from 1 to 2.
  Answer imported = f.stage_and_import({{tile_hash, tile}}, staged, 1);
  ASSERT_TRUE(imported.ok) << imported.raw;
  EXPECT_EQ(at(imported.result, "/revision"), Json(2));
  Json again = f.ok("holvan.export", kNoParams);
  EXPECT_EQ(at(again, "/revision"), Json(2));
  EXPECT_EQ(at(again, "/manifest/document"), document) << "the staged document, kept as it came";
  EXPECT_NE(at(again, "/manifest/thumbnail"), Json()) << "the editor draws its own previews";
  EXPECT_EQ(f.fetch({tile_hash})[tile_hash], tile);

  // The revision has moved on: an import built on 1 is stale.
  Answer stale = f.stage_and_import({}, staged, 1);
  // The same manifest that was accepted a moment ago; what fails it is the revision, 1 against the
  // document's 2.
  EXPECT_FALSE(stale.ok);
  EXPECT_NE(stale.error.find("changed since revision"), std::string::npos) << stale.error;
  EXPECT_EQ(stale.error, "document changed since revision 1");
  EXPECT_EQ(at(f.document(), "/revision"), Json(2)) << "a refused import changes nothing";
}

// What stage and import refuse, each leaving the document as it was.
TEST_P(FakeImaraModes, StageAndImportRefusals) {
  Imara f(GetParam(), dir.path());
  const std::string raw = "some bytes of an object";
  const std::string hash = hex_hash(raw);
  const std::string packed = pack(raw);
  // A stage request for one object: the hash it claims and the text sent for it. Most rows break
  // one of the two.
  auto objects = [](const std::string& h, const std::string& v) {
    return Json(JsonObject{{"objects", Json(JsonObject{{h, Json(v)}})}});
  };
  struct Row {
    std::string name;
    Json params;
    std::string error;
  };
  // Each row stops at a different check. "YWI" is "ab" without its "="; base64(raw) is good Base64
  // around bytes that were not compressed; the frame cut short lacks its last two bytes, and the
  // next has one byte too many.
  const Row stage_rows[] = {
      {"bytes of another hash", objects(hex_hash("other"), base64(packed)), "does not unpack to its hash"},
      {"the hash in capitals", objects(std::string(hash.size(), 'A'), base64(packed)), "does not unpack to its hash"},
      {"not Base64", objects(hash, "!!!!"), "not Base64 text"},
      {"Base64 without its padding", objects(hash, "YWI"), "not Base64 text"},
      {"not a frame", objects(hash, base64(raw)), "not a Zstandard frame"},
      {"a frame cut short", objects(hash, base64(packed.substr(0, packed.size() - 2))), "cut short"},
      {"bytes after the frame", objects(hash, base64(packed + "x")), "bytes follow the Zstandard frame"},
      {"a value that is no text", Json(JsonObject{{"objects", Json(JsonObject{{hash, Json(1)}})}}),
       "is not a Base64 text"},
      {"objects and manifest at once", js(R"({"objects":{},"manifest":{}})"), "either \"objects\" or \"manifest\""},
      {"a manifest that is no object", js(R"({"manifest":[]})"), "the manifest must be a JSON object"},
  };
  for (const Row& row : stage_rows) {
    SCOPED_TRACE(row.name);
    Answer a = f.engine("holvan.stage", row.params);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.error.find(row.error), std::string::npos) << a.error;
  }
  // A refused batch keeps none of its objects, the good ones included.
  Json mixed = Json::object();
  // The same good frame twice, once under its own hash and once under the hash of other bytes, so
  // that half of the batch is right.
  mixed["objects"][hash] = base64(packed);
  mixed["objects"][hex_hash("other")] = base64(packed);
  EXPECT_FALSE(f.engine("holvan.stage", mixed).ok);
  Json objects_now = *f.document().get("objects");
  for (const Json& h : objects_now.as_array()) EXPECT_NE(h, Json(hash));

  // The manifest rows above were refused, so there is still nothing to import.
  EXPECT_EQ(f.engine("holvan.import", js(R"({"revision":1})")).error, "no manifest is staged");

  const Json manifest = export_manifest(f);
  // The exported manifest with its document replaced, so that the document is what the import
  // objects to.
  auto with_document = [&](const Json& document) {
    Json m = manifest;
    m["document"] = document;
    return m;
  };
  // One more tile whose hash was neither in the export nor staged.
  Json unknown_tile = *manifest.get("document");
  unknown_tile["layers"].as_array()[0]["content"]["raster"]["tiles"].push_back(
      Json(JsonObject{{"hash", Json(hex_hash("never staged"))}, {"tx", Json(9)}, {"ty", Json(9)}}));
  Json twice = *manifest.get("document");
  twice["layers"].push_back(twice["layers"].as_array()[0]);
  Json no_id = *manifest.get("document");
  no_id["layers"].as_array()[0].as_object().erase("id");
  const Row import_rows[] = {
      {"a tile never staged", with_document(unknown_tile), "names object " + hex_hash("never staged")},
      {"two layers under one id", with_document(twice), "two layers with id 1"},
      {"a layer without id", with_document(no_id), "a layer without an id"},
      {"a document that is no object", with_document(Json(3)), "the staged document is not an object"},
      {"no document", js(R"({"thumbnail":null})"), "the staged manifest has no document"},
  };
  for (const Row& row : import_rows) {
    SCOPED_TRACE(row.name);
    // Revision 1 is right for each row, because the refusals before it changed nothing. The error
    // is therefore about the document and not about staleness.
    Answer a = f.stage_and_import({}, row.params, 1);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.error.find(row.error), std::string::npos) << a.error;
  }
  // The float 1.0 is refused although it equals the current revision: the revision has to be an
  // unsigned integer. The other two are negative and missing.
  for (const char* bad : {R"({"revision":1.0})", R"({"revision":-1})", R"({})"}) {
    EXPECT_FALSE(f.engine("holvan.import", bad).ok) << bad;
  }
  EXPECT_EQ(at(f.document(), "/revision"), Json(1));
  EXPECT_EQ(export_manifest(f), manifest);
}

// "holvan.objects" answers in pages: at most so many objects and so many
// packed bytes, except that one object alone always fits; the rest is named
// in "more", unknown hashes in "missing".
TEST_P(FakeImaraModes, ObjectsComeInPages) {
  // Four more layers with six tiles each bring the list to 24 hashes or more, enough to need
  // several pages of five.
  Imara f(GetParam(), dir.path(), Options().with_faults(R"({"layers":4,"tiles_per_layer":6})"));
  const std::vector<std::string> named = all_hashes(export_manifest(f));
  ASSERT_GE(named.size(), 24u);
  struct Row {
    std::string name, faults;
    size_t first_page;
  };
  // The last column is how many objects the first page should hold; null puts a cap back to its
  // default, under which the whole list fits.
  const Row rows[] = {
      {"the defaults", R"({"page_objects":null,"page_bytes":null})", named.size()},
      {"five objects a page", R"({"page_objects":5})", 5},
      {"a byte cap below any object", R"({"page_objects":null,"page_bytes":1})", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The faults can be switched while the program runs, so one program serves the three rows and
    // the list of hashes stays valid.
    f.faults(row.faults);
    Json params = Json::object();
    for (const std::string& h : named) params["hashes"].push_back(h);
    // Neither this hash nor the repeated one may change the counts below: the first is expected in
    // "missing" and nowhere else.
    params["hashes"].push_back(hex_hash("unknown"));
    params["hashes"].push_back(named[0]);  // asked twice, given once
    Json page = f.ok("holvan.objects", params);
    EXPECT_EQ(at(page, "/objects")->as_object().size(), row.first_page);
    EXPECT_EQ(at(page, "/more")->as_array().size(), named.size() - row.first_page);
    EXPECT_EQ(at(page, "/missing"), Json(Json::Array{Json(hex_hash("unknown"))}));
    std::set<std::string> seen;
    for (const auto& [h, v] : page.get("objects")->as_object()) seen.insert(h);
    // insert() reports false for a hash already seen, which catches one that is named both in the
    // page and in "more", or twice in "more".
    for (const Json& h : page.get("more")->as_array()) EXPECT_TRUE(seen.insert(h.as_string()).second);
    EXPECT_EQ(seen, std::set<std::string>(named.begin(), named.end())) << "every object in a page or in more";
    EXPECT_EQ(f.fetch(named).size(), named.size());
  }
}

// The demo document's four commands make a white canvas, a raster layer
// with real painted tiles and an exposure adjustment layer.
TEST_P(FakeImaraModes, DemoCommandsMakeTheDemoDocument) {
  Imara f(GetParam(), dir.path());
  // Replaces the sample document. Its layers go, but the revision counts on from 1.
  f.ok("file.new", R"({"background":"white","height":400,"name":"Holvan demo","width":640})");
  f.ok("layer.new.layer", R"({"name":"Retouch"})");
  // A point is x, y and a third number that may be left out, as the single point [40,40] further
  // down shows.
  Json stroke = f.ok("paint.stroke", R"({"color":"#c03020","points":[[40,40,1],[300,120,1],[600,360,1]],"size":24})");
  f.ok("layer.newAdjustmentLayer.exposure", R"({"exposure":0.0,"gamma":1.0,"offset":0.0})");

  Json exported = f.ok("holvan.export", kNoParams);
  // The document starts at revision 1 and four commands follow, which makes 5.
  EXPECT_EQ(at(exported, "/revision"), Json(5)) << "each command is a change";
  const Json document = *at(exported, "/manifest/document");
  EXPECT_EQ(at(document, "/name"), Json("Holvan demo"));
  EXPECT_EQ(at(document, "/width"), Json(640));
  EXPECT_EQ(at(document, "/metadata/text"), js("[]"));
  const Json::Array& layers = document.get("layers")->as_array();
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_EQ(at(layers[0], "/name"), Json("Background"));
  EXPECT_EQ(at(layers[0], "/content/raster/default"), Json("#ffffffff")) << "a white canvas";
  EXPECT_EQ(at(layers[1], "/name"), Json("Retouch"));
  // The request names no layer. The answer tells which one was painted, here the raster layer
  // added just before.
  EXPECT_EQ(at(stroke, "/layer"), at(layers[1], "/id"));
  EXPECT_EQ(at(layers[2], "/content/kind"), Json("adjustment"));
  EXPECT_EQ(at(layers[2], "/content/adjustment/gamma"), Json(1.0));
  std::set<uint64_t> ids;
  for (const Json& l : layers) ids.insert(l.get("id")->as_u64());
  EXPECT_EQ(ids.size(), 3u);

  // The stroke's tiles hold its colour where it passed, and nothing elsewhere.
  const Json tiles_value = *at(layers[1], "/content/raster/tiles");
  // A reference into tiles_value, which is why that copy is a named variable: a temporary would be
  // gone by the next line.
  const Json::Array& tiles = tiles_value.as_array();
  EXPECT_EQ(at(stroke, "/tiles"), Json(static_cast<uint64_t>(tiles.size())));
  std::vector<std::string> hashes;
  std::set<std::pair<int64_t, int64_t>> places;
  for (const Json& t : tiles) {
    hashes.push_back(t.get("hash")->as_string());
    // Reading the tile numbers as unsigned is enough here, because the stroke stays inside the
    // canvas, where none is negative.
    places.insert({static_cast<int64_t>(t.get("tx")->as_u64()), static_cast<int64_t>(t.get("ty")->as_u64())});
  }
  // A tile's number is the pixel divided by 64 and rounded down: 40 gives 0, 600 gives 9 and 360
  // gives 5. Tile (9, 0) covers x 576 to 639 and y 0 to 63, which the path does not come near.
  EXPECT_TRUE(places.contains({0, 0})) << "the stroke starts at (40, 40)";
  EXPECT_TRUE(places.contains({9, 5})) << "and ends at (600, 360)";
  EXPECT_FALSE(places.contains({9, 0}));
  auto raw = f.fetch(hashes);
  // The stroke's colour #c03020 as one pixel, red, green, blue and then full opacity.
  const std::string red("\xc0\x30\x20\xff", 4);
  // The first tile in the list is expected to be (0, 0), the one in which the stroke begins.
  const std::string& first = raw[tiles[0].get("hash")->as_string()];
  ASSERT_EQ(first.size(), kTileBytes);
  // The byte offset of pixel (40, 40): 40 rows of 64 pixels and 40 more make 2600 pixels, and four
  // bytes each make 10400.
  const size_t at_40_40 = (40 * 64 + 40) * 4;
  EXPECT_EQ(first.substr(at_40_40, 4), red);
  EXPECT_EQ(first.substr(0, 4), std::string(4, '\0')) << "transparent outside the stroke";

  // A second stroke over the first repaints those tiles in place.
  f.ok("paint.stroke", R"({"color":"#102030","points":[[40,40]],"size":4})");
  const Json after = *at(f.ok("holvan.export", kNoParams), "/manifest/document/layers/1/content/raster/tiles");
  // A stroke of size 4 at (40, 40) lies inside tile (0, 0). The number of tiles stays the same and
  // the first gets a new hash, since its bytes have changed.
  EXPECT_EQ(after.as_array().size(), tiles.size());
  EXPECT_NE(at(after, "/0/hash"), at(Json(tiles), "/0/hash"));

  // The demo commands take exactly their parameters.
  struct Row {
    std::string command, params, error;
  };
  // One fault a row: a parameter left out, one too many, or one of the wrong type or range. A size
  // of 0 is refused, and so are an empty list of points and a point with a single number.
  const Row rows[] = {
      {"file.new", R"({"background":"white","height":400,"name":"x"})", "missing parameter width"},
      {"file.new", R"({"background":"white","height":400,"name":"x","width":640,"dpi":72})", "unexpected parameter dpi"},
      {"file.new", R"({"background":"mauve","height":400,"name":"x","width":640})", "background must be a colour"},
      {"file.new", R"({"background":"white","height":400.0,"name":"x","width":640})", "height must be an unsigned integer"},
      {"layer.new.layer", R"({"name":7})", "name must be a text"},
      {"layer.new.layer", R"({})", "missing parameter name"},
      {"paint.stroke", R"({"color":"red","points":[[1,1,1]],"size":24})", "color must be"},
      {"paint.stroke", R"({"color":"#c03020","points":[],"size":24})", "points must be a list"},
      {"paint.stroke", R"({"color":"#c03020","points":[[1]],"size":24})", "points must be a list"},
      {"paint.stroke", R"({"color":"#c03020","points":[[1,1,1]],"size":0})", "size must be a number above 0"},
      {"paint.stroke", R"({"color":"#c03020","points":[[1,1,1]],"size":24,"opacity":1})", "unexpected parameter opacity"},
      {"layer.newAdjustmentLayer.exposure", R"({"exposure":"0","gamma":1.0,"offset":0.0})", "exposure must be a number"},
      {"layer.newAdjustmentLayer.exposure", R"({"exposure":0.0,"gamma":1.0})", "missing parameter offset"},
  };
  // Holds the revision as well as the manifest, so a refused command that still counted as a
  // change would be noticed.
  const Json before = f.document();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command + " " + row.params);
    Answer a = f.engine(row.command, row.params);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.error.find(row.error), std::string::npos) << a.error;
  }
  EXPECT_EQ(f.document(), before) << "a refused command changes nothing";

  // With no raster layer left, a stroke has nowhere to go.
  for (const Json& l : layers)
    if (at(l, "/content/kind") == Json("raster"))
      f.test(Json(JsonObject{{"op", Json("delete_layer")}, {"id", *l.get("id")}}));
  // The loop above walked a copy of the layers, so deleting them in the program did not disturb
  // it. The parameters here are good, which leaves the missing layer as the reason for the
  // refusal.
  EXPECT_EQ(f.engine("paint.stroke", R"({"color":"#c03020","points":[[1,1]],"size":2})").error,
            "no raster layer to paint on");
}

// Two editors started with the same seed hold the same document, the demo's
// strokes included; another seed changes the pixels, not the layer ids.
TEST(FakeImaraSeed, SameSeedSameDocument) {
  // Returns the manifest before and after the demo commands. The first has to be taken at once,
  // because file.new replaces the seeded sample.
  auto demo = [](Imara& f) {
    Json start = export_manifest(f);
    f.ok("file.new", R"({"background":"white","height":400,"name":"Holvan demo","width":640})");
    f.ok("layer.new.layer", R"({"name":"Retouch"})");
    f.ok("paint.stroke", R"({"color":"#c03020","points":[[40,40,1],[300,120,1],[600,360,1]],"size":24})");
    return std::pair{start, export_manifest(f)};
  };
  // Three folders, because a shared state file would hand the second program the document of the
  // first and the seeds would not matter.
  testkit::TempDir a, b, c;
  // The equal seeds run in different modes, so the comparison also shows that the mode has no
  // influence on the document.
  Imara one(Mode::tool, a.path(), Options().with_seed(7));
  Imara two(Mode::window, b.path(), Options().with_seed(7));
  Imara other(Mode::tool, c.path(), Options().with_seed(8));
  auto [start_one, demo_one] = demo(one);
  auto [start_two, demo_two] = demo(two);
  auto [start_other, demo_other] = demo(other);
  EXPECT_EQ(start_one, start_two);
  EXPECT_EQ(demo_one, demo_two);
  // Compares the sorted hash lists: other pixels give other hashes, while the ids below still have
  // to match.
  EXPECT_NE(all_hashes(start_one), all_hashes(start_other));
  Json layers_one = *at(start_one, "/document/layers"), layers_other = *at(start_other, "/document/layers");
  ASSERT_EQ(layers_one.as_array().size(), layers_other.as_array().size());
  for (size_t i = 0; i < layers_one.as_array().size(); ++i)
    EXPECT_EQ(at(layers_one, "/" + std::to_string(i) + "/id"), at(layers_other, "/" + std::to_string(i) + "/id"));
  // Fetches the objects from both programs and compares the bytes themselves.
  EXPECT_EQ(one.fetch(all_hashes(demo_one)), two.fetch(all_hashes(demo_two)));
}

// A killed and restarted editor finds its document, revision and objects as
// they were left; a new one on the same file goes on from there.
TEST_P(FakeImaraModes, RestartKeepsTheDocument) {
  // Declared outside the block so that it outlives the first program.
  Json before;
  {
    Imara f(GetParam(), dir.path());
    Json manifest = export_manifest(f);
    Json staged = manifest;
    const std::string tile(kTileBytes, '\x11');
    // The changes up to the kill are an import, a painted tile and a new layer, so the revision
    // goes from 1 to 4. Each kind has to reach the state file.
    staged["document"]["layers"].as_array()[0]["content"]["raster"]["tiles"].push_back(
        Json(JsonObject{{"hash", Json(hex_hash(tile))}, {"tx", Json(-7)}, {"ty", Json(2)}}));
    staged["document"]["metadata"]["text"].push_back(js(R"(["holvan.layers","{}"])"));
    ASSERT_TRUE(f.stage_and_import({{hex_hash(tile), tile}}, staged, 1).ok);
    f.test(R"({"op":"paint_tile","layer":4,"tx":3,"ty":3,"seed":99})");
    f.ok("layer.new.layer", R"({"name":"Late"})");
    before = f.document();
    // SIGKILL cannot be caught, so the program has no chance to save on its way out: what it has
    // answered for must already be in the file.
    f.program().signal(SIGKILL);
  }
  // Same folder, no seed and no faults: what this program shows comes from the state file.
  Imara again(GetParam(), dir.path());
  EXPECT_EQ(again.document(), before);
  // The manifest alone is not enough. The objects it names, the staged and the painted tile among
  // them, have to be there as well.
  EXPECT_EQ(again.fetch(all_hashes(*before.get("manifest"))).size(), all_hashes(*before.get("manifest")).size());
  Json added = again.ok("layer.new.layer", R"({"name":"After"})");
  // The sample uses ids 1 to 5, so "Late" at index 3 has 6 and the new layer gets 7. The counter
  // has to survive the restart for this.
  EXPECT_EQ(at(added, "/id"), Json(at(before, "/manifest/document/layers/3/id")->as_u64() + 1))
      << "no layer id is given twice";
  EXPECT_EQ(at(again.document(), "/revision"), Json(at(before, "/revision")->as_u64() + 1));
}

// Groups nested deeper than a JSON reader's nesting budget survive a restart:
// the export line reads back the same, byte for byte.
TEST(FakeImaraState, DeepDocumentSurvivesARestart) {
  testkit::TempDir dir;
  std::string line;
  // Sent as a fixed text with id 1 to both programs, so that the two answers can be compared as
  // whole lines without parsing either.
  const std::string request = R"({"id":1,"method":"engine.execute","params":{"command":"holvan.export","params":{}}})";
  {
    // The depth is given to the first program alone, so the groups in the second can come from the
    // state file and from nowhere else.
    Imara f(Mode::tool, dir.path(), Options().with_faults(R"({"depth":80})"));
    f.io().send(request);
    line = f.io().next().value_or("");
    f.program().signal(SIGKILL);
  }
  // Makes sure that the deep groups are really there; two equal short answers would prove nothing.
  EXPECT_NE(line.find("\"name\":\"Group 80\""), std::string::npos);
  Imara again(Mode::tool, dir.path());
  again.io().send(request);
  EXPECT_EQ(again.io().next().value_or(""), line);
}

// What a user does on the test port shows in the next export, each edit a
// new revision; a refused edit changes nothing.
TEST_P(FakeImaraModes, UserEditsShowInTheExport) {
  Imara f(GetParam(), dir.path());
  const Json start = export_manifest(f);
  // The sample: 1 Background, 2 Group (3 Title, 4 Paint), 5 Exposure.
  struct Row {
    std::string name, request, pointer, expect;
  };
  // The rows build on one another in a single program. Layer 1 starts with two tiles, so a new one
  // lands at index 2; layer 5 becomes 6 in its old place; and with group 2 deleted, "Exposure"
  // moves from index 2 to 1.
  const Row rows[] = {
      {"edit a layer", R"({"op":"edit_layer","id":3,"set":{"opacity":0.5,"visible":null}})",
       "/document/layers/1/content/children/0/opacity", "0.5"},
      {"a renamed layer", R"({"op":"edit_layer","id":3,"set":{"name":"Heading"}})",
       "/document/layers/1/content/children/0/name", R"("Heading")"},
      {"edit the document", R"({"op":"edit_document","set":{"selection":{"rect":[0,0,10,10]}}})",
       "/document/selection/rect/2", "10"},
      {"a new tile", R"({"op":"paint_tile","layer":1,"tx":-2,"ty":-2,"seed":5})",
       "/document/layers/0/content/raster/tiles/2/tx", "-2"},
      {"a repainted tile keeps its place", R"({"op":"paint_tile","layer":1,"tx":0,"ty":0,"seed":6})",
       "/document/layers/0/content/raster/tiles/0/tx", "0"},
      {"a tile of another plane", R"({"op":"paint_tile","layer":4,"plane":"/content/raster","tx":1,"ty":1,"seed":6})",
       "/document/layers/1/content/children/1/content/raster/tiles/3/ty", "1"},
      {"a layer made again under a new id", R"({"op":"recreate_layer","id":5})", "/document/layers/2/id", "6"},
      {"a deleted layer", R"({"op":"delete_layer","id":2})", "/document/layers/1/name", R"("Exposure")"},
  };
  // Raised inside the check for each row, so the eight edits take it from 1 to 9.
  uint64_t revision = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json answer = f.test(row.request);
    EXPECT_EQ(at(answer, "/revision"), Json(++revision));
    Json exported = f.ok("holvan.export", kNoParams);
    EXPECT_EQ(at(exported, "/revision"), Json(revision));
    EXPECT_EQ(at(exported, "/manifest" + row.pointer), js(row.expect)) << text(exported).substr(0, 2000);
  }
  // Taken before the next tile is painted. It serves to compare the recreated layer with the one
  // it replaced.
  Json manifest = export_manifest(f);
  // The painted tile is the one the test port names, with seeded bytes.
  Json painted = f.test(R"({"op":"paint_tile","layer":1,"tx":8,"ty":8,"seed":5})");
  EXPECT_EQ(at(painted, "/hash"), at(export_manifest(f), "/document/layers/0/content/raster/tiles/2/hash"))
      << "the same seed paints the same bytes";
  Json object = f.test(Json(JsonObject{{"op", Json("object")}, {"hash", *painted.get("hash")}}));
  // The test port gives an object's raw bytes in Base64, with no Zstandard frame around them, so
  // there is no unpack() here.
  EXPECT_EQ(hex_hash(unbase64(object.get("bytes")->as_string()).value_or("")), painted.get("hash")->as_string());
  // The recreated layer kept its content.
  EXPECT_EQ(at(manifest, "/document/layers/1/content"), at(start, "/document/layers/2/content"));

  const Json before = f.document();
  // Each request has one thing wrong, such as a layer that does not exist, a change to an id or to
  // the list of layers, a tile on a text layer, or a tile number that is not whole.
  for (const std::string& refused : {
           std::string(R"({"op":"edit_layer","id":99,"set":{"name":"x"}})"),
           std::string(R"({"op":"edit_layer","id":1,"set":{"id":7}})"),
           std::string(R"({"op":"edit_layer","id":1,"set":{"name":"x"},"also":1})"),
           std::string(R"({"op":"edit_document","set":{"layers":[]}})"),
           std::string(R"({"op":"paint_tile","layer":3,"tx":0,"ty":0,"seed":1})"),
           std::string(R"({"op":"paint_tile","layer":1,"plane":"/nothing","tx":0,"ty":0,"seed":1})"),
           std::string(R"({"op":"paint_tile","layer":1,"tx":0.5,"ty":0,"seed":1})"),
           std::string(R"({"op":"recreate_layer","id":99})"),
           std::string(R"({"op":"delete_layer"})"),
           std::string(R"({"op":"repaint"})"),
           std::string(R"({"no_op":1})"),
       }) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(at(f.test_raw(refused), "/ok"), Json(false));
  }
  EXPECT_EQ(f.document(), before);
}

// A user's edit between the staged manifest and the import makes the import
// stale; the edit it names is the one the user made then, once.
TEST_P(FakeImaraModes, UserEditBetweenStageAndImport) {
  struct Row {
    std::string name, request, pointer, expect;
  };
  // Each pointer names the place where the edit should show. The first row changes no content, so
  // it expects the sample's own opacity of 1.0.
  const Row rows[] = {
      {"only the revision", R"({"op":"user_edit_between_stage_and_import"})",
       "/document/layers/1/content/children/0/opacity", "1.0"},
      {"a layer edit",
       R"({"op":"user_edit_between_stage_and_import","edit":{"op":"edit_layer","id":3,"set":{"opacity":0.5}}})",
       "/document/layers/1/content/children/0/opacity", "0.5"},
      {"a painted tile",
       R"({"op":"user_edit_between_stage_and_import","edit":{"op":"paint_tile","layer":1,"tx":-2,"ty":-2,"seed":5}})",
       "/document/layers/0/content/raster/tiles/2/tx", "-2"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A folder of its own gives each row a program without a state file, and so the sample at
    // revision 1.
    const fs::path folder = dir / std::to_string(++n);
    fs::create_directories(folder);
    Imara f(GetParam(), folder);
    f.test(row.request);
    const Json manifest = export_manifest(f);
    EXPECT_EQ(at(f.document(), "/revision"), Json(1)) << "nothing happens before a manifest is staged";
    // Staging the manifest sets off the armed edit, which moves the document from 1 to 2. The
    // import that follows still names 1 and is refused.
    Answer stale = f.stage_and_import({}, manifest, 1);
    EXPECT_EQ(stale.error, "document changed since revision 1");
    EXPECT_EQ(at(f.document(), "/revision"), Json(2));
    // The refused import leaves the staged manifest in place.
    EXPECT_EQ(at(f.document(), "/staged"), Json(true));
    EXPECT_EQ(at(export_manifest(f), row.pointer), js(row.expect)) << text(export_manifest(f)).substr(0, 2000);
    // Stages a manifest once more. Were the edit still armed, the revision would go to 3 and this
    // import at 2 would be refused.
    Answer next = f.stage_and_import({}, manifest, 2);
    EXPECT_TRUE(next.ok) << "the edit comes once: " << next.raw;
  }

  // An edit that does not fit the document now is refused at once, and nothing is armed.
  Imara f(GetParam(), dir.path());
  // A layer that does not exist, an operation that is no edit, an edit that is no object, and a
  // member too many.
  for (const std::string& refused : {
           std::string(R"({"op":"user_edit_between_stage_and_import","edit":{"op":"edit_layer","id":99,"set":{}}})"),
           std::string(R"({"op":"user_edit_between_stage_and_import","edit":{"op":"exit"}})"),
           std::string(R"({"op":"user_edit_between_stage_and_import","edit":"paint"})"),
           std::string(R"({"op":"user_edit_between_stage_and_import","also":1})"),
       }) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(at(f.test_raw(refused), "/ok"), Json(false));
  }
  const Json before = f.document();
  // An armed edit would have moved the revision at the staging step, so success at revision 1
  // shows that none was left behind.
  EXPECT_TRUE(f.stage_and_import({}, export_manifest(f), 1).ok);
  EXPECT_EQ(at(f.document(), "/manifest"), at(before, "/manifest")) << "the refused edits were tried and undone";
}

// Every request line is logged as it came, in memory for the test port and
// in the log file, which outlives the process and gathers every tool started on it.
TEST(FakeImaraLog, KeepsEveryRequestLine) {
  testkit::TempDir dir;
  const std::string file = (dir / "requests.log").string();
  // The first line has unusual spacing, so a log that wrote the JSON anew would not match it, and
  // the second is not JSON at all.
  const std::vector<std::string> lines{
      R"({ "id" : 1, "method":"engine.execute","params":{"command":"holvan.export","params":{}}})",
      "not json at all",
      R"({"id":2,"method":"engine.execute","params":{"command":"holvan.objects","params":{"hashes":[]}}})",
  };
  {
    Imara f(Mode::tool, dir.path(), Options().with_log(file));
    for (const std::string& l : lines) {
      f.io().send(l);
      // Waits for the answer, which shows that the line has been read before the log is looked at.
      f.io().next();
    }
    Json log = f.log();
    ASSERT_EQ(log.as_array().size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(log.as_array()[i], Json(lines[i]));
    // Empties the list in memory. The file keeps its lines, as the check at the end shows.
    f.test(R"({"op":"clear_log"})");
    EXPECT_EQ(f.log(), js("[]"));
  }
  {
    // Another mode on the same log file, which has to add to it rather than start it over.
    Imara w(Mode::window, dir.path(), Options().with_log(file));
    w.io().send(lines[0]);
    w.io().next();
    // The constructor's "auth" was the first line. Requests to the test port are not counted.
    EXPECT_EQ(w.log().as_array().size(), 2u) << "the auth line and the export";
  }
  auto written = read_file(file);
  ASSERT_TRUE(written);
  // The first program's lines stand at the start and the second's export at the end, with the
  // "auth" line in between.
  EXPECT_TRUE(written->starts_with(lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n"));
  EXPECT_TRUE(written->ends_with("\n" + lines[0] + "\n"));
  EXPECT_NE(written->find("\"method\":\"auth\""), std::string::npos);
}

// How each mode ends, always with code 0: the window at SIGINT or SIGTERM,
// the tool when its input ends, either at the test port's "exit".
TEST(FakeImaraEnd, EachWayOfEndingIsClean) {
  struct Row {
    std::string name;
    Mode mode;
    std::function<void(Imara&)> end;
  };
  const Row rows[] = {
      {"SIGTERM", Mode::window, [](Imara& f) { f.program().signal(SIGTERM); }},
      {"SIGINT", Mode::window, [](Imara& f) { f.program().signal(SIGINT); }},
      {"the end of input", Mode::tool, [](Imara& f) { f.io().close_output(); }},
      {"exit in the window", Mode::window, [](Imara& f) { EXPECT_EQ(at(f.test(R"({"op":"exit"})"), "/ok"), Json(true)); }},
      {"exit in the tool", Mode::tool, [](Imara& f) { EXPECT_EQ(at(f.test(R"({"op":"exit"})"), "/ok"), Json(true)); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::TempDir dir;
    Imara f(row.mode, dir.path());
    // An answered command first, so that the ending is that of a program known to be running.
    EXPECT_TRUE(f.engine("holvan.export", kNoParams).ok);
    row.end(f);
    // A crash brought on by a fault ends with 3, so 0 tells an orderly end from that.
    EXPECT_EQ(f.program().wait(), 0);
  }
}

// `fake-imara send` carries one test port request from a shell: the answer on
// standard output, the exit code 0 for "ok" and 1 otherwise.
TEST(FakeImaraSend, CarriesOneTestPortRequest) {
  testkit::TempDir dir;
  Imara f(Mode::window, dir.path());
  struct Row {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string out;
  };
  // Without a request the command ends with 2 and prints nothing on standard output. The first row
  // is the first change to the document, hence revision 2 in its answer.
  const Row rows[] = {
      {"a user's edit", {"--json", R"({"op":"edit_layer","id":1,"set":{"name":"Paper"}})"}, 0, R"({"id":1,"ok":true,"revision":2})"},
      {"a refused one", {"--json", R"({"op":"edit_layer","id":99,"set":{}})"}, 1, R"({"error":"no layer 99","ok":false})"},
      {"no JSON given", {}, 2, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args{FAKE_IMARA_PATH, "send", "--port", std::to_string(f.test_port())};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const fs::path out = dir / "out.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to a file that is emptied for each row, so the output of an earlier row
    // cannot pass for this one's. Messages on standard error are dropped.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const pid_t pid = testkit::spawn(args, {}, &actions);
    ASSERT_GT(pid, 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The file is read after the child has ended, when its output is complete.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), row.code);
    EXPECT_EQ(read_file(out).value_or(""), row.out.empty() ? "" : row.out + "\n");
  }
  // The edit has reached the running program and shows on its control channel.
  EXPECT_EQ(at(export_manifest(f), "/document/layers/0/name"), Json("Paper"));
}

// Each fault, switched on the test port (or given at start), and what it
// does to the channel in either mode.
TEST(FakeImaraFaults, EachFaultShowsOnTheWire) {
  struct Row {
    std::string name;
    std::vector<Mode> modes;
    std::string faults;
    // True puts the faults in the environment, false sets them on the test port once the program
    // runs. The refused token needs the second way, because Imara's constructor authenticates.
    bool at_start;
    std::function<void(Imara&, Mode)> check;
  };
  // Asks for no objects at all, so it is a command that succeeds without depending on the
  // document.
  const Json objects_of_background = js(R"({"hashes":[]})");
  // The return type is deduced as a plain string, so the hash is copied out before the temporary
  // manifest is gone.
  auto first_tile = [](Imara& f) {
    return at(export_manifest(f), "/document/layers/0/content/raster/tiles/0/hash")->as_string();
  };
  auto hashes = [](const std::string& h) { return Json(JsonObject{{"hashes", Json(Json::Array{Json(h)})}}); };
  const std::vector<Mode> both{Mode::window, Mode::tool};
  // Checks that capture by reference use the helpers above. That holds because the rows are run
  // before this function returns.
  const Row rows[] = {
      {"a refused token", {Mode::window}, R"({"refuse_token":true})", false,
       [](Imara& f, Mode) {
         f.reconnect(false);
         EXPECT_EQ(f.call("auth", Json(JsonObject{{"token", Json(f.token())}})).error,
                   "the control token is not valid");
         EXPECT_EQ(f.engine("holvan.export", kNoParams).error, "not authenticated: send auth first");
       }},
      {"a refused command", both, R"({"refuse":{"paint.stroke":"the brush is busy"}})", true,
       [](Imara& f, Mode) {
         Answer a = f.engine("paint.stroke", R"({"color":"#c03020","points":[[1,1]],"size":2})");
         EXPECT_FALSE(a.ok);
         EXPECT_EQ(a.error, "the brush is busy");
         EXPECT_TRUE(f.engine("holvan.export", kNoParams).ok);
       }},
      {"every command refused", both, R"({"refuse":{"*":"the editor is closing"}})", false,
       [](Imara& f, Mode) {
         EXPECT_EQ(f.engine("holvan.export", kNoParams).error, "the editor is closing");
         // The command has no parameters and would be refused for that too; the fault's text shows
         // that the fault is looked at first.
         EXPECT_EQ(f.engine("file.new", kNoParams).error, "the editor is closing");
       }},
      {"stale imports", both, R"({"stale_imports":1})", false,
       [](Imara& f, Mode) {
         // The revision given is the right one, so the first refusal is the fault's doing. The
         // count falls from 1 to 0, the fault leaves the list, and the same import then passes.
         const Json manifest = export_manifest(f);
         EXPECT_EQ(f.stage_and_import({}, manifest, 1).error, "document changed since revision 1");
         EXPECT_EQ(at(f.test(R"({"op":"faults"})"), "/faults"), js("{}")) << "used up";
         EXPECT_TRUE(f.stage_and_import({}, manifest, 1).ok);
       }},
      {"a slow command", both, R"({"slow_ms":600000,"slow_commands":["holvan.objects"]})", false,
       [&](Imara& f, Mode mode) {
         EXPECT_TRUE(f.engine("holvan.export", kNoParams).ok);
         // Emptied so that waiting for one line means waiting for the request sent next.
         f.test(R"({"op":"clear_log"})");
         f.send("engine.execute", Json(JsonObject{{"command", Json("holvan.objects")}, {"params", objects_of_background}}));
         f.wait_logged(1);
         if (mode == Mode::window) {
           // Another connection is served meanwhile.
           auto other = f.second_connection();
           other->send(R"({"id":1,"method":"auth","params":{"token":)" + std::string(write_json(Json(f.token()))) + "}}");
           EXPECT_EQ(at(Imara::read_answer(*other, 1).line, "/ok"), Json(true));
         }
         // The delay is ten minutes, far beyond the length of the test, and the log has shown that
         // the request was read. An empty channel therefore means a held answer.
         EXPECT_FALSE(f.io().pending()) << "the slow answer has not come";
       }},
      {"a slow request by number", both, R"({"slow_ms":600000,"slow_at":2})", false,
       [&](Imara& f, Mode) {
         // The count starts when the fault is set: the window's "auth" came before that, so the
         // second command is the slow one in both modes.
         EXPECT_TRUE(f.engine("holvan.objects", objects_of_background).ok) << "the first is quick";
         f.test(R"({"op":"clear_log"})");
         f.send("engine.execute", Json(JsonObject{{"command", Json("holvan.objects")}, {"params", objects_of_background}}));
         f.wait_logged(1);
         EXPECT_FALSE(f.io().pending()) << "the second is slow";
       }},
      {"a crash mid-call", both, R"({"exit_after":1})", false,
       [](Imara& f, Mode) {
         // One request is answered and the next ends the program. The test sees the stream end
         // without an answer, then exit code 3.
         EXPECT_TRUE(f.engine("holvan.export", kNoParams).ok);
         Answer cut = f.engine("holvan.export", kNoParams);
         EXPECT_TRUE(cut.line.is_null()) << "the stream ended without an answer";
         EXPECT_EQ(f.program().wait(), 3);
       }},
      {"a crash by its other name", both, R"({"crash_after":0})", false,
       [](Imara& f, Mode) {
         // With 0 the first request already ends the program.
         EXPECT_TRUE(f.engine("holvan.export", kNoParams).line.is_null());
         EXPECT_EQ(f.program().wait(), 3);
       }},
      {"a closed channel", both, R"({"close_after":1})", false,
       [](Imara& f, Mode mode) {
         EXPECT_TRUE(f.engine("holvan.export", kNoParams).ok);
         EXPECT_TRUE(f.engine("holvan.export", kNoParams).line.is_null());
         if (mode == Mode::window) {
           // The window takes a new connection after the close. The tool has one pair of streams,
           // so there the process lives on without an output until its input ends.
           f.reconnect();
           EXPECT_TRUE(f.engine("holvan.export", kNoParams).ok) << "the close happens once";
         } else {
           f.io().close_output();
           EXPECT_EQ(f.program().wait(), 0) << "the tool ends with its input";
         }
       }},
      {"a hang", both, R"({"hang_after":1})", false,
       [&](Imara& f, Mode mode) {
         EXPECT_TRUE(f.engine("holvan.export", kNoParams).ok);
         f.test(R"({"op":"clear_log"})");
         f.send("engine.execute", js(R"({"command":"holvan.export","params":{}})"));
         // A second request behind the unanswered one shows that the program goes on reading while
         // it stays silent.
         f.send("engine.execute", js(R"({"command":"holvan.export","params":{}})"));
         f.wait_logged(2);
         EXPECT_FALSE(f.io().pending()) << "read, never answered";
         if (mode == Mode::window) {
           f.reconnect();
           EXPECT_TRUE(f.engine("holvan.export", kNoParams).ok) << "the hang happens once";
         }
       }},
      {"a line that is not JSON", both, R"({"malformed":"not_json"})", false,
       [](Imara& f, Mode) {
         Answer a = f.engine("holvan.export", kNoParams);
         EXPECT_TRUE(a.ok);
         // The fault adds a line and does not replace the answer: the broken line comes first and
         // the good one follows under the right id.
         ASSERT_EQ(a.before.size(), 1u);
         EXPECT_FALSE(parse_json(a.before[0]));
         EXPECT_TRUE(f.engine("holvan.export", kNoParams).before.empty()) << "one line only";
       }},
      {"a line that is not UTF-8", both, R"({"malformed":"not_utf8"})", false,
       [](Imara& f, Mode) {
         // The first line is read by hand, because it carries the request's own id and the test is
         // about its bytes.
         const uint64_t id = f.send("engine.execute", js(R"({"command":"holvan.export","params":{}})"));
         const std::string bad = f.io().next().value_or("");
         // The byte c3 opens a two-byte UTF-8 sequence and 28 cannot continue one, so the pair is
         // not valid in any text.
         EXPECT_NE(bad.find("\xc3\x28"), std::string::npos);
         EXPECT_TRUE(bad.starts_with("{\"id\":" + std::to_string(id) + ",")) << "under the request's id";
         EXPECT_TRUE(f.read_answer(id).ok) << "the real answer follows";
       }},
      {"a wrong id", both, R"({"malformed":"wrong_id"})", false,
       [](Imara& f, Mode) {
         Answer a = f.engine("holvan.export", kNoParams);
         EXPECT_TRUE(a.ok);
         ASSERT_EQ(a.before.size(), 1u);
         EXPECT_EQ(at(js(a.before[0]), "/id"), Json(a.line.get("id")->as_u64() + 1000));
         EXPECT_EQ(at(js(a.before[0]), "/result"), Json("decoy answer"));
       }},
      {"an id written as a float", both, R"({"malformed":"float_id"})", false,
       [](Imara& f, Mode) {
         Answer a = f.engine("holvan.export", kNoParams);
         EXPECT_TRUE(a.ok);
         ASSERT_EQ(a.before.size(), 1u);
         const std::string id = std::to_string(a.line.get("id")->as_u64());
         // Compared as text, since the point is how the id is written: for request 2 the line
         // begins with id 2.0.
         EXPECT_TRUE(a.before[0].starts_with("{\"id\":" + id + ".0,")) << a.before[0];
       }},
      {"an earlier id", both, "{}", false,
       [](Imara& f, Mode) {
         // In tool mode the ids start with this request, so there has to be one before the fault
         // can use an earlier id. That is why the fault is set in here.
         EXPECT_TRUE(f.engine("holvan.objects", js(R"({"hashes":[]})")).ok);
         f.faults(R"({"malformed":"earlier_id"})");
         Answer a = f.engine("holvan.export", kNoParams);
         EXPECT_TRUE(a.ok);
         ASSERT_EQ(a.before.size(), 1u);
         EXPECT_EQ(at(js(a.before[0]), "/id"), Json(a.line.get("id")->as_u64() - 1));
       }},
      {"ok as a text once", both, R"({"malformed":"ok_text"})", false,
       [](Imara& f, Mode) {
         Answer a = f.engine("holvan.export", kNoParams);
         // This kind spoils the answer itself instead of adding a line: the result is there, but
         // "ok" is a text and does not count.
         EXPECT_FALSE(a.ok);
         EXPECT_EQ(at(a.line, "/ok"), Json("true"));
         EXPECT_TRUE(at(a.line, "/result/manifest"));
         EXPECT_TRUE(f.engine("holvan.export", kNoParams).ok);
       }},
      {"an error that is an object", both, R"({"malformed":"error_object"})", false,
       [](Imara& f, Mode) {
         Answer a = f.engine("holvan.export", kNoParams);
         EXPECT_EQ(at(a.line, "/ok"), Json(false));
         // Read from the line, because Answer.error takes texts and stays empty here.
         EXPECT_EQ(at(a.line, "/error/message"), Json("the engine is busy"));
         EXPECT_FALSE(a.line.get("result"));
       }},
      {"malformed lines in turn", both, R"({"malformed":["wrong_id","not_json"]})", false,
       [](Imara& f, Mode) {
         // Declarators in one statement are evaluated from left to right, so the three calls go
         // out in this order and use up the list one kind at a time.
         Answer one = f.engine("holvan.export", kNoParams), two = f.engine("holvan.export", kNoParams),
                three = f.engine("holvan.export", kNoParams);
         ASSERT_EQ(one.before.size(), 1u);
         EXPECT_TRUE(parse_json(one.before[0]));
         ASSERT_EQ(two.before.size(), 1u);
         EXPECT_FALSE(parse_json(two.before[0]));
         EXPECT_TRUE(three.before.empty());
         EXPECT_TRUE(one.ok && two.ok && three.ok);
       }},
      {"ok as a text for a command", both, R"({"ok_text":["holvan.export"]})", true,
       [](Imara& f, Mode) {
         // Asked twice, because this fault stays on for the command it names, while the malformed
         // kind of the same effect is used up by one answer.
         for (int i = 0; i < 2; ++i) EXPECT_EQ(at(f.engine("holvan.export", kNoParams).line, "/ok"), Json("true"));
         EXPECT_TRUE(f.engine("holvan.objects", js(R"({"hashes":[]})")).ok);
       }},
      {"missing objects", both, R"({"missing_times":2})", false,
       [&](Imara& f, Mode) {
         const std::string h = first_tile(f);
         // Two answers report the hash as missing although the program has it. The fetch after
         // them would fail on a third.
         for (int i = 0; i < 2; ++i) {
           Json a = f.ok("holvan.objects", hashes(h));
           EXPECT_EQ(at(a, "/objects"), js("{}"));
           EXPECT_EQ(at(a, "/missing"), Json(Json::Array{Json(h)}));
         }
         EXPECT_EQ(f.fetch({h}).size(), 1u);
       }},
      {"an object that is not its hash", both, R"({"bad_object":1})", false,
       [&](Imara& f, Mode) {
         const std::string h = first_tile(f);
         Json a = f.ok("holvan.objects", hashes(h));
         // Base64 and frame are both good, so a reader finds the swap only by hashing the unpacked
         // bytes.
         auto raw = unpack(unbase64(at(a, "/objects/" + h)->as_string()).value_or(""));
         ASSERT_TRUE(raw) << "a good frame";
         EXPECT_NE(hex_hash(*raw), h) << "of other bytes";
         EXPECT_EQ(f.fetch({h}).size(), 1u) << "once";
       }},
      {"a huge document", both, R"({"layers":30,"tiles_per_layer":20})", true,
       [](Imara& f, Mode) {
         Json manifest = export_manifest(f);
         const Json layers_value = *at(manifest, "/document/layers");
         const Json::Array& layers = layers_value.as_array();
         // The sample's three top layers come first and the thirty made by the fault follow, which
         // is why the last is "Layer 30".
         ASSERT_EQ(layers.size(), 3u + 30u);
         EXPECT_EQ(at(layers.back(), "/name"), Json("Layer 30"));
         EXPECT_EQ(at(layers.back(), "/content/raster/tiles")->as_array().size(), 20u);
         EXPECT_EQ(f.fetch(all_hashes(manifest)).size(), all_hashes(manifest).size());
         // A new document made while the fault is on has the same shape.
         f.ok("file.new", R"({"background":"white","height":400,"name":"x","width":640})");
         // A new document brings one layer of its own, the background, where the sample has three.
         EXPECT_EQ(at(export_manifest(f), "/document/layers")->as_array().size(), 1u + 30u);
       }},
      {"a huge document made on the test port", both, R"({"layers":2,"tiles_per_layer":3})", false,
       [](Imara& f, Mode) {
         // Setting this fault on a running program makes the document again, which counts as a
         // change. Given at the start, it would be part of revision 1.
         EXPECT_EQ(at(f.document(), "/revision"), Json(2)) << "the document was made anew";
         Json manifest = export_manifest(f);
         EXPECT_EQ(at(manifest, "/document/layers")->as_array().size(), 3u + 2u);
       }},
      {"deep nesting", both, R"({"depth":5})", true,
       [](Imara& f, Mode) {
         Json manifest = export_manifest(f);
         // The nested groups stand behind the sample's three layers, at index 3. Each round checks
         // one group and steps into its first child, so after five rounds the pointer is at the
         // raster layer in the innermost one.
         std::string pointer = "/document/layers/3";
         for (int d = 1; d <= 5; ++d) {
           EXPECT_EQ(at(manifest, pointer + "/name"), Json("Group " + std::to_string(d)));
           EXPECT_EQ(at(manifest, pointer + "/content/kind"), Json("group"));
           pointer += "/content/children/0";
         }
         EXPECT_EQ(at(manifest, pointer + "/name"), Json("Deep"));
         EXPECT_EQ(at(manifest, pointer + "/content/raster/tiles")->as_array().size(), 1u);
       }},
      {"an over-long line", both, R"({"long_line":200000})", false,
       [](Imara& f, Mode) {
         Answer padded = f.engine("holvan.export", kNoParams);
         // The padding has to lie outside the result: both answers parse to the same one, and just
         // the line is longer.
         EXPECT_GT(padded.raw.size(), 200000u);
         Answer plain = f.engine("holvan.export", kNoParams);
         EXPECT_LT(plain.raw.size(), 200000u) << "once";
         EXPECT_EQ(padded.result, plain.result);
       }},
      {"an object over the request limit", both, R"({"huge_object":2000000})", true,
       [&](Imara& f, Mode) {
         Json manifest = export_manifest(f);
         // The object hangs on the document as an attachment, not as a tile.
         const std::string h = at(manifest, "/document/attachments/0/hash")->as_string();
         Json page = f.ok("holvan.objects", hashes(h));
         const std::string b64 = at(page, "/objects/" + h)->as_string();
         // Two million bytes that compress badly still exceed 1048575 characters once packed and
         // encoded, so no single stage request can carry the object.
         EXPECT_GT(b64.size(), kRequestLimit) << "it does not shrink";
         auto raw = unpack(unbase64(b64).value_or(""));
         ASSERT_TRUE(raw);
         EXPECT_EQ(raw->size(), 2000000u);
         EXPECT_EQ(hex_hash(*raw), h);
         // Staged back in one request it is refused unread, so not under the request's id.
         Json request = js(R"({"id":50,"method":"engine.execute","params":{"command":"holvan.stage","params":{}}})");
         request["params"]["params"]["objects"][h] = b64;
         f.io().send(write_json(request));
         Json over = js(f.io().next().value_or("null"));
         EXPECT_EQ(at(over, "/error"), Json("the request is over the 1 MiB limit"));
         // The request has id 50, but a line over the limit is not parsed, so the answer comes
         // under null.
         EXPECT_EQ(at(over, "/id"), Json());
       }},
      {"a misspelt fault", {Mode::tool}, "{}", false,
       [](Imara& f, Mode) {
         EXPECT_EQ(at(f.test_raw(R"({"op":"set_faults","faults":{"refuse_all":true}})"), "/error"),
                   Json("unknown fault refuse_all"));
         EXPECT_EQ(at(f.test_raw(R"({"op":"set_faults","faults":{"malformed":"bad_id"}})"), "/error"),
                   Json("unknown malformed kind bad_id"));
         EXPECT_EQ(at(f.test_raw(R"({"op":"set_faults","faults":{"stale_imports":-1}})"), "/error"),
                   Json("fault stale_imports takes an unsigned integer"));
         // The refused sets leave no fault switched on.
         EXPECT_EQ(at(f.test(R"({"op":"faults"})"), "/faults"), js("{}"));
       }},
  };
  for (const Row& row : rows) {
    for (Mode mode : row.modes) {
      SCOPED_TRACE(row.name + " in " + mode_name(mode));
      testkit::TempDir dir;
      // A row that sets its faults later passes an empty text, so the variable is not in the
      // environment at the start.
      Imara f(mode, dir.path(), Options().with_faults(row.at_start ? row.faults : ""));
      if (!row.at_start) f.faults(row.faults);
      row.check(f, mode);
    }
  }
}

// Runs each TEST_P above once per mode, with the mode's name at the end of the test's name.
INSTANTIATE_TEST_SUITE_P(BothModes, FakeImaraModes, ::testing::Values(Mode::window, Mode::tool),
                         [](const auto& info) { return mode_name(info.param); });

}  // namespace
