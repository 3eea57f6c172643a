// A stand-in app's window as a separate process, for the binding benches:
// started from its command line, its control port and test port read from
// the first two lines it prints, and one request at a time on its test port.
// Its folder (token, state) outlives the process.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "json.hpp"
#include "temp_dir.hpp"
#include "transports/process.hpp"

namespace holvan::benchkit {

struct StandinWindow {
  testkit::TempDir dir;
  ChildProcess child;
  uint16_t control_port = 0;
  uint16_t test_port = 0;
  // Why the window is not there; empty once it printed its ports.
  std::string failure;

  void start(const std::vector<std::string>& argv) {
    auto started = ChildProcess::start(argv, StdioChoice{Stdio::null, Stdio::pipe, Stdio::null});
    if (!started) {
      failure = started.error().long_form();
      return;
    }
    child = std::move(*started);
    LineReader out(child.stdout_fd());
    for (uint16_t* port : {&control_port, &test_port}) {
      auto line = out.read_line(ReadLimits{std::chrono::milliseconds(60'000), 64});
      if (!line || line->status != LineReader::Status::line) {
        failure = "the window did not print its ports";
        return;
      }
      *port = uint16_t(std::stoul(std::string(line->line)));
    }
  }

  // One request on the test port and its answer, which must say "ok".
  Result<Json> ask(const Json& request) const {
    auto fds = HV_TRY(connect_loopback(test_port));
    struct Closer {
      std::pair<int, int> fds;
      ~Closer() {
        ::close(fds.first);
        if (fds.second != fds.first) ::close(fds.second);
      }
    } closer{fds};
    HV_TRYV(write_fully(fds.first, write_json(request) + "\n"));
    LineReader reader(fds.second);
    auto got = reader.read_line(ReadLimits{std::chrono::milliseconds(30'000), size_t(1) << 30});
    if (!got) return std::unexpected(std::move(got).error());
    if (got->status != LineReader::Status::line) return fail("the window's test port did not answer");
    Json answer = HV_TRY(parse_json(got->line));
    const Json* ok = answer.get("ok");
    if (!ok || !ok->is_bool() || !ok->as_bool()) return fail("the window refused: " + std::string(got->line));
    return answer;
  }
};

}  // namespace holvan::benchkit
