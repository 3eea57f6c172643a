// A small catalog on a control port for the Sorel connector tests. It holds
// photo objects, answers "photo.inspectMany", "catalog.query" and
// "photo.inspect" from them and every other command with null, and logs
// each command as "command {params}". A test may answer any command itself.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "loopback_server.hpp"

namespace holvan::testpeer {

class CatalogPeer {
 public:
  // An answer object ({"ok":...,"result":...}) for a command's params.
  using Answer = std::function<Json(const Json& params)>;

  CatalogPeer()
      : server_([this](int fd) { serve(fd); }) {}

  uint16_t port() const { return server_.port(); }

  void set_photos(std::vector<Json> photos) {
    std::lock_guard lock(mutex_);
    photos_ = std::move(photos);
  }
  void answer(const std::string& command, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[command] = std::move(answer);
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  void clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }
  // The log without the reads ("photo.inspectMany", "catalog.query", "photo.inspect").
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const auto& line : log())
      if (!line.starts_with("photo.inspect") && !line.starts_with("catalog.query")) out.push_back(line);
    return out;
  }

  static Json ok(Json result) { return JsonObject{{"ok", true}, {"result", std::move(result)}}; }
  static Json refused(std::string text) { return JsonObject{{"error", std::move(text)}, {"ok", false}}; }

 private:
  Json respond(const std::string& command, const Json& params) {
    std::lock_guard lock(mutex_);
    log_.push_back(command + " " + write_json(params));
    if (auto it = answers_.find(command); it != answers_.end()) return it->second(params);
    if (command == "photo.inspectMany") return ok(Json(Json::Array(photos_)));
    if (command == "catalog.query") {
      uint64_t offset = params.get("offset")->as_u64(), limit = params.get("limit")->as_u64();
      Json::Array page;
      for (uint64_t i = offset; i < photos_.size() && i < offset + limit; ++i) page.push_back(photos_[i]);
      return ok(JsonObject{{"photos", Json(std::move(page))}, {"total", uint64_t(photos_.size())}});
    }
    if (command == "photo.inspect") {
      for (const Json& p : photos_)
        if (const Json* id = p.get("id"); id && *id == *params.get("id")) return ok(p);
      return refused("no photo");
    }
    return ok(Json());
  }

  void serve(int fd) {
    serve_engine_lines(
        fd, {},
        [this](const std::string& command, const Json& params) { return std::optional<Json>(respond(command, params)); });
  }

  mutable std::mutex mutex_;
  std::vector<Json> photos_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> log_;
  LoopbackServer server_;
};

}  // namespace holvan::testpeer
