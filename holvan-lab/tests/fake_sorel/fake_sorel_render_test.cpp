// The stand-in catalog's renderer as a real program: a JPEG in is a JPEG out
// scaled to the size asked for, any other file a picture drawn from its bytes,
// and the checks and switches a test drives it with.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "atomic_file.hpp"
#include "json.hpp"
#include "standin_child.hpp"
#include "temp_dir.hpp"
#include "test_process.hpp"

using namespace holvan;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using standin_test::js;
using standin_test::kLimit;

constexpr std::string_view kSettings = R"({"detail":{"nr_color":0.0,"sharpen_amount":0.0},"orientation":"Normal"})";

// Rows top to bottom, three bytes a pixel.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* at(int x, int y) const { return rgb.data() + (size_t(y) * size_t(width) + size_t(x)) * 3; }
};

struct RGB {
  int r, g, b;
};

// Four quarters: red top left, green top right, blue bottom left, white
// bottom right, so a preview that mirrors, turns or shifts its source shows it.
constexpr RGB kQuarters[2][2] = {{{255, 0, 0}, {0, 255, 0}}, {{0, 0, 255}, {255, 255, 255}}};

Picture quarters(int width, int height) {
  Picture p{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 3)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const RGB c = kQuarters[y * 2 / height][x * 2 / width];
      uint8_t* px = p.rgb.data() + (size_t(y) * size_t(width) + size_t(x)) * 3;
      px[0] = uint8_t(c.r), px[1] = uint8_t(c.g), px[2] = uint8_t(c.b);
    }
  return p;
}

// Fine detail everywhere, which costs an encoder more bits the higher its quality.
Picture noise(int width, int height) {
  Picture p{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 3)};
  uint32_t state = 12345;
  for (uint8_t& v : p.rgb) {
    state = state * 1664525u + 1013904223u;
    v = uint8_t(state >> 24);
  }
  return p;
}

struct CloseCodec {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using Codec = std::unique_ptr<void, CloseCodec>;

std::string encode(const Picture& p, int subsampling = TJSAMP_420, int quality = 92) {
  Codec codec(tjInitCompress());
  unsigned char* jpeg = nullptr;
  unsigned long length = 0;
  std::vector<uint8_t> grey;
  const uint8_t* pixels = p.rgb.data();
  int format = TJPF_RGB;
  if (subsampling == TJSAMP_GRAY) {
    for (size_t i = 0; i < p.rgb.size(); i += 3) grey.push_back(p.rgb[i]);
    pixels = grey.data();
    format = TJPF_GRAY;
  }
  EXPECT_EQ(tjCompress2(codec.get(), pixels, p.width, 0, p.height, format, &jpeg, &length, subsampling, quality, 0), 0)
      << tjGetErrorStr2(codec.get());
  std::string out(reinterpret_cast<const char*>(jpeg), length);
  tjFree(jpeg);
  return out;
}

// The picture a JPEG holds, or none when it is no JPEG (or a damaged one).
std::optional<Picture> decode(std::string_view jpeg) {
  Codec codec(tjInitDecompress());
  const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(codec.get(), bytes, jpeg.size(), &width, &height, &subsampling, &colorspace) != 0)
    return std::nullopt;
  Picture p{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 3)};
  if (tjDecompress2(codec.get(), bytes, jpeg.size(), p.rgb.data(), width, 0, height, TJPF_RGB, TJFLAG_STOPONWARNING) !=
      0)
    return std::nullopt;
  return p;
}

// A JPEG whose header reads but whose image data stops part way.
std::string cut_short(const std::string& jpeg) {
  const size_t scan = jpeg.find("\xFF\xDA");
  EXPECT_NE(scan, std::string::npos);
  return jpeg.substr(0, scan + (jpeg.size() - scan) / 3);
}

// A run of the renderer as a child, standard error into a file.
class Child {
 public:
  Child(std::vector<std::string> args, std::vector<std::string> env, const fs::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_ = testkit::spawn(args, env, &actions);
    EXPECT_GT(pid_, 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (!code_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() {
    if (code_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  // The exit code (128 + the signal for a killed one); none past the tests' bound.
  std::optional<int> wait() {
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return code_;
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
};

struct Outcome {
  std::optional<int> code;
  std::string err;
};

// One folder with the renderer's files: the source "in", the output
// "out.jpg" and the settings file beside it, as the daemon names them.
class FakeSorelRender : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(write_file_atomic(settings(), kSettings));
    source("raw bytes");
  }
  void source(const std::string& bytes) { ASSERT_TRUE(write_file_atomic(dir / "in", bytes)); }
  fs::path out() const { return dir / "out.jpg"; }
  fs::path settings() const { return dir / "out.settings.json"; }
  fs::path err_file() const { return dir / "err.txt"; }

  std::vector<std::string> args(const std::string& size, const std::string& quality) const {
    return {FAKE_SOREL_PATH, "render", (dir / "in").string(), "-o", out().string(), "--size", size,
            "--quality", quality, "--settings", settings().string()};
  }
  Outcome render(const std::string& size = "2560", const std::string& quality = "90",
                 std::vector<std::string> env = {}) {
    Child child(args(size, quality), std::move(env), err_file());
    Outcome o{child.wait(), ""};
    o.err = read_file(err_file()).value_or("");
    return o;
  }
  // The output, which must be there and decode.
  Picture output() {
    auto bytes = read_file(out());
    EXPECT_TRUE(bytes) << "no output";
    auto p = decode(bytes.value_or(""));
    EXPECT_TRUE(p) << "the output is no JPEG";
    return p.value_or(Picture{});
  }
  // What the folder holds besides the source and the settings.
  std::set<std::string> left() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    names.erase("in");
    names.erase(settings().filename().string());
    names.erase(err_file().filename().string());
    return names;
  }

  testkit::TempDir dir;
};

// A JPEG is decoded and scaled so that its long edge is the size, or left at
// its own size when that is smaller, and it is still the same picture.
TEST_F(FakeSorelRender, ScalesAJpegToFitTheSize) {
  struct Row {
    std::string name;
    int width, height, size;
    int subsampling;
    int want_width, want_height;
  };
  const Row rows[] = {
      {"landscape", 800, 600, 400, TJSAMP_420, 400, 300},
      {"portrait", 600, 800, 400, TJSAMP_420, 300, 400},
      {"the long edge just over the size", 800, 600, 799, TJSAMP_420, 799, 599},
      {"a size the decoder cannot reach in eighths", 800, 600, 333, TJSAMP_420, 333, 250},
      {"the long edge equal to the size", 800, 600, 800, TJSAMP_420, 800, 600},
      {"smaller than the size: never scaled up", 800, 600, 2560, TJSAMP_420, 800, 600},
      {"odd edges", 801, 403, 100, TJSAMP_420, 100, 50},
      {"a thin strip keeps a row", 1000, 4, 100, TJSAMP_420, 100, 1},
      {"one pixel", 800, 600, 1, TJSAMP_420, 1, 1},
      {"full colour", 640, 480, 320, TJSAMP_444, 320, 240},
      {"grey", 640, 480, 320, TJSAMP_GRAY, 320, 240},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    source(encode(quarters(row.width, row.height), row.subsampling));
    Outcome o = render(std::to_string(row.size));
    ASSERT_EQ(o.code, 0) << o.err;
    Picture p = output();
    EXPECT_EQ(p.width, row.want_width);
    EXPECT_EQ(p.height, row.want_height);
    EXPECT_EQ(left(), std::set<std::string>{"out.jpg"}) << "no temporary file is left";
    if (p.width < 32 || p.height < 32) continue;
    // The middle of each quarter keeps its colour (grey: its red channel as the level).
    for (int qy = 0; qy < 2; ++qy)
      for (int qx = 0; qx < 2; ++qx) {
        SCOPED_TRACE("quarter " + std::to_string(qy) + "," + std::to_string(qx));
        const uint8_t* px = p.at(p.width * (2 * qx + 1) / 4, p.height * (2 * qy + 1) / 4);
        RGB want = kQuarters[qy][qx];
        if (row.subsampling == TJSAMP_GRAY) want = {want.r, want.r, want.r};
        EXPECT_NEAR(px[0], want.r, 40);
        EXPECT_NEAR(px[1], want.g, 40);
        EXPECT_NEAR(px[2], want.b, 40);
      }
  }
}

// The quality is the encoder's: a higher one keeps more of the detail, in
// more bytes, and one source at one quality always gives the same bytes.
TEST_F(FakeSorelRender, QualityChangesTheOutput) {
  source(encode(noise(800, 600), TJSAMP_444, 100));
  std::vector<std::string> outputs;
  for (const char* quality : {"20", "60", "95"}) {
    SCOPED_TRACE(quality);
    Outcome o = render("2560", quality);
    ASSERT_EQ(o.code, 0) << o.err;
    Picture p = output();
    EXPECT_EQ(p.width, 800);
    EXPECT_EQ(p.height, 600);
    outputs.push_back(read_file(out()).value_or(""));
    ASSERT_EQ(render("2560", quality).code, 0);
    EXPECT_EQ(read_file(out()).value_or(""), outputs.back()) << "the same quality twice";
  }
  EXPECT_LT(outputs[0].size(), outputs[1].size());
  EXPECT_LT(outputs[1].size(), outputs[2].size());
}

// A source that does not decode gets a picture drawn from its bytes: a JPEG
// all the same, of a modest size within the size asked for, the same bytes
// for the same source, and another picture for another source.
TEST_F(FakeSorelRender, DrawsAPictureOfAnUndecodableSource) {
  const std::string jpeg = encode(quarters(80, 60));
  struct Row {
    std::string name;
    std::string bytes;
  };
  const Row rows[] = {
      {"raw bytes", "raw bytes"},
      {"other raw bytes", "raw bytez"},
      {"an empty file", ""},
      {"a JPEG's first marker and then nothing", "\xFF\xD8\xFF\xE0"},
      {"a JPEG cut inside its header", jpeg.substr(0, 40)},
  };
  struct SizeRow {
    std::string size;
    int width, height;
  };
  const SizeRow sizes[] = {{"2560", 256, 192}, {"256", 256, 192}, {"100", 100, 75}};
  for (const SizeRow& size : sizes) {
    std::set<std::string> seen;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name + " at " + size.size);
      source(row.bytes);
      Outcome o = render(size.size);
      ASSERT_EQ(o.code, 0) << o.err;
      Picture p = output();
      EXPECT_EQ(p.width, size.width);
      EXPECT_EQ(p.height, size.height);
      const std::string first = read_file(out()).value_or("");
      ASSERT_EQ(render(size.size).code, 0);
      EXPECT_EQ(read_file(out()).value_or(""), first) << "the same source twice";
      EXPECT_TRUE(seen.insert(first).second) << "another source gives another picture";
    }
  }
}

// A JPEG whose data stops part way still decodes: what it holds, at its size.
TEST_F(FakeSorelRender, AJpegCutShortKeepsItsSize) {
  source(cut_short(encode(noise(800, 600))));
  Outcome o = render("400");
  ASSERT_EQ(o.code, 0) << o.err;
  Picture p = output();
  EXPECT_EQ(p.width, 400);
  EXPECT_EQ(p.height, 300);
}

// The checks before a render (arguments, the settings file, the source), and
// the switches a test sets on a good render: exit code, error text, no output.
TEST_F(FakeSorelRender, ChecksAndSwitches) {
  struct Row {
    std::string name;
    std::optional<std::string> settings = std::string(kSettings);
    std::string size = "2560", quality = "90";
    std::vector<std::string> env = {};
    int code = 0;
    bool output = true;
    std::string err = "";
    bool source = true;
  };
  const Row rows[] = {
      {.name = "exact settings"},
      {.name = "a line feed after the settings", .settings = std::string(kSettings) + "\n", .code = 2,
       .output = false, .err = "does not hold the render settings"},
      {.name = "integers for the floats",
       .settings = R"({"detail":{"nr_color":0,"sharpen_amount":0},"orientation":"Normal"})", .code = 2,
       .output = false, .err = "render settings"},
      {.name = "no settings file", .settings = std::nullopt, .code = 2, .output = false, .err = "render settings"},
      {.name = "no source", .code = 1, .output = false, .err = "cannot read", .source = false},
      {.name = "another size", .size = "1024"},
      {.name = "the largest size", .size = "65535"},
      {.name = "the lowest quality", .quality = "1"},
      {.name = "the highest quality", .quality = "100"},
      {.name = "a size of 0", .size = "0", .code = 2, .output = false, .err = "--size must be a whole number"},
      {.name = "a negative size", .size = "-5", .code = 2, .output = false, .err = "--size must be"},
      {.name = "a size past a JPEG's edge", .size = "65536", .code = 2, .output = false, .err = "--size must be"},
      {.name = "a size that is no number", .size = "big", .code = 2, .output = false, .err = "not \"big\""},
      {.name = "a size with a unit", .size = "2560px", .code = 2, .output = false, .err = "--size must be"},
      {.name = "a quality of 0", .quality = "0", .code = 2, .output = false,
       .err = "--quality must be a whole number from 1 to 100, not \"0\""},
      {.name = "a quality over 100", .quality = "101", .code = 2, .output = false, .err = "--quality must be"},
      {.name = "a fractional quality", .quality = "90.5", .code = 2, .output = false, .err = "--quality must be"},
      {.name = "an empty quality", .quality = "", .code = 2, .output = false, .err = "--quality must be"},
      {.name = "exit code and error text", .env = {"FAKE_SOREL_RENDER_EXIT=5", "FAKE_SOREL_RENDER_STDERR=  disk full \n"},
       .code = 5, .err = "disk full"},
      {.name = "error text alone", .env = {"FAKE_SOREL_RENDER_STDERR=warning: odd lens"}, .err = "warning: odd lens"},
      {.name = "an exit code that is no number", .env = {"FAKE_SOREL_RENDER_EXIT=five"}, .code = 1},
      {.name = "no output", .env = {"FAKE_SOREL_RENDER_NO_OUTPUT=1"}, .output = false},
      {.name = "no output switched off", .env = {"FAKE_SOREL_RENDER_NO_OUTPUT=0"}},
      {.name = "no output and an exit code", .env = {"FAKE_SOREL_RENDER_NO_OUTPUT=1", "FAKE_SOREL_RENDER_EXIT=3"},
       .code = 3, .output = false},
      {.name = "a short slow render", .env = {"FAKE_SOREL_RENDER_SLOW_MS=1"}},
      {.name = "a slow render of 0", .env = {"FAKE_SOREL_RENDER_SLOW_MS=0"}},
      {.name = "a slow render that is no number", .env = {"FAKE_SOREL_RENDER_SLOW_MS=soon"}, .code = 2,
       .output = false, .err = "FAKE_SOREL_RENDER_SLOW_MS must be a whole number of milliseconds, not \"soon\""},
      {.name = "a negative slow render", .env = {"FAKE_SOREL_RENDER_SLOW_MS=-1"}, .code = 2, .output = false,
       .err = "FAKE_SOREL_RENDER_SLOW_MS"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(settings());
    fs::remove(out());
    fs::remove(dir / "in");
    if (row.settings) {
      ASSERT_TRUE(write_file_atomic(settings(), *row.settings));
    }
    if (row.source) source("raw bytes");
    Outcome o = render(row.size, row.quality, row.env);
    EXPECT_EQ(o.code, row.code);
    EXPECT_EQ(fs::exists(out()), row.output);
    EXPECT_NE(o.err.find(row.err), std::string::npos) << o.err;
    if (row.output) output();
    if (row.settings) {
      EXPECT_TRUE(fs::exists(settings())) << "the settings file is the caller's";
    }
  }
}

// A wrong command line is the usage text, exit code 2, and no output.
TEST_F(FakeSorelRender, RefusesAWrongCommandLine) {
  const std::vector<std::string> good = args("2560", "90");
  struct Row {
    std::string name;
    std::vector<std::string> args;
  };
  auto with = [&](size_t at, std::string value) {
    auto a = good;
    a[at] = std::move(value);
    return a;
  };
  auto without = [&](size_t at) {
    auto a = good;
    a.erase(a.begin() + long(at));
    return a;
  };
  auto plus = [&](std::string extra) {
    auto a = good;
    a.push_back(std::move(extra));
    return a;
  };
  const Row rows[] = {
      {"another output flag", with(3, "--out")},
      {"another size flag", with(5, "-s")},
      {"another quality flag", with(7, "-q")},
      {"another settings flag", with(9, "--setting")},
      {"the settings left out", without(10)},
      {"one argument more", plus("--verbose")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Child child(row.args, {}, err_file());
    EXPECT_EQ(child.wait(), 2);
    EXPECT_NE(read_file(err_file()).value_or("").find("usage: fake-sorel"), std::string::npos);
    EXPECT_FALSE(fs::exists(out()));
  }
}

// Every run that gets past its command line is logged with its arguments and
// the settings text it found, before the settings are checked.
TEST_F(FakeSorelRender, LogsEachRun) {
  const fs::path log = dir / "log.jsonl";
  ASSERT_EQ(render("2560", "90", {"FAKE_SOREL_LOG=" + log.string()}).code, 0);
  fs::remove(settings());
  ASSERT_EQ(render("1024", "75", {"FAKE_SOREL_LOG=" + log.string()}).code, 2);
  const std::string in = (dir / "in").string();
  auto entry = [&](const std::string& size, const std::string& quality, Json settings_text) {
    Json e = Json::object();
    Json a = Json::array();
    for (const std::string& s : {in, std::string("-o"), out().string(), std::string("--size"), size,
                                 std::string("--quality"), quality, std::string("--settings"), settings().string()})
      a.push_back(s);
    e["args"] = std::move(a);
    e["command"] = "render";
    e["settings"] = std::move(settings_text);
    return write_json(e) + "\n";
  };
  EXPECT_EQ(read_file(log).value_or(""),
            entry("2560", "90", Json(std::string(kSettings))) + entry("1024", "75", Json(nullptr)));
}

// A slow render shows nothing at its output while it runs, and one stopped
// then leaves nothing behind: the output is whole or not there.
TEST_F(FakeSorelRender, SlowRenderHoldsTheOutputBack) {
  const fs::path log = dir / "log.jsonl";
  source(encode(quarters(800, 600)));
  Child child(args("400", "90"), {"FAKE_SOREL_RENDER_SLOW_MS=600000", "FAKE_SOREL_LOG=" + log.string()}, err_file());
  // The log entry comes first; the output would come only after the pause.
  const auto until = std::chrono::steady_clock::now() + kLimit;
  while (!fs::exists(log) && child.running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(log)) << read_file(err_file()).value_or("");
  EXPECT_TRUE(child.running());
  EXPECT_FALSE(fs::exists(out()));
  child.kill();
  EXPECT_EQ(left(), std::set<std::string>{"log.jsonl"}) << "a render stopped while slow leaves no output";
}

}  // namespace
