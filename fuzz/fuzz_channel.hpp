// An app's channel whose other end has written `stream` whole and ended, so
// every read is answered from the bytes and none waits; what the channel
// writes goes nowhere. The input must fit a pipe's buffer (see kMaxInput).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

#include "fuzz_check.hpp"
#include "transports/app_channel.hpp"

namespace holvan::fuzz {

inline AppChannel channel_over_stream(const AppTraits& app, bool as_tool, std::string_view stream, size_t max_line) {
  int from_app[2];
  FUZZ_CHECK(::pipe2(from_app, O_CLOEXEC) == 0);
  FUZZ_CHECK(write_fully(from_app[1], stream).has_value());
  ::close(from_app[1]);
  int to_app = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  FUZZ_CHECK(to_app >= 0);
  ReadLimits limits;
  limits.timeout = std::chrono::milliseconds(5000);  // never reached: the stream has ended
  limits.max_line = max_line;
  return app_channel_over(app, as_tool, to_app, from_app[0], limits);
}

}  // namespace holvan::fuzz
