/*
 * Reads request lines from a channel, runs them against one shared document and writes the answer
 * lines, bent where a fault asks for it. serve_channel hands a line to take, which under the mutex
 * logs and counts it, runs dispatch and turns the outcome into a Step; waiting and writing then
 * happen with the mutex free. The test port works on the same document, faults and log under the
 * same mutex, so a request never meets a half-made change. Authentication belongs to one channel,
 * while the request count and the one-off faults are shared by all of them.
 */
#include "server.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

using holvan::Json;
using holvan::JsonObject;

namespace fake_imara {

namespace {

using holvan::standin::LineReader;
using holvan::standin::write_all;

using holvan::standin::kCrashExit;

Json failure(const Json& id, std::string text) {
  Json line = Json::object();
  line["error"] = std::move(text);
  line["id"] = id;
  line["ok"] = false;
  return line;
}

// A line another request might take for its answer; a client that does reads "decoy answer".
std::string decoy(Json id) {
  Json line = Json::object();
  line["id"] = std::move(id);
  line["ok"] = true;
  line["result"] = "decoy answer";
  return holvan::write_json(line) + "\n";
}

}  // namespace

// Carries what take decided out of the lock. It holds copies, because the test port may replace
// the faults while an answer is still waiting to be written.
struct Fake::Step {
  enum class Action { answer, close, hang } action = Action::answer;
  std::string out;  // the bytes to write
  uint64_t slow_ms = 0;
  // In place of `out`: a line whose result is a list of zeros of about this
  // many bytes, or one that never ends, after `out` as its head.
  uint64_t zeros = 0;
  bool endless = false;
};

namespace {

// False once the reader has gone.
bool write_zeros(int fd, const std::string& head, uint64_t bytes, bool endless) {
  std::string chunk;
  for (int i = 0; i < 32768; ++i) chunk += "0,";
  if (!write_all(fd, head + "[")) return false;
  // For 200000 bytes this sends three chunks of 65536 and stops with 3392 left; the closing zero
  // below completes the list after the last comma. In an endless answer `left` never shrinks, so
  // only a failed write ends the loop.
  for (uint64_t left = bytes; endless || left > chunk.size(); left -= endless ? 0 : chunk.size())
    if (!write_all(fd, chunk)) return false;
  return write_all(fd, "0]}\n");
}

}  // namespace

Fake::Fake(Editor editor, Faults faults, std::string log_file, std::string token)
    : editor_(std::move(editor)), faults_(std::move(faults)), log_file_(std::move(log_file)), token_(std::move(token)) {}

// The mutex is not recursive, so the caller must not hold it. That is why test_request only sets
// its `exit` flag and leaves the ending to a later call.
void Fake::exit_now(int code) {
  mu_.lock();  // held for good: no other thread writes the state file again
  ::_exit(code);
}

// The checks run from the outside of the request inwards, and the first failure becomes the
// answer. `name` is filled as soon as it is known, first with the method and then with the
// command, because take chooses the slow and "ok" faults by it even for a refused request.
holvan::Result<Json> Fake::dispatch(const Json& request, bool& authed, std::string& name) {
  const JsonObject* obj = request.if_object();
  if (!obj) return holvan::fail("the request must be a JSON object");
  for (const auto& [member, v] : *obj)
    if (member != "id" && member != "method" && member != "params")
      return holvan::fail("unexpected member " + member + " in the request");
  for (const char* member : {"id", "method", "params"})
    if (!obj->contains(member)) return holvan::fail(std::string("the request has no ") + member);
  if (!request.get("id")->is_u64()) return holvan::fail("the request id must be an unsigned integer");
  const Json* method = request.get("method");
  if (!method->is_string()) return holvan::fail("the method must be a text");
  name = method->as_string();
  const Json& params = *request.get("params");
  const JsonObject* p = params.if_object();
  // With an empty token this branch is passed over, and "auth" ends as an unknown method below.
  if (name == "auth" && !token_.empty()) {
    if (!p || p->size() != 1 || !params.get("token") || !params.get("token")->is_string())
      return holvan::fail("auth takes {\"token\": text}");
    if (faults_.refuse_token || params.get("token")->as_string() != token_)
      return holvan::fail("the control token is not valid");
    authed = true;
    return Json();  // an answer without "result"
  }
  if (name != "engine.execute") return holvan::fail("unknown method " + name);
  if (!authed) return holvan::fail("not authenticated: send auth first");
  if (!p) return holvan::fail("engine.execute takes {\"command\", \"params\"}");
  for (const auto& [member, v] : *p)
    if (member != "command" && member != "params") return holvan::fail("unexpected parameter " + member);
  const Json* command = params.get("command");
  const Json* command_params = params.get("params");
  if (!command || !command->is_string()) return holvan::fail("engine.execute takes a \"command\" text");
  if (!command_params) return holvan::fail("engine.execute takes the command's \"params\"");
  name = command->as_string();
  // A refusal under the command's own name wins over the one under "*". Either way the editor is
  // not called, so the document stays as it was.
  auto refusal = faults_.refuse.find(name);
  if (refusal == faults_.refuse.end()) refusal = faults_.refuse.find("*");
  if (refusal != faults_.refuse.end()) return holvan::fail(refusal->second);
  return editor_.run(name, *command_params, faults_);
}

// Bends a finished answer. The decoy kinds put a line in front and still send the real answer
// after it, so a client that passes over the decoy can go on. One malformed entry is spent on each
// answer that comes here.
std::string Fake::shape_answer(Json answer, const std::string& name) {
  const Json id = *answer.get("id");
  const uint64_t n = id.is_u64() ? id.as_u64() : 0;
  std::string kind;
  if (!faults_.malformed.empty()) {
    kind = faults_.malformed.front();
    faults_.malformed.pop_front();
  }
  auto as_text = [&] {
    const Json* ok = answer.get("ok");
    answer["ok"] = ok && ok->is_bool() && ok->as_bool() ? "true" : "false";
  };
  if (!name.empty() && faults_.matches(faults_.ok_text, name)) as_text();
  std::string before;
  if (kind == "not_json") before = "fake-imara: the engine is busy {\n";
  if (kind == "not_utf8") before = "{\"id\":" + std::to_string(n) + ",\"ok\":true,\"result\":\"\xc3\x28\"}\n";
  // For request id 7 the three decoys below carry 1007, 7 as a floating-point number, and 6. An id
  // that is no unsigned integer counts as 0.
  if (kind == "wrong_id") before = decoy(Json(n + 1000));
  if (kind == "float_id") before = decoy(Json(static_cast<double>(n)));
  if (kind == "earlier_id") before = decoy(Json(n > 0 ? n - 1 : 0));
  if (kind == "ok_text") as_text();
  if (kind == "error_object") {
    const Json* error = answer.get("error");
    Json e = Json::object();
    e["code"] = 500;
    e["message"] = error && error->is_string() ? *error : Json("the engine is busy");
    answer.as_object().erase("result");
    answer["error"] = std::move(e);
    answer["ok"] = false;
  }
  if (faults_.long_line) {
    // The padding alone is one byte longer than the bound, so the line passes it however short the
    // rest of the answer is.
    answer["padding"] = std::string(*faults_.long_line + 1, 'x');
    faults_.long_line.reset();
  }
  return before + holvan::write_json(answer) + "\n";
}

void Fake::log_locked(const std::string& line) {
  if (!log_file_.empty()) holvan::standin::append_line(log_file_, line);
  log_.push_back(line);
}

Fake::Step Fake::take(const std::string& line, bool& authed) {
  std::lock_guard lock(mu_);
  Step step;
  // Logged before any fault can act, so the request that ends the process is in the log file too.
  log_locked(line);
  // Counts over all channels, starting at 1. With close_after at 3, requests 1 to 3 pass and the
  // fourth closes its channel; the reset then lets later requests through.
  const uint64_t n = ++requests_;
  // A crash mid-call: the lock is held, so no change is being written.
  if (faults_.exit_after && n > *faults_.exit_after) ::_exit(kCrashExit);
  if (faults_.close_after && n > *faults_.close_after) {
    faults_.close_after.reset();
    step.action = Step::Action::close;
    return step;
  }
  if (faults_.hang_after && n > *faults_.hang_after) {
    faults_.hang_after.reset();
    step.action = Step::Action::hang;
    return step;
  }

  std::string name;
  // Stays null in the answer when the line does not parse or carries no id.
  Json id = nullptr;
  holvan::Result<Json> result = Json();
  std::string text = line;
  // Dropped only after logging, so the log keeps it while neither the size limit nor the parser
  // sees it.
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.size() > kRequestLimit) {
    result = holvan::fail("the request is over the 1 MiB limit");
  } else if (auto parsed = holvan::parse_json(text); !parsed) {
    result = holvan::fail("the request is not JSON: " + parsed.error().joined());
  } else {
    if (const Json* given = parsed->get("id")) id = *given;
    result = dispatch(*parsed, authed, name);
  }
  Json answer = Json::object();
  if (result) {
    answer["id"] = id;
    answer["ok"] = true;
    // A command that yields nothing still answers with "result" as null; a granted "auth" leaves
    // the member out.
    if (!result->is_null() || name != "auth") answer["result"] = std::move(*result);
  } else {
    answer = failure(id, result.error().joined());
  }
  const Faults& f = faults_;
  // The wait is only noted here. serve_channel sleeps once the lock is released, so other channels
  // go on meanwhile, and the command has already taken effect when the wait begins.
  if (f.slow_ms > 0 && ((f.slow_at && n == *f.slow_at) || (!name.empty() && f.matches(f.slow_commands, name)) ||
                        (!f.slow_at && f.slow_commands.empty())))
    step.slow_ms = f.slow_ms;
  // Returns before shape_answer, so queued malformed lines and the padding are kept for a later
  // answer. A failed export gets its ordinary error instead of zeros.
  if (name == "holvan.export" && result && (f.zeros_answer > 0 || f.endless_answer)) {
    step.out = R"({"id":)" + holvan::write_json(id) + R"(,"ok":true,"result":)";
    step.zeros = f.zeros_answer;
    step.endless = f.endless_answer;
    return step;
  }
  step.out = shape_answer(std::move(answer), name);
  return step;
}

Fake::End Fake::serve_channel(int in, int out) {
  LineReader reader(in, /*drop_cr=*/false);  // the log keeps each request as it came
  std::string line;
  // One flag for each channel: a new connection has to send "auth" again, while tool mode starts
  // out authenticated because its token is empty.
  bool authed = token_.empty();
  bool hung = false;
  while (reader.next(line)) {
    if (hung) {
      // Read and logged, never answered.
      std::lock_guard lock(mu_);
      // Lines read while hung are not added to requests_, so they bring no counted fault nearer
      // for the other channels.
      log_locked(line);
      continue;
    }
    Step step = take(line, authed);
    if (step.action == Step::Action::close) return End::closed;
    if (step.action == Step::Action::hang) {
      hung = true;
      continue;
    }
    if (step.slow_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(step.slow_ms));
    if (step.zeros > 0 || step.endless) {
      if (!write_zeros(out, step.out, step.zeros, step.endless)) return End::closed;
      continue;
    }
    if (!write_all(out, step.out)) return End::closed;
  }
  return End::input_ended;
}

// The work sits in a lambda so that every early failure, those from HV_TRY included, is turned
// into an answer at one place, after the lock has been released.
Json Fake::test_request(const Json& request, bool& exit) {
  auto answer = [&]() -> holvan::Result<Json> {
    const Json* op_value = request.get("op");
    if (!op_value || !op_value->is_string()) return holvan::fail("a request needs an \"op\" text");
    const std::string& op = op_value->as_string();
    std::lock_guard lock(mu_);
    if (op == "ping") return Json::object();
    if (op == "log") {
      Json list = Json::array();
      for (const std::string& l : log_) list.push_back(l);
      return Json(JsonObject{{"log", std::move(list)}});
    }
    if (op == "clear_log") {
      log_.clear();
      return Json::object();
    }
    if (op == "faults") return Json(JsonObject{{"faults", faults_json(faults_)}});
    if (op == "set_faults" || op == "clear_faults") {
      Json next = Json::object();
      bool reshape = false;
      if (op == "set_faults") {
        const Json* change = request.get("faults");
        if (!change || !change->is_object()) return holvan::fail("set_faults takes \"faults\": a JSON object");
        // Only a shape member given a value in this very change rebuilds the document. Removing
        // one with null, or clearing the faults, leaves the document as it stands.
        for (const char* shape : {"layers", "tiles_per_layer", "depth", "huge_object"})
          if (const Json* v = change->get(shape); v && !v->is_null()) reshape = true;
        next = merge_faults(faults_json(faults_), *change);
      }
      // Parsed in full before the old faults are replaced, so a refused change leaves them in
      // force.
      Faults parsed = HV_TRY(parse_faults(next));
      faults_ = std::move(parsed);
      // Counting starts afresh, so an exit_after of 0 set now means the very next request.
      requests_ = 0;
      if (reshape) HV_TRYV(editor_.reshape(faults_));
      return Json(JsonObject{{"faults", faults_json(faults_)}});
    }
    if (op == "exit") {
      exit = true;
      return Json::object();
    }
    return editor_.user(op, request);
  }();
  return holvan::standin::test_answer(answer);
}


// Reading and writing share one descriptor, closed here however the channel ended; this is what
// the peer sees when a fault closes it.
void serve_control(Fake& fake, int listener) {
  holvan::standin::accept_forever(listener, [&fake](int fd) {
    fake.serve_channel(fd, fd);
    ::close(fd);
  });
}

void serve_test_port(Fake& fake, int listener) {
  holvan::standin::serve_test_port(
      listener, [&fake](const Json& request, bool& exit) { return fake.test_request(request, exit); },
      [&fake] { fake.exit_now(0); });
}

}  // namespace fake_imara
