// A Cadra window on a control port for the connector tests. It answers
// "holvan.items" from a timeline (the whole answer, or the one sequence
// asked for), takes "holvan.apply" and "file.import" and answers every
// other command with null; it logs each command as "command {params}". A
// command may be refused, and an import may change the timeline.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "json.hpp"
#include "loopback_server.hpp"

namespace holvan::testpeer {

class CadraWindow {
 public:
  // What an import does to the timeline (say, add a media entry).
  using OnImport = std::function<void(Json& timeline, const Json& params)>;

  explicit CadraWindow(Json timeline = Json::object())
      : timeline_(std::move(timeline)), server_([this](int fd) { serve(fd); }) {}

  uint16_t port() const { return server_.port(); }

  void set_timeline(Json timeline) {
    std::lock_guard lock(mutex_);
    timeline_ = std::move(timeline);
  }
  void refuse(const std::string& command, std::string text) {
    std::lock_guard lock(mutex_);
    refusals_[command] = std::move(text);
  }
  void on_import(OnImport f) {
    std::lock_guard lock(mutex_);
    on_import_ = std::move(f);
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // The log without the reads ("holvan.items").
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const auto& line : log())
      if (!line.starts_with("holvan.items")) out.push_back(line);
    return out;
  }
  void clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
    lines_.clear();
  }
  // The request lines as they came, byte for byte.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  static Json ok(Json result) { return JsonObject{{"ok", true}, {"result", std::move(result)}}; }

  Json respond(const std::string& command, const Json& params) {
    std::lock_guard lock(mutex_);
    log_.push_back(command + " " + write_json(params));
    if (auto it = refusals_.find(command); it != refusals_.end())
      return JsonObject{{"error", it->second}, {"ok", false}};
    if (command == "holvan.items") {
      const Json* asked = params.get("sequence");
      if (!asked) return ok(timeline_);
      Json::Array one;
      if (const Json* all = timeline_.get("sequences"); all && all->is_array())
        for (const Json& s : all->as_array())
          if (const Json* id = s.get("id"); id && *id == *asked) one.push_back(s);
      return ok(JsonObject{{"sequences", Json(std::move(one))}});
    }
    if (command == "file.import" && on_import_) on_import_(timeline_, params);
    return ok(Json());
  }

  void serve(int fd) {
    serve_engine_lines(
        fd, [this](const std::string& line) {
          std::lock_guard lock(mutex_);
          lines_.push_back(line);
        },
        [this](const std::string& command, const Json& params) { return std::optional<Json>(respond(command, params)); });
  }

  mutable std::mutex mutex_;
  Json timeline_;
  std::map<std::string, std::string> refusals_;
  OnImport on_import_;
  std::vector<std::string> log_;
  std::vector<std::string> lines_;
  LoopbackServer server_;
};

}  // namespace holvan::testpeer
