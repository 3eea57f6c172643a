/*
 * Runs the request loops of a fake engine app and the bookkeeping behind them. Engine commands
 * from MCP input and control connections meet in EngineFake::engine, which counts and logs them,
 * applies the faults and gives back an Outcome. The loops turn that Outcome into bytes, a cut
 * connection or a process exit. Test connections change the same faults and log through
 * test_request. One mutex, mu_, guards that state, and shutdown takes it too, so the loops call
 * shutdown only after engine or test_request has returned.
 */
#include "app_server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "standin.hpp"

namespace holvan::standin {

bool write_line(int fd, const Json& value) { return write_all(fd, {write_json(value), "\n"}); }

void append_line(const std::string& file, std::string_view line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string whole(line);
  whole += '\n';
  write_all(fd, whole);  // one write: lines of two processes on one file do not mix
  ::close(fd);
}

Json test_answer(const Result<Json>& answer) {
  Json line = Json::object();
  if (answer) {
    // An answer that is no object is dropped, which leaves just {"ok": true}. "ok" is set after
    // the copy, so it wins over a member of that name.
    if (answer->is_object()) line = *answer;
    line["ok"] = true;
  } else {
    line["error"] = answer.error().joined();
    line["ok"] = false;
  }
  return line;
}

namespace {

Json rpc_error(const Json& id, int64_t code, const std::string& message) {
  Json e = Json::object();
  e["code"] = code;
  e["message"] = message;
  Json line = Json::object();
  line["error"] = std::move(e);
  line["id"] = id;
  line["jsonrpc"] = "2.0";
  return line;
}

Json rpc_result(const Json& id, Json result) {
  Json line = Json::object();
  line["id"] = id;
  line["jsonrpc"] = "2.0";
  line["result"] = std::move(result);
  return line;
}

Json text_content(std::string text) {
  Json item = Json::object();
  item["text"] = std::move(text);
  item["type"] = "text";
  Json content = Json::array();
  content.push_back(std::move(item));
  return content;
}

// Lines a busy tool writes between answers; a client that takes one of the
// decoys for its answer reads "decoy answer".
void write_noise(int out, const McpLook& look, const std::set<std::string>& kinds, const Json& id) {
  // The decoys have the shape of a real tool result, so the id is what tells them from the answer:
  // for id 7 they carry 1007, 7 as a double, or the text "7". An id that is no unsigned integer
  // gets 1000 as the foreign one and no float or text decoy.
  Json decoy = Json::object();
  decoy["content"] = text_content("\"decoy answer\"");
  if (look.structured_decoys) decoy["structuredContent"] = Json(JsonObject{{"decoy", Json("decoy answer")}});
  if (kinds.contains("text")) write_all(out, look.busy_line + "\n");
  if (kinds.contains("notification")) {
    Json n = Json::object();
    n["jsonrpc"] = "2.0";
    n["method"] = "notifications/message";
    n["params"] = Json(JsonObject{{"data", Json("working")}, {"level", Json("info")}});
    write_line(out, n);
  }
  if (kinds.contains("foreign_id")) write_line(out, rpc_result(Json(id.is_u64() ? id.as_u64() + 1000 : 1000u), decoy));
  if (kinds.contains("float_id") && id.is_u64()) write_line(out, rpc_result(Json(static_cast<double>(id.as_u64())), decoy));
  if (kinds.contains("text_id") && id.is_u64()) write_line(out, rpc_result(Json(std::to_string(id.as_u64())), decoy));
}

// A result of zeros in place of the answer (Outcome::zeros_bytes, endless),
// between the line's head and tail; false once the reader has gone.
bool write_zeros(int fd, const Outcome& outcome, const std::string& head, std::string_view tail) {
  std::string chunk;
  for (int i = 0; i < 32768; ++i) chunk += "0,";
  if (!write_all(fd, head + "[")) return false;
  // Chunks are 65536 bytes and go out while more than one chunk is left: 200000 gives three
  // chunks, 196608 bytes, and 65536 or less gives just [0]. Each chunk ends in a comma, so the
  // closing "0]" completes the list. With endless set, left does not shrink and only a failed
  // write ends the loop.
  for (uint64_t left = outcome.zeros_bytes; outcome.endless || left > chunk.size(); left -= outcome.endless ? 0 : chunk.size())
    if (!write_all(fd, chunk)) return false;
  return write_all(fd, "0]" + std::string(tail) + "\n");
}

// The "tools/call" answer line of an engine answer: the text always, and an
// object answer as "structuredContent" too when the app's tool sends it.
Json tool_answer(const Json& id, Outcome& outcome) {
  Json result = Json::object();
  // A refusal travels as a normal result with isError set, as MCP reports a failed tool, not as a
  // JSON-RPC error.
  if (!outcome.answer) {
    result["content"] = text_content(outcome.answer.error().joined());
    result["isError"] = true;
  } else {
    const Json& answer = *outcome.answer;
    // Only an object goes as structuredContent. The stale text of differ depends on this too, so a
    // list under differ still gets its true text.
    bool structured = answer.is_object() && outcome.structured != Outcome::Structured::none;
    result["content"] = text_content(outcome.structured == Outcome::Structured::differ && structured
                                         ? std::string(R"({"stale":"text"})")
                                     : !outcome.answer_text.empty() ? std::move(outcome.answer_text)
                                                                    : std::string(write_json(answer)));
    if (structured) result["structuredContent"] = answer;
  }
  Json line = rpc_result(id, std::move(result));
  if (outcome.busy_error)
    line["error"] = Json(JsonObject{{"code", Json(int64_t{-32000})}, {"message", Json("the engine is busy")}});
  return line;
}

// Ends the process with no answer written. _exit runs no destructors or exit handlers, so
// shutdown, which puts back what the faults moved, has to come first.
[[noreturn]] void crash(EngineApp& app) {
  app.shutdown();
  ::_exit(kCrashExit);
}

}  // namespace

int serve_mcp(EngineApp& app, const McpLook& look, int in, int out) {
  LineReader reader(in);
  std::string line;
  bool initialized = false;
  while (reader.next(line)) {
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object()) {
      write_line(out, rpc_error(Json(nullptr), -32700, "parse error"));
      continue;
    }
    const Json* method_value = parsed->get("method");
    if (!method_value || !method_value->is_string()) continue;  // not a request
    const std::string& method = method_value->as_string();
    const Json* id = parsed->get("id");
    if (!id) {
      // Without an id the message is a notification: it gets no answer, even when its method is
      // one handled below.
      app.note(Json(JsonObject{{"method", Json(method)}, {"via", Json("mcp")}}));
      continue;
    }
    const Json* params = parsed->get("params");
    const Json* name = params ? params->get("name") : nullptr;
    const Json* args = params ? params->get("arguments") : nullptr;
    const Json* command = args ? args->get("id") : nullptr;
    // True just for a command that will reach app.engine. EngineFake logs those itself, so the
    // note below is for the rest and no request is logged twice.
    bool engine_call = method == "tools/call" && initialized && name && name->is_string() &&
                       name->as_string() == "command_run" && command && command->is_string();
    if (!engine_call) app.note(Json(JsonObject{{"id", *id}, {"method", Json(method)}, {"via", Json("mcp")}}));
    if (method == "initialize") {
      initialized = true;
      Json result = Json::object();
      result["capabilities"] = Json(JsonObject{{"tools", Json::object()}});
      const Json* version = params ? params->get("protocolVersion") : nullptr;
      result["protocolVersion"] = version && version->is_string() ? *version : Json("2025-06-18");
      result["serverInfo"] = Json(JsonObject{{"name", Json(look.server)}, {"version", Json("1")}});
      write_line(out, rpc_result(*id, std::move(result)));
    } else if (method == "ping") {
      write_line(out, rpc_result(*id, Json::object()));
    } else if (method == "tools/list") {
      Json tool = Json::object();
      tool["description"] = look.description;
      tool["inputSchema"] = Json(JsonObject{{"type", Json("object")}});
      tool["name"] = "command_run";
      Json tools = Json::array();
      tools.push_back(std::move(tool));
      write_line(out, rpc_result(*id, Json(JsonObject{{"tools", std::move(tools)}})));
    } else if (method == "tools/call") {
      if (!initialized) {
        write_line(out, rpc_error(*id, -32002, "the session is not initialized"));
      } else if (!engine_call) {
        write_line(out, rpc_error(*id, -32602, "tools/call takes the tool command_run with an \"id\" text"));
      } else {
        const Json* command_params = args->get("params");
        Outcome outcome = app.engine(command->as_string(), command_params ? *command_params : Json(nullptr), *id, "mcp");
        if (outcome.action == Outcome::Action::exit) crash(app);
        if (outcome.action == Outcome::Action::close) {
          // The tool stops answering and ends with its input.
          ::close(out);
          // What the client still sends is read and dropped unlogged, so its writes do not stall
          // on a full pipe.
          while (reader.next(line)) {
          }
          return 0;
        }
        write_noise(out, look, outcome.noise, *id);
        if (outcome.zeros_bytes > 0 || outcome.endless) {
          // The line is built by hand so that the list never has to be held whole: the head opens
          // the line and its result, and "}}" closes both.
          if (!write_zeros(out, outcome, R"({"id":)" + write_json(*id) + R"(,"jsonrpc":"2.0","result":{"structuredContent":)", "}}"))
            return 0;
        } else {
          write_line(out, tool_answer(*id, outcome));
        }
      }
    } else {
      write_line(out, rpc_error(*id, -32601, "method not found: " + method));
    }
  }
  return 0;
}

void accept_forever(int listener, std::function<void(int fd)> serve) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call, or a client that left before it was accepted, says nothing about the
      // listener. Other errors end the loop, and the function returns.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Each thread gets its own copy of serve, but nothing joins it, so whatever serve holds by
    // reference must outlive the connections.
    std::thread(serve, fd).detach();
  }
}

namespace {

void serve_control_connection(EngineApp& app, int fd) {
  LineReader reader(fd);
  std::string line;
  while (reader.next(line)) {
    Json answer = Json::object();
    auto parsed = parse_json(line);
    const Json* id = parsed ? parsed->get("id") : nullptr;
    const Json* method = parsed ? parsed->get("method") : nullptr;
    const Json* params = parsed ? parsed->get("params") : nullptr;
    const Json* command = params ? params->get("command") : nullptr;
    answer["id"] = id ? *id : Json(nullptr);
    if (!parsed) {
      answer["error"] = "the request is not JSON: " + parsed.error().joined();
      answer["ok"] = false;
    } else if (!method || !method->is_string() || method->as_string() != "engine.execute") {
      answer["error"] = "unknown method";
      answer["ok"] = false;
    } else if (!command || !command->is_string()) {
      answer["error"] = "engine.execute takes a \"command\" text";
      answer["ok"] = false;
    } else {
      const Json* command_params = params->get("params");
      Outcome outcome = app.engine(command->as_string(), command_params ? *command_params : Json(nullptr),
                                   id ? *id : Json(nullptr), "control");
      if (outcome.action == Outcome::Action::exit) crash(app);
      if (outcome.action == Outcome::Action::close) break;
      if (outcome.answer) {
        answer["ok"] = true;
        answer["result"] = std::move(*outcome.answer);
        // busy_error is applied after ok_text, so with both set "ok" is the boolean false, and the
        // result stays in the line beside the error.
        if (outcome.ok_text) answer["ok"] = "true";
        if (outcome.busy_error) {
          answer["error"] = "the engine is busy";
          answer["ok"] = false;
        }
      } else {
        answer["error"] = outcome.answer.error().joined();
        answer["ok"] = false;
      }
      // This noise adds no line here but changes the id of the answer itself: 7 becomes 1007. It
      // has to come before the zeros, whose head takes the id from answer.
      if (outcome.noise.contains("foreign_id")) answer["id"] = id && id->is_u64() ? id->as_u64() + 1000 : 1000u;
      if (outcome.zeros_bytes > 0 || outcome.endless) {
        if (!write_zeros(fd, outcome, R"({"id":)" + write_json(answer["id"]) + R"(,"ok":true,"result":)", "}")) break;
        continue;
      }
      if (outcome.answer && !outcome.answer_text.empty()) {
        // "result" is the line's last key: the kept text goes in before its closing brace.
        answer.as_object().erase("result");
        std::string head = write_json(answer);
        // {"id":7,"ok":true} turns into {"id":7,"ok":true,"result": and the text follows. "id" is
        // always set, so the comma always has a member before it.
        head.back() = ',';
        head += R"("result":)";
        if (!write_all(fd, {head, outcome.answer_text, "}\n"})) break;
        continue;
      }
    }
    if (!write_line(fd, answer)) break;
  }
  ::close(fd);
}

}  // namespace

void serve_control(EngineApp& app, int listener) {
  accept_forever(listener, [&app](int fd) { serve_control_connection(app, fd); });
}

void serve_test_port(int listener, std::function<Json(const Json& request, bool& exit)> handle,
                     std::function<void()> exit) {
  accept_forever(listener, [handle = std::move(handle), exit = std::move(exit)](int fd) {
    LineReader reader(fd);
    std::string line;
    while (reader.next(line)) {
      bool end = false;
      auto parsed = parse_json(line);
      Json answer = parsed ? handle(*parsed, end)
                           : Json(JsonObject{{"error", Json(parsed.error().joined())}, {"ok", Json(false)}});
      write_line(fd, answer);
      // Comes after the write, so the answer is sent before the process ends.
      if (end) exit();
    }
    ::close(fd);
  });
}

// Exits with 0, not kCrashExit, so a test can tell the exit it asked for from a faulted one. With
// EngineFake, calling shutdown from inside test_request would lock mu_ twice on one thread.
void serve_test_port(EngineApp& app, int listener) {
  serve_test_port(
      listener, [&app](const Json& request, bool& exit) { return app.test_request(request, exit); },
      [&app] {
        app.shutdown();
        ::_exit(0);
      });
}

EngineFake::EngineFake(std::string log_file, bool recount) : log_file_(std::move(log_file)), recount_(recount) {}

void EngineFake::start_faults(const Json& faults) {
  std::lock_guard lock(mu_);
  if (auto set = set_faults(faults); !set) throw std::runtime_error(set.error().joined());
}

// The caller holds mu_. When take_faults refuses, this returns before the members below change, so
// faults_ and faults_json_ stay as they were and agree with each other.
Result<> EngineFake::set_faults(Json faults) {
  EngineFaults shared = HV_TRY(take_faults(faults));
  faults_json_ = faults.is_object() ? std::move(faults) : Json::object();
  faults_ = std::move(shared);
  // With exit_after 2 set after ten requests, recount_ lets two more be answered and the third
  // exits. Without it the next request is the eleventh, already past 2, and exits at once.
  if (recount_) requests_ = 0;
  return {};
}

void EngineFake::log_locked(Json entry) {
  // The caller holds mu_. The file keeps every entry it could take, while clear_log empties just
  // the list in memory.
  if (!log_file_.empty()) append_line(log_file_, write_json(entry));
  log_.push_back(std::move(entry));
}

void EngineFake::note(Json entry) {
  std::lock_guard lock(mu_);
  log_locked(std::move(entry));
}

void EngineFake::shutdown() {
  std::lock_guard lock(mu_);
  shutdown_locked();
}

Outcome EngineFake::engine(const std::string& command, const Json& params, const Json& id, std::string_view via) {
  Outcome out;
  uint64_t slow_ms = 0;
  {
    // The lock covers the count, the log, the faults and the app's hooks. The sleep comes after
    // it, so a slow answer does not hold up other connections.
    std::lock_guard lock(mu_);
    uint64_t n = ++requests_;
    Json entry = Json::object();
    entry["command"] = command;
    entry["id"] = id;
    entry["params"] = params;
    entry["via"] = via;
    describe(entry);
    // Logged before the faults act, so a request that is refused, cut off or ends the process is
    // in the log too.
    log_locked(std::move(entry));
    const EngineFaults& f = faults_;
    out.noise = f.noise;
    if (f.slow_for(command)) slow_ms = f.slow_ms;
    // n starts at 1 and counts refused requests as well: exit_after 2 exits on the third. When
    // close_after is due too, the exit wins.
    if (f.exit_after && n > *f.exit_after) {
      out.action = Outcome::Action::exit;
      return out;
    }
    if (f.close_after && n > *f.close_after) {
      // Once: the next connection is served again.
      out.action = Outcome::Action::close;
      // Both forms are cleared: left in faults_json_, the switch would come back with the next
      // "faults" request, which builds on that JSON.
      faults_.close_after.reset();
      faults_json_.as_object().erase("close_after");
      return out;
    }
    // Comes before the refusal test, so that a refused answer is shaped as well.
    shape(command, out);
    if (const std::string* refusal = f.refusal(command)) {
      out.answer = fail(*refusal);
    } else {
      // answer_with_text fills this member during run. It is emptied before and after, so the text
      // of a failed run cannot go out with a later answer.
      answer_text_.clear();
      out.answer = run(command, params, n);
      if (out.answer) out.answer_text = std::move(answer_text_);
      answer_text_.clear();
    }
  }
  if (slow_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
  return out;
}

Json EngineFake::test_request(const Json& request, bool& exit) {
  // The lambda sends every early return through test_answer, failed HV_TRYV included, and holds
  // the lock until it ends, so user runs under it.
  return test_answer([&]() -> Result<Json> {
    const Json* op_value = request.get("op");
    if (!op_value || !op_value->is_string()) return fail("a request needs an \"op\" text");
    const std::string& op = op_value->as_string();
    std::lock_guard lock(mu_);
    if (op == "ping") return Json::object();
    if (op == "log") {
      Json list = Json::array();
      for (const Json& e : log_) list.push_back(e);
      return Json(JsonObject{{"log", std::move(list)}});
    }
    if (op == "clear_log") {
      log_.clear();
      return Json::object();
    }
    if (op == "faults" || op == "clear_faults") {
      Json next = op == "clear_faults" ? Json::object() : faults_json_;
      if (const Json* change = request.get("set")) {
        if (!change->is_object()) return fail("set must be a JSON object");
        next = merge_faults(faults_json_, *change);
      }
      HV_TRYV(set_faults(std::move(next)));
      return Json(JsonObject{{"faults", faults_json_}});
    }
    if (op == "exit") {
      exit = true;
      return Json::object();
    }
    return user(op, request);
  }());
}

}  // namespace holvan::standin
