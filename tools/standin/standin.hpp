// What the stand-in apps share: loopback listening, whole writes, reading
// lines of any length, parameter checks, the fault values of their switches, and the `send`
// command line that carries one request to a running stand-in's test port.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"

namespace holvan::standin {

// A listening socket on 127.0.0.1:port (0 picks one), or -1 with errno set.
int listen_loopback(uint16_t port);
uint16_t bound_port(int listener);

bool write_all(int fd, std::string_view data);
// The parts one after another, in one gathered write when the pipe or socket
// takes them all, so a large part is written where it lies.
bool write_all(int fd, std::initializer_list<std::string_view> parts);

// Lines of any length from a pipe or socket, without the line feed; a
// carriage return before it is dropped unless the line must stay as it came.
// A last line without a line feed is not a request.
class LineReader {
 public:
  explicit LineReader(int fd, bool drop_cr = true) : fd_(fd), drop_cr_(drop_cr) {}
  bool next(std::string& line);

 private:
  int fd_;
  bool drop_cr_;
  std::string buf_;
  size_t scanned_ = 0;
};

bool read_port(std::string_view text, uint16_t& out);
bool read_u64(std::string_view text, uint64_t& out);

// Engine command parameters: an object with every `required` member and no
// member outside `required` and `optional` ("missing parameter {}",
// "unexpected parameter {}").
Result<> check_params(const Json& params, std::initializer_list<std::string_view> required,
                      std::initializer_list<std::string_view> optional = {});

// Calls `one` with each member of a faults object that is not null; the
// first failure ends it.
Result<> each_fault(const Json& faults, const std::function<Result<>(const std::string& name, const Json& v)>& one);

// Fault values: a list of texts or true ("*"); an unsigned integer; true or false.
Result<> fault_texts(const Json& v, std::string_view name, std::set<std::string>& out);
Result<uint64_t> fault_count(const Json& v, std::string_view name);
Result<bool> fault_flag(const Json& v, std::string_view name);

// `<program> send --port T --json LINE`: prints the one answer line; 0 when it
// has "ok" true, 1 otherwise or when nothing listens, usage() on a wrong line.
int run_send(std::string_view program, int argc, char** argv, int (*usage)());

}  // namespace holvan::standin
