// The stand-in editor as a real program for the connector's tests: its
// window on a control port with its token file, its test port, its request
// log; or the settings its tool takes from the environment.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "atomic_file.hpp"
#include "imara/imara.hpp"
#include "json.hpp"
#include "temp_dir.hpp"
#include "transports/process.hpp"

namespace holvan::imaratest {

inline Json json(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// One line to a test port and its answer.
inline Json ask_port(uint16_t port, const Json& request) {
  auto fds = connect_loopback(port);
  EXPECT_TRUE(fds) << "test port " << port;
  if (!fds) return Json();
  std::string line = write_json(request) + "\n";
  EXPECT_TRUE(write_fully(fds->first, line));
  LineReader reader(fds->second);
  auto got = reader.read_line(ReadLimits{std::chrono::milliseconds(30'000), size_t(1) << 30});
  Json answer = got && got->status == LineReader::Status::line ? json(got->line) : Json();
  ::close(fds->first);
  ::close(fds->second);
  EXPECT_TRUE(answer.get("ok") && answer.get("ok")->is_bool() && answer.get("ok")->as_bool()) << write_json(answer);
  return answer;
}

// The editor's window, started with the given faults and seed.
struct Window {
  testkit::TempDir dir;
  ChildProcess child;
  uint16_t control_port = 0;
  uint16_t test_port = 0;
  std::string token;

  explicit Window(std::string faults = "{}", uint64_t seed = 0) {
    auto started = ChildProcess::start({FAKE_IMARA_PATH, "--control-port", "0", "--token-file",
                                        (dir / "token").string(), "--test-port", "0", "--document",
                                        (dir / "doc.json").string(), "--log", (dir / "requests.log").string(),
                                        "--faults", faults, "--seed", std::to_string(seed)},
                                       StdioChoice{Stdio::null, Stdio::pipe, Stdio::null});
    EXPECT_TRUE(started) << started.error().long_form();
    child = std::move(*started);
    LineReader out(child.stdout_fd());
    const ReadLimits limits{std::chrono::milliseconds(30'000), 64};
    for (uint16_t* port : {&control_port, &test_port}) {
      auto line = out.read_line(limits);
      EXPECT_TRUE(line && line->status == LineReader::Status::line);
      if (line && line->status == LineReader::Status::line) *port = uint16_t(std::stoul(std::string(line->line)));
    }
    auto text = read_file(dir / "token");
    EXPECT_TRUE(text);
    token = text ? *text : std::string();
  }

  Json ask(std::string_view request) { return ask_port(test_port, json(request)); }
  Json document() {
    const Json answer = ask(R"({"op":"document"})");
    return *answer.get("manifest")->get("document");
  }
  uint64_t revision() { return ask(R"({"op":"document"})").get("revision")->as_u64(); }
  void faults(std::string_view set) { ask(R"({"op":"set_faults","faults":)" + std::string(set) + "}"); }
  // The engine commands of the request lines so far, in order.
  std::vector<Json> requests() {
    std::vector<Json> out;
    const Json answer = ask(R"({"op":"log"})");
    for (const Json& line : answer.get("log")->as_array()) {
      Json request = json(line.as_string());
      if (const Json* params = request.get("params"); params && params->get("command")) out.push_back(*params);
    }
    return out;
  }
  void clear_log() { ask(R"({"op":"clear_log"})"); }

  std::unique_ptr<ImaraConnector> connect(const std::filesystem::path& media, ImaraConnectorEnv env = {},
                                          ImaraChannelEnv channel_env = {}) {
    auto c = imara_connect(control_port, token, media, std::move(env), std::move(channel_env));
    EXPECT_TRUE(c) << c.error().long_form();
    return c ? std::move(*c) : nullptr;
  }
};

// The layer of the editor's document with the given name (depth first).
inline const Json* layer_named(const Json& layers, std::string_view name) {
  for (const Json& layer : layers.as_array()) {
    if (const Json* n = layer.get("name"); n && n->is_string() && n->as_string() == name) return &layer;
    if (const Json* children = json_pointer(layer, "/content/children"); children && children->is_array())
      if (const Json* found = layer_named(*children, name)) return found;
  }
  return nullptr;
}

}  // namespace holvan::imaratest
