#include "server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

using holvan::Json;
using holvan::JsonObject;

namespace fake_cadra {

namespace {

using holvan::standin::LineReader;
using holvan::standin::write_all;

constexpr int kCrashExit = 3;

bool write_line(int fd, const Json& value) {
  std::string line = holvan::write_json(value);
  line += '\n';
  return write_all(fd, line);
}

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
void write_noise(int out, const std::set<std::string>& kinds, const Json& id) {
  Json decoy = Json::object();
  decoy["content"] = text_content("\"decoy answer\"");
  decoy["structuredContent"] = Json(JsonObject{{"decoy", Json("decoy answer")}});
  if (kinds.contains("text")) write_all(out, "fake-cadra: rendering thumbnails\n");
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

// The "tools/call" result of an engine answer: the text always, and the
// answer as "structuredContent" when it is an object (as MCP has it).
Json tool_result(const holvan::Result<Json>& answer, const Faults& f) {
  Json result = Json::object();
  if (!answer) {
    result["content"] = text_content(answer.error().joined());
    result["isError"] = true;
    return result;
  }
  bool structured = answer->is_object() && f.structured != "off";
  result["content"] = text_content(f.structured == "differ" && structured ? std::string(R"({"stale":"text"})")
                                                                          : std::string(holvan::write_json(*answer)));
  if (structured) result["structuredContent"] = *answer;
  return result;
}

}  // namespace

Fake::Fake(Window window, const Json& faults, std::string log_file)
    : window_(std::move(window)), log_file_(std::move(log_file)) {
  if (auto set = set_faults(faults); !set) throw std::runtime_error(set.error().joined());
}

holvan::Result<> Fake::set_faults(Json faults) {
  Faults parsed = HV_TRY(parse_faults(faults));
  faults_json_ = faults.is_object() ? std::move(faults) : Json::object();
  faults_ = std::move(parsed);
  since_faults_ = 0;
  return {};
}

void Fake::log_locked(Json entry) {
  if (!log_file_.empty()) {
    int fd = ::open(log_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      write_line(fd, entry);
      ::close(fd);
    }
  }
  log_.push_back(std::move(entry));
}

void Fake::note(Json entry) {
  std::lock_guard lock(mu_);
  log_locked(std::move(entry));
}

Outcome Fake::engine(const std::string& command, const Json& params, const Json& id, std::string_view via) {
  Outcome out;
  {
    std::lock_guard lock(mu_);
    uint64_t n = ++since_faults_;
    Json entry = Json::object();
    entry["command"] = command;
    entry["id"] = id;
    entry["params"] = params;
    entry["via"] = via;
    log_locked(std::move(entry));
    out.faults = faults_;
    const Faults& f = out.faults;
    if (f.exit_after && n > *f.exit_after) {
      out.action = Outcome::Action::exit;
      return out;
    }
    if (f.close_after && n > *f.close_after) {
      // Once: the next connection is served again.
      out.action = Outcome::Action::close;
      faults_.close_after.reset();
      faults_json_.as_object().erase("close_after");
      return out;
    }
    auto refusal = f.refuse.find(command);
    if (refusal == f.refuse.end()) refusal = f.refuse.find("*");
    if (refusal != f.refuse.end()) {
      out.answer = holvan::fail(refusal->second);
    } else if (f.fail_request && n == *f.fail_request) {
      out.answer = holvan::fail("the engine failed request " + std::to_string(n));
    } else if (command == "holvan.idBlock" && f.no_id_block) {
      out.answer = holvan::fail("unknown command " + command);
    } else {
      out.answer = window_.run(command, params, f);
    }
  }
  if (out.faults.slow_ms > 0 && (out.faults.slow_commands.empty() || out.faults.matches(out.faults.slow_commands, command)))
    std::this_thread::sleep_for(std::chrono::milliseconds(out.faults.slow_ms));
  return out;
}

Json Fake::test_request(const Json& request, bool& exit) {
  auto answer = [&]() -> holvan::Result<Json> {
    const Json* op_value = request.get("op");
    if (!op_value || !op_value->is_string()) return holvan::fail("a request needs an \"op\" text");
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
        if (!change->is_object()) return holvan::fail("set must be a JSON object");
        next = merge_faults(faults_json_, *change);
      }
      HV_TRYV(set_faults(std::move(next)));
      return Json(JsonObject{{"faults", faults_json_}});
    }
    if (op == "exit") {
      exit = true;
      return Json::object();
    }
    return window_.user(op, request);
  }();
  Json line = Json::object();
  if (answer) {
    if (answer->is_object()) line = std::move(*answer);
    line["ok"] = true;
  } else {
    line["error"] = answer.error().joined();
    line["ok"] = false;
  }
  return line;
}

int serve_mcp(Fake& fake, int in, int out) {
  LineReader reader(in);
  std::string line;
  bool initialized = false;
  while (reader.next(line)) {
    auto parsed = holvan::parse_json(line);
    if (!parsed || !parsed->is_object()) {
      write_line(out, rpc_error(Json(nullptr), -32700, "parse error"));
      continue;
    }
    const Json* method_value = parsed->get("method");
    if (!method_value || !method_value->is_string()) continue;  // not a request
    const std::string& method = method_value->as_string();
    const Json* id = parsed->get("id");
    if (!id) {
      fake.note(Json(JsonObject{{"method", Json(method)}, {"via", Json("mcp")}}));
      continue;
    }
    const Json* params = parsed->get("params");
    const Json* name = params ? params->get("name") : nullptr;
    const Json* args = params ? params->get("arguments") : nullptr;
    const Json* command = args ? args->get("id") : nullptr;
    bool engine_call = method == "tools/call" && initialized && name && name->is_string() &&
                       name->as_string() == "command_run" && command && command->is_string();
    if (!engine_call) fake.note(Json(JsonObject{{"id", *id}, {"method", Json(method)}, {"via", Json("mcp")}}));
    if (method == "initialize") {
      initialized = true;
      Json result = Json::object();
      result["capabilities"] = Json(JsonObject{{"tools", Json::object()}});
      const Json* version = params ? params->get("protocolVersion") : nullptr;
      result["protocolVersion"] = version && version->is_string() ? *version : Json("2025-06-18");
      result["serverInfo"] = Json(JsonObject{{"name", Json("fake-cadra")}, {"version", Json("1")}});
      write_line(out, rpc_result(*id, std::move(result)));
    } else if (method == "ping") {
      write_line(out, rpc_result(*id, Json::object()));
    } else if (method == "tools/list") {
      Json tool = Json::object();
      tool["description"] = "Runs one engine command of the editor.";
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
        Outcome outcome = fake.engine(command->as_string(), command_params ? *command_params : Json(nullptr), *id, "mcp");
        if (outcome.action == Outcome::Action::exit) ::_exit(kCrashExit);
        if (outcome.action == Outcome::Action::close) {
          ::close(out);
          while (reader.next(line)) {
          }
          return 0;
        }
        write_noise(out, outcome.faults.noise, *id);
        write_line(out, rpc_result(*id, tool_result(outcome.answer, outcome.faults)));
      }
    } else {
      write_line(out, rpc_error(*id, -32601, "method not found: " + method));
    }
  }
  return 0;
}

namespace {

void serve_control_connection(Fake& fake, int fd) {
  LineReader reader(fd);
  std::string line;
  while (reader.next(line)) {
    Json answer = Json::object();
    auto parsed = holvan::parse_json(line);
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
      Outcome outcome = fake.engine(command->as_string(), command_params ? *command_params : Json(nullptr),
                                    id ? *id : Json(nullptr), "control");
      if (outcome.action == Outcome::Action::exit) ::_exit(kCrashExit);
      if (outcome.action == Outcome::Action::close) break;
      if (outcome.answer) {
        answer["ok"] = true;
        answer["result"] = std::move(*outcome.answer);
      } else {
        answer["error"] = outcome.answer.error().joined();
        answer["ok"] = false;
      }
      if (outcome.faults.noise.contains("foreign_id")) answer["id"] = id && id->is_u64() ? id->as_u64() + 1000 : 1000u;
    }
    if (!write_line(fd, answer)) break;
  }
  ::close(fd);
}

void serve_test_connection(Fake& fake, int fd) {
  LineReader reader(fd);
  std::string line;
  while (reader.next(line)) {
    bool exit = false;
    auto parsed = holvan::parse_json(line);
    Json answer = parsed ? fake.test_request(*parsed, exit)
                         : Json(JsonObject{{"error", Json(parsed.error().joined())}, {"ok", Json(false)}});
    write_line(fd, answer);
    if (exit) ::_exit(0);
  }
  ::close(fd);
}

template <typename Serve>
void accept_loop(Fake& fake, int listener, Serve serve) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::thread(serve, std::ref(fake), fd).detach();
  }
}

}  // namespace

void serve_control(Fake& fake, int listener) { accept_loop(fake, listener, serve_control_connection); }
void serve_test_port(Fake& fake, int listener) { accept_loop(fake, listener, serve_test_connection); }

}  // namespace fake_cadra
