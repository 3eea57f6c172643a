#include "transports/app_channel.hpp"

#include <unistd.h>

#include <utility>

#include "connector_helpers/connector_helpers.hpp"
#include "transports/answer_json.hpp"

namespace holvan {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string line_of(const Json& value) {
  std::string line = write_json(value);
  line += '\n';
  return line;
}

// An answer refused for what its value would hold; the channel is still in step.
Error too_big(Error error, std::string_view what) {
  return std::move(error).context("the answer to " + std::string(what) + " is too large to take");
}

Json initialize_params() {
  return JsonObject{{"capabilities", Json::object()},
                    {"clientInfo", JsonObject{{"name", "holvan"}, {"version", "0"}}},
                    {"protocolVersion", "2025-06-18"}};
}

}  // namespace

AppChannel::AppChannel(const AppTraits& app, Tool tool, ReadLimits limits)
    : app_(&app), form_(std::move(tool)), limits_(limits) {}

AppChannel::AppChannel(const AppTraits& app, Control control, ReadLimits limits)
    : app_(&app), form_(std::move(control)), limits_(limits) {}

AppChannel::AppChannel(AppChannel&& other) noexcept
    : app_(other.app_),
      form_(std::move(other.form_)),
      counter_(other.counter_),
      limits_(other.limits_),
      write_limits_(other.write_limits_) {
  other.disown();
}

AppChannel& AppChannel::operator=(AppChannel&& other) noexcept {
  if (this != &other) {
    drop();
    app_ = other.app_;
    form_ = std::move(other.form_);
    counter_ = other.counter_;
    limits_ = other.limits_;
    write_limits_ = other.write_limits_;
    other.disown();
  }
  return *this;
}

AppChannel::~AppChannel() { drop(); }

pid_t AppChannel::tool_pid() const {
  const auto* tool = std::get_if<Tool>(&form_);
  return tool && tool->child.running() ? tool->child.pid() : -1;
}

void AppChannel::drop() {
  if (auto* tool = std::get_if<Tool>(&form_)) {
    tool->child.kill_and_wait();
  } else if (auto* control = std::get_if<Control>(&form_)) {
    close_fd(control->writer);
    close_fd(control->reader_fd);
  }
  disown();
}

void AppChannel::disown() {
  if (auto* tool = std::get_if<Tool>(&form_)) {
    tool->output = LineReader();
    tool->input = LineWriter();
  } else if (auto* control = std::get_if<Control>(&form_)) {
    control->writer = control->reader_fd = -1;
    control->reader = LineReader();
    control->write = LineWriter();
  }
}

Result<> AppChannel::write_line(std::string_view line, std::string_view what) {
  LineWriter& writer = is_tool() ? std::get<Tool>(form_).input : std::get<Control>(form_).write;
  if (writer.fd() < 0) return fail(std::string(app_->app) + "'s channel is closed", ErrorKind::io);
  auto written = writer.write(line, write_limits_);
  if (written || !is_write_limit(written.error())) return written;
  // Part of the line may be out: whatever is written next would run on from it.
  if (!is_tool()) drop();
  return fail(std::string(app_->app) + " did not read " + std::string(what) + " within " +
                  seconds_text(write_limits_.timeout) + " s",
              ErrorKind::io);
}

Result<std::optional<std::string_view>> AppChannel::read_line(std::string_view what) {
  LineReader& reader = is_tool() ? std::get<Tool>(form_).output : std::get<Control>(form_).reader;
  if (reader.fd() < 0) return fail(std::string(app_->app) + "'s channel is closed", ErrorKind::io);
  ReadLimits limits = limits_;
  limits.read_past_limit = app_->reads_past_overlong;
  LineReader::Outcome got = HV_TRY(reader.read_line(limits));
  switch (got.status) {
    case LineReader::Status::line:
      if (!is_utf8(got.line)) return fail("stream did not contain valid UTF-8", ErrorKind::io);
      return std::optional<std::string_view>(got.line);
    case LineReader::Status::end:
      return std::optional<std::string_view>();
    case LineReader::Status::timed_out:
      // A control port answers in order with no id to check: the late answer
      // would be taken for the next request's. The connection is closed.
      if (!is_tool()) drop();
      return fail(std::string(app_->app) + " did not answer " + std::string(what) + " within " +
                      seconds_text(limits_.timeout) + " s",
                  ErrorKind::io);
    case LineReader::Status::too_long:
      // Refused partway, the rest of the line would be read as the next answer.
      if (!limits.read_past_limit) drop();
      return fail(std::string(kOverlongAnswer) + std::string(what) + " is longer than " + std::to_string(limits_.max_line) +
                      " bytes",
                  ErrorKind::io);
  }
  return fail("unreachable");
}

Result<AppChannel> start_mcp_tool(const AppTraits& app, const std::vector<std::string>& argv, ReadLimits limits) {
  ChildProcess child = HV_TRY(with_start_context(
      ChildProcess::start(argv, StdioChoice{Stdio::pipe, Stdio::pipe, Stdio::null}), argv.empty() ? "" : argv[0]));
  LineReader output(child.stdout_fd());
  LineWriter input(child.stdin_fd());
  AppChannel channel(app, AppChannel::Tool{std::move(child), output, input}, limits);
  // On a failure below the channel goes out of scope, which ends the tool.
  HV_TRYV(mcp_request(channel, "initialize", initialize_params()));
  JsonObject note{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  HV_TRYV(channel.write_line(line_of(note), "notifications/initialized"));
  return channel;
}

Result<AppChannel> cadra_start_mcp(std::string_view tool, const std::optional<std::string>& project,
                                   ReadLimits limits) {
  std::vector<std::string> argv{std::string(tool), "mcp"};
  if (project) {
    argv.push_back("--project");
    argv.push_back(*project);
  } else {
    argv.push_back("--demo");
  }
  return start_mcp_tool(kCadraApp, argv, limits);
}

Result<AppChannel> sorel_start_mcp(std::string_view tool, ReadLimits limits) {
  return start_mcp_tool(kSorelApp, {std::string(tool), "mcp", "--demo"}, limits);
}

Result<AppChannel> connect_control_port(const AppTraits& app, uint16_t port, ReadLimits limits) {
  auto connected = connect_loopback(port);
  auto [writer, reader] = HV_TRY(app.names_closed_connection ? with_cadra_port_context(std::move(connected), port)
                                                             : with_sorel_port_context(std::move(connected), port));
  return AppChannel(app, AppChannel::Control{writer, reader, LineReader(reader), LineWriter(writer)}, limits);
}

AppChannel app_channel_over(const AppTraits& app, bool as_tool, int to_app, int from_app, ReadLimits limits) {
  if (!as_tool)
    return AppChannel(app, AppChannel::Control{to_app, from_app, LineReader(from_app), LineWriter(to_app)}, limits);
  ChildProcess ends;  // no process, only the two ends it would hold
  ends.stdin_fd() = to_app;
  ends.stdout_fd() = from_app;
  LineReader output(from_app);
  return AppChannel(app, AppChannel::Tool{std::move(ends), output, LineWriter(to_app)}, limits);
}

Result<Json> mcp_request(AppChannel& channel, std::string_view method, const Json& params) {
  return mcp_exchange(channel, method, params, method);
}

Result<Json> mcp_exchange(AppChannel& channel, std::string_view method, const Json& params, std::string_view what) {
  if (!channel.is_tool()) return fail("an MCP request needs a started tool");
  uint64_t n = ++channel.counter_;
  JsonObject request{{"id", n}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  HV_TRYV(channel.write_line(line_of(request), what));
  const Json wanted(n);
  for (;;) {
    std::optional<std::string_view> line = HV_TRY(channel.read_line(what));
    if (!line) return fail(std::string(channel.app().app) + "'s engine stopped", ErrorKind::io);
    auto parsed = parse_answer(*line);
    // Notifications, log lines and late answers to earlier requests are passed
    // over; so is a line too large to take, unless it is this request's answer.
    if (!parsed) {
      if (is_answer_too_big(parsed.error()) && scan_answer_top(*line).id == n)
        return std::unexpected(too_big(std::move(parsed).error(), what));
      continue;
    }
    const Json* id = parsed->get("id");
    if (!id || *id != wanted) continue;
    if (const Json* error = parsed->get("error"))
      return fail(std::string(channel.app().app) + " refused " + std::string(method) + ": " + write_json(*error));
    // The answer may be large: it moves out of the parsed line.
    Json* result = parsed->as_object().find("result");
    return result ? std::move(*result) : Json();
  }
}

namespace {

// A control answer line (none: the connection closed) as the command's answer or its failure.
Result<Json> control_answer(const AppTraits& app, std::optional<std::string_view> line, std::string_view command) {
  if (!line && app.names_closed_connection)
    return fail(std::string(app.app) + " closed the control connection", ErrorKind::io);
  auto parsed = parse_answer(line ? *line : std::string_view());
  if (!parsed) {
    if (is_answer_too_big(parsed.error())) return std::unexpected(too_big(std::move(parsed).error(), command));
    if (!line) return std::unexpected(Error(parsed.error().message(), ErrorKind::io));
    return std::unexpected(std::move(parsed).error());
  }
  const Json* ok = parsed->get("ok");
  if (ok && *ok == Json(true)) {
    Json* result = parsed->is_object() ? parsed->as_object().find("result") : nullptr;
    return result ? std::move(*result) : Json();
  }
  const Json* error = parsed->get("error");
  std::string text = error && error->is_string() ? error->as_string() : "?";
  std::string named = app.control_failure_names_method ? "engine.execute" : std::string(command);
  return fail(std::string(app.app) + " could not run " + named + ": " + text);
}

// A tool result's first text ("null" without one).
std::string_view tool_text(const Json& result) {
  const Json* at = json_pointer(result, "/content/0/text");
  return at && at->is_string() ? std::string_view(at->as_string()) : "null";
}

// The MCP result of an engine command on a tool, past its own failure.
Result<Json> tool_command(AppChannel& channel, std::string_view command, const Json& params) {
  JsonObject call{{"arguments", JsonObject{{"id", command}, {"params", params}}}, {"name", "command_run"}};
  Json result = HV_TRY(mcp_exchange(channel, "tools/call", call, command));
  const Json* is_error = result.get("isError");
  if (is_error && *is_error == Json(true))
    return fail(std::string(channel.app().app) + " could not run " + std::string(command) + ": " +
                std::string(tool_text(result)));
  return result;
}

// A tool result's structured content, when the app's answers are structured and it has one.
Json* tool_structured(const AppChannel& channel, Json& result) {
  if (!channel.app().structured_answers || !result.is_object()) return nullptr;
  return result.as_object().find("structuredContent");
}

// A tool result's text as the command's answer: its JSON value, or the text
// itself when it is no JSON. A text that is JSON but holds too much to take
// fails as a control answer would, rather than pass for a text; the reader
// stops at its budget, so whether the rest parses is seen apart.
Result<Json> tool_text_answer(std::string_view text, std::string_view command) {
  auto parsed = parse_answer(text);
  if (parsed) return std::move(*parsed);
  if (is_answer_too_big(parsed.error()) && parses_as_json(text))
    return std::unexpected(too_big(std::move(parsed).error(), command));
  return Json(text);
}

// Whether the text is one well-formed JSON value within what its line may hold.
bool well_formed_answer(std::string_view text) {
  return answer_held_bytes(text, answer_held_budget(text.size())).has_value();
}

// A control answer line as `app_call_text` gives it: the usual answer's
// result as it stands in the line; any other line goes the ordinary way.
Result<std::string> control_answer_text(const AppTraits& app, std::optional<std::string_view> line,
                                        std::string_view command) {
  if (line && well_formed_answer(*line))
    if (std::optional<std::string_view> result = answer_result_text(*line)) return std::string(*result);
  Json answer = HV_TRY(control_answer(app, line, command));
  return write_json(answer);
}

}  // namespace

// Sends one "engine.execute" request on a control connection and reads its
// answer line: the control port answers each request in order.
Result<std::optional<std::string_view>> control_exchange(AppChannel& channel, std::string_view command,
                                                         const Json& params) {
  uint64_t n = ++channel.counter_;
  JsonObject request{{"id", n},
                     {"method", "engine.execute"},
                     {"params", JsonObject{{"command", command}, {"params", params}}}};
  HV_TRYV(channel.write_line(line_of(request), command));
  return channel.read_line(command);
}

Result<Json> control_request(AppChannel& channel, std::string_view command, const Json& params) {
  if (channel.is_tool()) return fail("a control request needs a control connection");
  std::optional<std::string_view> line = HV_TRY(control_exchange(channel, command, params));
  return control_answer(channel.app(), line, command);
}

Result<Json> app_call(AppChannel& channel, std::string_view command, const Json& params) {
  if (!channel.is_tool()) return control_request(channel, command, params);
  Json result = HV_TRY(tool_command(channel, command, params));
  // Moved out, not copied: the answer may be large.
  if (Json* structured = tool_structured(channel, result)) return std::move(*structured);
  return tool_text_answer(tool_text(result), command);
}

Result<std::string> app_call_text(AppChannel& channel, std::string_view command, const Json& params) {
  if (channel.is_tool()) {
    Json result = HV_TRY(tool_command(channel, command, params));
    if (const Json* structured = tool_structured(channel, result)) return write_json(*structured);
    const std::string_view text = tool_text(result);
    if (well_formed_answer(text)) return std::string(text);
    Json answer = HV_TRY(tool_text_answer(text, command));
    return write_json(answer);
  }
  std::optional<std::string_view> line = HV_TRY(control_exchange(channel, command, params));
  return control_answer_text(channel.app(), line, command);
}

Result<std::optional<std::string>> app_call_text_or_take(AppChannel& channel, std::string_view command,
                                                         const Json& params, const AnswerTaker& take) {
  if (channel.is_tool()) return std::optional<std::string>(HV_TRY(app_call_text(channel, command, params)));
  std::optional<std::string_view> line = HV_TRY(control_exchange(channel, command, params));
  if (line)
    if (std::optional<std::string_view> result = answer_result_text(*line)) {
      // The line's other members, checked with a null in the result's place:
      // a well-formed result put back there makes the whole line well formed.
      const size_t before = size_t(result->data() - line->data());
      std::string rest;
      rest.reserve(line->size() - result->size() + 4);
      rest.append(line->substr(0, before));
      rest += "null";
      rest.append(line->substr(before + result->size()));
      const size_t budget = answer_held_budget(line->size());
      if (auto held = answer_held_bytes(rest, budget); held && take(*result, budget - *held)) return std::nullopt;
    }
  return std::optional<std::string>(HV_TRY(control_answer_text(channel.app(), line, command)));
}

bool is_overlong_answer(const Error& error) { return error.message().starts_with(kOverlongAnswer); }

}  // namespace holvan
