// An in-process Cadra window on a control port whose answers a test writes:
// it keeps a timeline ("holvan.items" answers it, "holvan.apply" changes
// it), takes any block offered, logs every command with its parameters, and
// lets a script answer, refuse, hold or hang up on any command. The script
// runs outside the window's lock, so it may wait for the test.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connector.hpp"
#include "json.hpp"
#include "loopback_server.hpp"

namespace holvan::cadratest {

struct Answer {
  Json result;
  std::optional<std::string> refused;  // set: {"error": refused, "ok": false}
  bool hang_up = false;                // the connection is closed unanswered
};
inline Answer answered(Json result = Json()) { return Answer{std::move(result), std::nullopt, false}; }
inline Answer refused(std::string text) { return Answer{Json(), std::move(text), false}; }
inline Answer hang_up() { return Answer{Json(), std::nullopt, true}; }

struct Command {
  std::string command;
  Json params;
};

class ScriptWindow {
 public:
  // Answers a command itself, or none for the window's own answer.
  using Script = std::function<std::optional<Answer>(const std::string& command, const Json& params)>;

  explicit ScriptWindow(Json timeline = Json(JsonObject{{"sequences", Json::array()}}))
      : timeline_(std::move(timeline)), server_([this](int fd) { serve(fd); }) {}

  uint16_t port() const { return server_.port(); }

  void set_timeline(Json timeline) {
    std::lock_guard lock(mutex_);
    timeline_ = std::move(timeline);
  }
  Json timeline() const {
    std::lock_guard lock(mutex_);
    return timeline_;
  }
  void script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  std::vector<Command> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<Command> log_of(std::string_view command) const {
    std::vector<Command> out;
    for (auto& c : log())
      if (c.command == command) out.push_back(c);
    return out;
  }
  size_t count(std::string_view command) const { return log_of(command).size(); }
  // Every command but the reads.
  std::vector<Command> writes() const {
    std::vector<Command> out;
    for (auto& c : log())
      if (c.command != "holvan.items") out.push_back(c);
    return out;
  }
  void clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }

 private:
  static Json reply_line(const Answer& a) {
    if (a.refused) return JsonObject{{"error", *a.refused}, {"ok", false}};
    return JsonObject{{"ok", true}, {"result", a.result}};
  }

  static Json* find_by_id(Json& list, uint64_t id) {
    for (Json& entry : list.as_array())
      if (const Json* i = entry.get("id"); i && i->is_u64() && i->as_u64() == id) return &entry;
    return nullptr;
  }

  // "holvan.apply" on the timeline: the given parts set, the rest kept; a
  // missing sequence, clip or track made; "remove" takes the clip or track out.
  void apply(const Json& params) {
    if (!timeline_.get("sequences")) timeline_.as_object().insert_or_assign("sequences", Json::array());
    Json& sequences = *timeline_.as_object().find("sequences");
    const uint64_t seq = params.get("sequence")->as_u64();
    Json* sequence = find_by_id(sequences, seq);
    if (!sequence) {
      sequences.push_back(JsonObject{{"clips", Json::array()}, {"id", seq}, {"tracks", Json::array()}});
      sequence = &sequences.as_array().back();
    }
    const bool clip = params.get("clip") != nullptr;
    const std::string list_name = clip ? "clips" : "tracks";
    if (!sequence->get(list_name)) sequence->as_object().insert_or_assign(list_name, Json::array());
    Json& list = *sequence->as_object().find(list_name);
    const uint64_t id = params.get(clip ? "clip" : "track")->as_u64();
    if (const Json* remove = params.get("remove"); remove && *remove == Json(true)) {
      auto& entries = list.as_array();
      std::erase_if(entries, [&](const Json& e) { return *e.get("id") == Json(id); });
      return;
    }
    Json* entry = find_by_id(list, id);
    if (!entry) {
      list.push_back(JsonObject{{"id", id}});
      entry = &list.as_array().back();
    }
    for (const auto& [part, value] : params.as_object())
      if (part != "sequence" && part != "clip" && part != "track") entry->as_object().insert_or_assign(part, value);
  }

  Answer own_answer(const std::string& command, const Json& params) {
    std::lock_guard lock(mutex_);
    if (command == "holvan.items") {
      const Json* asked = params.get("sequence");
      if (!asked) return answered(timeline_);
      Json::Array one;
      if (const Json* all = timeline_.get("sequences"); all && all->is_array())
        for (const Json& s : all->as_array())
          if (const Json* id = s.get("id"); id && *id == *asked) one.push_back(s);
      return answered(JsonObject{{"sequences", Json(std::move(one))}});
    }
    if (command == "holvan.apply") {
      apply(params);
      return answered();
    }
    if (command == "holvan.idBlock") {
      if (const Json* block = params.get("block")) {
        block_ = block->as_u64();
        return answered(JsonObject{{"block", *block}});
      }
      return answered(JsonObject{{"block", block_}});
    }
    return answered();
  }

  void serve(int fd) {
    testpeer::serve_engine_lines(
        fd, {}, [this](const std::string& command, const Json& params) -> std::optional<Json> {
          Script script;
          {
            std::lock_guard lock(mutex_);
            log_.push_back({command, params});
            script = script_;
          }
          std::optional<Answer> answer;
          if (script) answer = script(command, params);
          if (!answer) answer = own_answer(command, params);
          if (answer->hang_up) return std::nullopt;
          return reply_line(*answer);
        });
  }

  mutable std::mutex mutex_;
  Json timeline_;
  uint64_t block_ = 0;
  Script script_;
  std::vector<Command> log_;
  testpeer::LoopbackServer server_;
};

// Items and timelines of sequence 1, in the window's form and the connector's.
inline std::string clip_key(uint64_t clip, std::string_view part) {
  return "cadra/1/clip/" + std::to_string(clip) + "#" + std::string(part);
}
inline Json cut(uint64_t length) { return JsonObject{{"cut", Json::Array{Json(0), Json(length), Json(0)}}}; }
inline Item edit(Json state, std::vector<AssetRef> assets = {}) {
  return Item{"cadra.clip", "edit", 1, std::move(state), std::move(assets)};
}
inline Item grade(double lift) {
  return Item{"cadra.grade", "grade", 1, Json(JsonObject{{"fx", JsonObject{{"lift", Json(lift)}}}}), {}};
}
inline Item sound(double gain) {
  return Item{"cadra.sound", "sound", 1, Json(JsonObject{{"fx", JsonObject{{"gain", Json(gain)}}}}), {}};
}

// A clip as the window lists it: its parts by name (absent parts are null).
struct Clip {
  uint64_t id;
  std::optional<Item> edit, grade, sound;
};
inline Json clip_json(const Clip& c) {
  JsonObject o{{"id", c.id}};
  o.insert_or_assign("edit", c.edit ? c.edit->state : Json());
  o.insert_or_assign("grade", c.grade ? c.grade->state : Json());
  o.insert_or_assign("sound", c.sound ? c.sound->state : Json());
  return o;
}
inline Json timeline(const std::vector<Clip>& clips, Json media = Json::array(), std::optional<Json> block = {}) {
  Json::Array list;
  for (const Clip& c : clips) list.push_back(clip_json(c));
  JsonObject o{{"media", std::move(media)},
               {"sequences", Json::Array{Json(JsonObject{{"clips", Json(std::move(list))}, {"id", 1}})}}};
  if (block) o.insert_or_assign("idBlock", *block);
  return o;
}

}  // namespace holvan::cadratest
