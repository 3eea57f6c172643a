#include "imara/imara_channel.hpp"

#include <unistd.h>

#include <optional>
#include <utility>

#include "connector_helpers/connector_helpers.hpp"
#include "transports/answer_json.hpp"

namespace holvan {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point now_of(const ImaraChannelEnv& env) { return env.now ? env.now() : Clock::now(); }

void log_line(const ImaraChannelEnv& env, const std::string& text) {
  if (env.log) return env.log(text);
  std::string line = text + "\n";
  (void)write_fully(STDERR_FILENO, line);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The request as one compact line, keys in order; the params are written
// where they stand rather than copied into a request object first.
std::string request_text(uint64_t id, std::string_view method, const Json& params) {
  std::string text;
  JsonWriter writer(text);
  writer.begin_object();
  writer.key("id");
  writer.u64(id);
  writer.key("method");
  writer.string(method);
  writer.key("params");
  writer.value(params);
  writer.end_object();
  return text;
}

}  // namespace

ImaraChannel::ImaraChannel(Control control, ImaraChannelEnv env) : form_(std::move(control)), env_(std::move(env)) {}

ImaraChannel::ImaraChannel(Serve serve, ImaraChannelEnv env) : form_(std::move(serve)), env_(std::move(env)) {}

namespace {

// A moved-from channel neither closes nor uses what it no longer owns.
template <typename Control, typename Serve>
void disown(std::variant<Control, Serve>& form) {
  if (auto* control = std::get_if<Control>(&form)) {
    control->writer = control->reader_fd = -1;
    control->reader = LineReader();
    control->write = LineWriter();
  } else if (auto* serve = std::get_if<Serve>(&form)) {
    serve->output = LineReader();
    serve->input = LineWriter();
  }
}

}  // namespace

ImaraChannel::ImaraChannel(ImaraChannel&& other) noexcept
    : form_(std::move(other.form_)), counter_(other.counter_), env_(std::move(other.env_)) {
  disown(other.form_);
}

ImaraChannel& ImaraChannel::operator=(ImaraChannel&& other) noexcept {
  if (this != &other) {
    drop();
    form_ = std::move(other.form_);
    counter_ = other.counter_;
    env_ = std::move(other.env_);
    disown(other.form_);
  }
  return *this;
}

ImaraChannel::~ImaraChannel() { drop(); }

bool ImaraChannel::is_control() const { return std::holds_alternative<Control>(form_); }

uint16_t ImaraChannel::port() const {
  const auto* control = std::get_if<Control>(&form_);
  return control ? control->port : 0;
}

pid_t ImaraChannel::tool_pid() const {
  const auto* serve = std::get_if<Serve>(&form_);
  return serve && serve->child.running() ? serve->child.pid() : -1;
}

void ImaraChannel::drop() {
  if (auto* serve = std::get_if<Serve>(&form_)) {
    serve->child.kill_and_wait();
    serve->output = LineReader();
    serve->input = LineWriter();
  } else if (auto* control = std::get_if<Control>(&form_)) {
    close_fd(control->writer);
    close_fd(control->reader_fd);
    control->reader = LineReader();
    control->write = LineWriter();
  }
}

Result<ImaraChannel> imara_open_control(uint16_t port, std::string_view token, ImaraChannelEnv env) {
  auto [writer, reader] = HV_TRY(with_imara_port_context(connect_loopback(port), port));
  // Reads and writes carry their own limits (`env`), so the socket needs none.
  ImaraChannel::Control control{trim_space(token), now_of(env), writer, reader, LineReader(reader), port,
                                LineWriter(writer)};
  JsonObject params{{"token", control.token}};
  ImaraChannel channel(std::move(control), std::move(env));
  auto auth = imara_request(channel, "auth", Json(std::move(params)));
  if (!auth) {
    channel.drop();
    return std::unexpected(std::move(auth).error().context("Imara refused the control token"));
  }
  return channel;
}

Result<ImaraChannel> imara_start_serve(std::string_view tool, ImaraChannelEnv env) {
  ChildProcess child = HV_TRY(with_serve_start_context(
      ChildProcess::start({std::string(tool), "serve"}, StdioChoice{Stdio::pipe, Stdio::pipe, Stdio::null}), tool));
  // A channel without either pipe would fail only at its first request; the
  // child goes with `child` here.
  if (child.stdin_fd() < 0) return fail("no stdin");
  if (child.stdout_fd() < 0) return fail("no stdout");
  LineReader output(child.stdout_fd());
  LineWriter input(child.stdin_fd());
  return ImaraChannel(ImaraChannel::Serve{std::move(child), output, input}, std::move(env));
}

ImaraChannel imara_channel_over(bool as_control, int to_app, int from_app, ImaraChannelEnv env) {
  if (as_control) {
    ImaraChannel::Control control{"", now_of(env), to_app, from_app, LineReader(from_app), 0, LineWriter(to_app)};
    return ImaraChannel(std::move(control), std::move(env));
  }
  ChildProcess ends;  // no process, only the two ends it would hold
  ends.stdin_fd() = to_app;
  ends.stdout_fd() = from_app;
  LineReader output(from_app);
  return ImaraChannel(ImaraChannel::Serve{std::move(ends), output, LineWriter(to_app)}, std::move(env));
}

namespace {

// Sends one request on a channel that is open and in step, and reads to its answer.
// `out_of_step`: a line was refused partway, so the channel must not be read on.
Result<Json> exchange(LineWriter& writer, LineReader& reader, uint64_t id, std::string_view method, const Json& params,
                      const ImaraChannelEnv& env, bool& out_of_step) {
  std::string text = request_text(id, method, params);
  if (text.size() > kImaraRequestLimit)
    return fail("request for " + std::string(method) + " is over Imara's 1 MiB limit");
  text += '\n';
  if (writer.fd() < 0 || reader.fd() < 0) return fail("Imara's channel is closed", ErrorKind::io);
  auto written = writer.write(text, env.write);
  if (!written) {
    if (!is_write_limit(written.error())) return std::unexpected(std::move(written).error());
    return fail("Imara did not read " + std::string(method) + " within " + seconds_text(env.write.timeout) + " s",
                ErrorKind::io);
  }
  // One limit for the whole answer: lines with other ids do not keep a request waiting.
  const auto started = Clock::now();
  const auto deadline = env.read.timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(
                                               Clock::time_point::max() - started)
                            ? Clock::time_point::max()
                            : started + env.read.timeout;
  const Json wanted(id);
  for (;;) {
    ReadLimits limits = env.read;
    limits.timeout = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                              std::chrono::milliseconds(0));
    LineReader::Outcome got = HV_TRY(reader.read_line(limits));
    switch (got.status) {
      case LineReader::Status::line:
        break;
      case LineReader::Status::end:
        return fail(std::string(kImaraStoppedAnswering), ErrorKind::io);
      case LineReader::Status::timed_out:
        return fail("Imara did not answer " + std::string(method) + " within " + seconds_text(env.read.timeout) + " s",
                    ErrorKind::io);
      case LineReader::Status::too_long:
        out_of_step = !limits.read_past_limit;
        return fail("the answer to " + std::string(method) + " is longer than " + std::to_string(env.read.max_line) +
                        " bytes",
                    ErrorKind::io);
    }
    // The reader takes only valid UTF-8, so the text is checked again only when it did not read.
    auto parsed = parse_answer(got.line);
    if (!parsed) {
      if (!is_utf8(got.line))
        return fail("Imara's answer to " + std::string(method) + " is not valid UTF-8", ErrorKind::io);
      // Skipping our own answer as noise would leave the request waiting out its limit.
      AnswerTop top = scan_answer_top(got.line);
      if (top.id == id && top.depth >= size_t(JsonReader::kDepthBudget))
        return fail("Imara's answer to " + std::string(method) + " is nested too deeply", ErrorKind::invalid);
      if (top.id == id && is_answer_too_big(parsed.error()))
        return std::unexpected(std::move(parsed).error().context(
            "Imara's answer to " + std::string(method) + " is too large to take", ErrorKind::invalid));
      continue;
    }
    // Noise, late answers to abandoned requests and ids that only look alike (3.0) are passed over.
    const Json* got_id = parsed->get("id");
    if (!got_id || *got_id != wanted) continue;
    const Json* ok = parsed->get("ok");
    if (ok && *ok == Json(true)) {
      // The answer may be large: it moves out of the parsed line.
      Json* result = parsed->as_object().find("result");
      return result ? std::move(*result) : Json();
    }
    const Json* error = parsed->get("error");
    return fail("Imara could not run " + std::string(method) + ": " +
                (error && error->is_string() ? error->as_string() : std::string("?")));
  }
}

}  // namespace

Result<Json> imara_request(ImaraChannel& channel, std::string_view method, const Json& params) {
  if (auto* control = std::get_if<ImaraChannel::Control>(&channel.form_)) {
    // The editor may have dropped a connection that sat idle: start afresh,
    // authenticated again. The old one stays when that fails.
    if (control->port != 0 && method != "auth" && now_of(channel.env_) - control->last_request > kImaraIdleReopen) {
      ImaraChannel fresh = HV_TRY(imara_open_control(control->port, control->token, channel.env_));
      channel = std::move(fresh);
    }
  }
  if (auto* control = std::get_if<ImaraChannel::Control>(&channel.form_)) control->last_request = now_of(channel.env_);
  const auto start = now_of(channel.env_);
  const uint64_t id = ++channel.counter_;
  LineWriter* writer = nullptr;
  LineReader* reader = nullptr;
  if (auto* control = std::get_if<ImaraChannel::Control>(&channel.form_)) {
    writer = &control->write;
    reader = &control->reader;
  } else {
    auto& serve = std::get<ImaraChannel::Serve>(channel.form_);
    writer = &serve.input;
    reader = &serve.output;
  }
  bool out_of_step = false;
  Result<Json> answer = exchange(*writer, *reader, id, method, params, channel.env_, out_of_step);
  // The rest of a refused line would be read as the next answers.
  if (out_of_step) channel.drop();
  const auto took = now_of(channel.env_) - start;
  if (took > kImaraSlowRequest) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    log_line(channel.env_, "[imara] " + std::string(method) + " took " + std::to_string(ms) + " ms");
  }
  return answer;
}

}  // namespace holvan
