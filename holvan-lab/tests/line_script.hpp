// A peer that plays an app from a script, one step per line:
//   read        read one line and log it
//   send TEXT   write TEXT and a line feed
//   long N      write a JSON text of N bytes and a line feed
//   endless     write one line without end ("[0,0,..."), until the other side goes
//   close       stop writing (close the output), then log lines until the end
//   hang        log lines until the other side ends the stream
//   stall       read nothing more, until the other side ends the stream
//   exit N      end with code N (the program) or close the connection
// The same steps drive the tool program and the control-port server thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace holvan::linepeer {

struct Step {
  std::string verb;
  std::string text;
};

inline std::vector<Step> parse_script(std::string_view script) {
  std::vector<Step> steps;
  while (!script.empty()) {
    size_t end = script.find('\n');
    std::string_view line = script.substr(0, end);
    script = end == std::string_view::npos ? std::string_view() : script.substr(end + 1);
    if (line.empty()) continue;
    size_t space = line.find(' ');
    steps.push_back(Step{std::string(line.substr(0, space)),
                         space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1))});
  }
  return steps;
}

inline std::string script_of(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class Peer {
 public:
  Peer(int in, int out, std::function<void(std::string)> log, std::function<void()> close_out)
      : in_(in), out_(out), log_(std::move(log)), close_out_(std::move(close_out)) {}

  // Runs the steps; the exit code of an "exit" step, else 0.
  int run(const std::vector<Step>& steps) {
    for (const auto& step : steps) {
      if (step.verb == "read") {
        std::string line;
        if (!read_line(line)) return 0;
        log_(line);
      } else if (step.verb == "send") {
        write(step.text + "\n");
      } else if (step.verb == "long") {
        size_t n = std::strtoull(step.text.c_str(), nullptr, 10);
        write("\"" + std::string(n > 2 ? n - 2 : 0, 'x') + "\"\n");
      } else if (step.verb == "endless") {
        const std::string zeros = [] {
          std::string z;
          for (int i = 0; i < 4096; ++i) z += "0,";
          return z;
        }();
        if (write("[")) {
          while (write(zeros)) {
          }
        }
        return 0;
      } else if (step.verb == "close") {
        close_out_();
        drain();
        return 0;
      } else if (step.verb == "hang") {
        drain();
        return 0;
      } else if (step.verb == "stall") {
        // No events asked: only the hang-up of the other side ends the wait.
        pollfd p{in_, 0, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        return 0;
      } else if (step.verb == "exit") {
        return std::atoi(step.text.c_str());
      }
    }
    return 0;
  }

 private:
  void drain() {
    std::string line;
    while (read_line(line)) log_(line);
  }
  bool read_line(std::string& line) {
    line.clear();
    char c;
    for (;;) {
      ssize_t n = ::read(in_, &c, 1);
      if (n <= 0) return !line.empty();
      if (c == '\n') return true;
      line += c;
    }
  }
  bool write(const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
      // A peer that went away must not end the test program with SIGPIPE.
      ssize_t n = ::send(out_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) n = ::write(out_, rest.data(), rest.size());
      if (n <= 0) return false;
      rest.remove_prefix(size_t(n));
    }
    return true;
  }
  int in_;
  int out_;
  std::function<void(std::string)> log_;
  std::function<void()> close_out_;
};

}  // namespace holvan::linepeer
