// What an app sends back on its channel, over arbitrary bytes: the first
// byte picks the form (the tool's MCP lines or the control port's answer
// lines), the app (Cadra reads MCP's structured content, Sorel its text) and
// the calls; the rest is everything the app writes, then its end.
//
// Each call ends with an answer or a failure, never a crash or a wait for
// more; a read failure is one of the channel (kind io), and an over-long
// line too. On a control connection the first answer succeeds exactly when
// its line is a JSON text whose "ok" is true.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_channel.hpp"
#include "fuzz_check.hpp"
#include "transports/app_channel.hpp"

namespace {

using namespace holvan;

constexpr size_t kMaxInput = 60000;  // within a pipe's buffer: written whole before the calls
constexpr size_t kMaxLine = 4096;

// The first answer line a control connection reads, as the channel judges it.
bool control_answer_is_ok(std::string_view stream) {
  const size_t lf = stream.find('\n');
  std::string_view line = stream.substr(0, lf);
  if (line.size() > kMaxLine) return false;
  const std::string with_end = lf == std::string_view::npos ? std::string(line) : std::string(line) + "\n";
  if (!is_utf8(with_end)) return false;
  auto parsed = parse_json(with_end);
  if (!parsed) return false;
  const Json* ok = parsed->get("ok");
  return ok && *ok == Json(true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const uint8_t mode = data[0];
  const bool as_tool = mode & 1;
  const AppTraits& app = mode & 2 ? kCadraApp : kSorelApp;
  const bool raw_requests = mode & 4;  // the transport's own requests rather than engine commands
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  AppChannel channel = fuzz::channel_over_stream(app, as_tool, stream, kMaxLine);

  const Json params(JsonObject{{"id", Json(uint64_t{7})}});
  for (int call = 0; call < 3; ++call) {
    Result<Json> answer = raw_requests ? (as_tool ? mcp_request(channel, "tools/list", params)
                                                  : control_request(channel, "catalog.query", params))
                                       : app_call(channel, "photo.inspect", params);
    FUZZ_CHECK(channel.counter() == uint64_t(call) + 1);
    if (call == 0 && !as_tool) FUZZ_CHECK(answer.has_value() == control_answer_is_ok(stream));
    if (!answer) {
      if (is_overlong_answer(answer.error())) FUZZ_CHECK(answer.error().is(ErrorKind::io));
      // A failed channel is asked no more, as its holders do.
      if (answer.error().is(ErrorKind::io)) break;
    }
  }
  return 0;
}
