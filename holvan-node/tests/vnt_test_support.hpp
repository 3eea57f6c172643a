// Fixtures for the service client, sign-in and renewal tests: scripted and
// in-process transports, recording hooks, a gated waiter, environment guards.
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "atomic_file.hpp"
#include "account/device_files.hpp"
#include "fake_vnt.hpp"
#include "account/signin.hpp"
#include "account/vnt.hpp"

namespace holvan::vnt_test {

// Sets (or unsets) an environment variable for the life of the guard.
class EnvVar {
 public:
  // A null `value` unsets the variable. The guard changes the environment of the whole process, so
  // other threads see it too.
  EnvVar(const char* name, const char* value) : name_(name) {
    // Copied into a string, because the later setenv or unsetenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Guards on the same name must end in reverse order of creation, or an outer value is restored
  // too early.
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Kept as a pointer, so the name must outlive the guard; a string literal does.
  const char* name_;
  // Empty means the variable was unset, which differs from set to an empty string.
  std::optional<std::string> old_;
};

// Answers requests from a script, in order, and records them.
class ScriptedTransport final : public HttpTransport {
 public:
  using Step = std::expected<HttpResponse, HttpFailure>;
  void reply(uint16_t status, std::string body) { push(HttpResponse{status, std::move(body)}); }
  void fail_send(std::string text) { push(std::unexpected(HttpFailure{false, std::move(text)})); }
  void fail_body(std::string text) { push(std::unexpected(HttpFailure{true, std::move(text)})); }
  void push(Step step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  // The request is recorded before the script is consulted, so one that meets an empty script
  // still shows in requests(). The stop token is ignored, since nothing here blocks.
  std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request, std::stop_token) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (steps_.empty()) return std::unexpected(HttpFailure{false, "script ran out"});
    Step step = std::move(steps_.front());
    steps_.pop_front();
    return step;
  }
  // Returns a copy made under the lock, so a test may inspect it while another thread is still
  // sending.
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Step> steps_;
  std::vector<HttpRequest> requests_;
};

// Hands requests straight to an in-process stand-in service (no sockets); a
// connection the service closes unanswered fails as curl's would.
class InProcessTransport final : public HttpTransport {
 public:
  explicit InProcessTransport(fake_vnt::FakeVnt& vnt) : vnt_(vnt) {}
  std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request, std::stop_token) override {
    fake_vnt::HttpServerRequest r;
    r.method = request.method;
    size_t scheme = request.url.find("://");
    size_t slash = request.url.find('/', scheme + 3);
    r.target = slash == std::string::npos ? "/" : request.url.substr(slash);
    size_t q = r.target.find('?');
    r.path = r.target.substr(0, q);
    r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
    for (const auto& [name, value] : request.headers) r.headers[name] = value;
    // A missing body and an empty one look the same to the service.
    r.body = request.body.value_or("");
    auto reply = vnt_.handle(r);
    if (reply.close_without_reply) return std::unexpected(HttpFailure{false, "Empty reply from server"});
    return HttpResponse{reply.status, reply.body};
  }

 private:
  fake_vnt::FakeVnt& vnt_;
};

// A link is recorded even when `refuse` makes the open fail, so a test can check what was
// attempted.
class RecordingOpener final : public PageOpener {
 public:
  Result<> open(const std::string& link) override {
    std::lock_guard lock(mutex_);
    opened.push_back(link);
    if (refuse) return fail("no browser here");
    return {};
  }
  std::vector<std::string> opened;
  bool refuse = false;
  std::mutex mutex_;
};

// Hold `mutex_` to read `events` while another thread may still emit.
class RecordingEvents final : public EventSink {
 public:
  void emit(const Json& event) override {
    std::lock_guard lock(mutex_);
    events.push_back(event);
  }
  std::vector<Json> events;
  std::mutex mutex_;
};

class CountingNotifier final : public SignOutNotifier {
 public:
  void notify() override { ++count; }
  std::atomic<int> count{0};
};

// Keeps every log line.
class LogCapture {
 public:
  // The returned function captures `this`, so the capture must outlive each copy of it.
  LogFn fn() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A waiter that moves a manual clock, but only once the test lets it go on.
class GatedWaiter final : public Waiter {
 public:
  explicit GatedWaiter(ManualClock& clock) : clock_(clock) {}
  // No real time passes for `ms`: the call blocks until open() or a stop. A stop wins even if the
  // gate is open, returning false with the clock unmoved.
  bool wait_ms(uint64_t ms, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    // Counted under the lock before waiting, so wait_for_waiter() cannot miss a task that is
    // already here.
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return open_; });
    --waiting_;
    if (stop.stop_requested()) return false;
    // Waits add up: two tasks waiting 100 ms each move the clock by 200 in all.
    clock_.advance(ms);
    return true;
  }
  // The gate stays open, so later waits advance the clock at once.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until a task is blocked in this waiter.
  void wait_for_waiter() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
  }

 private:
  ManualClock& clock_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool open_ = false;
  int waiting_ = 0;
};

inline void write_device_key(const std::filesystem::path& home, const SigningKey& key) {
  // This local holds the bytes that the string view below points into.
  auto secret = key.secret();
  (void)write_file_atomic(home / "device.key",
                          std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()),
                          {.owner_only = true});
}

}  // namespace holvan::vnt_test
