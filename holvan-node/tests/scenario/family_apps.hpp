// One teammate's app of each family as its user meets it, for the tests
// that run the real program with each: the toy editor's app.json, a Sorel
// catalog, a Cadra window and an Imara window, each with one setting whose
// value is a small whole number.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "apps/cadra/fake_cadra_process.hpp"
#include "apps/imara/fake_imara_process.hpp"
#include "apps/sorel/fake_sorel_process.hpp"
#include "atomic_file.hpp"
#include "connector_helpers/connector_helpers.hpp"
#include "json.hpp"

namespace holvan::family_test {

namespace fs = std::filesystem;

inline std::optional<int> whole(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_u64()) return int(v->as_u64());
  if (v->is_i64()) return int(v->as_i64());
  if (v->is_f64()) return int(std::lround(v->as_f64()));
  return std::nullopt;
}
inline std::optional<int> tenths(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->is_f64() ? v->as_f64() : v->is_u64() ? double(v->as_u64()) : double(v->as_i64());
  return int(std::lround(d * 10));
}

// One teammate's app as its user meets it. Values are small whole numbers;
// each family turns them into a setting of its own.
class App {
 public:
  virtual ~App() = default;
  // What a project bound to this app gives as its "app"; null for the toy editor.
  virtual Json binding() const { return Json(); }
  // The user's change of the setting the scenario is about. `daemon_up`
  // tells whether the teammate's daemon runs now.
  virtual void edit(int value, bool daemon_up) = 0;
  // The value the app shows, none while it shows none.
  virtual std::optional<int> value() const = 0;
  // A value of the setting as a clash lists it.
  virtual std::optional<int> of_setting(const Json* v) const { return whole(v); }
};

// What an app is given to reach its teammate's daemon and project.
struct AppPlace {
  fs::path dir;                                      // the app's own folder
  std::function<fs::path()> project_folder;          // once the project exists
  std::function<void(const Json& request)> call;     // a call to the daemon that must succeed
  std::function<std::string()> project;              // the project's id
};

// The toy editor: the "title" item's text size in app.json, set through the
// daemon's "set" while it runs and written into app.json by the user while it does not.
class ToyApp : public App {
 public:
  explicit ToyApp(AppPlace place) : place_(std::move(place)) {}
  static constexpr const char* kFirstState =
      R"({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"size":12},"assets":[]}})";

  void edit(int value, bool daemon_up) override {
    if (daemon_up) {
      place_.call(Json(JsonObject{{"field", Json("size")}, {"key", Json("title")}, {"op", Json("set")},
                                  {"project", Json(place_.project())}, {"value", Json(value)}}));
      return;
    }
    auto state = parse_json(read_file(file()).value_or(""));
    ASSERT_TRUE(state && json_pointer(*state, "/title/state")) << file();
    (*state)["title"]["state"]["size"] = value;
    ASSERT_TRUE(write_file_atomic(file(), write_json(*state)));
  }
  std::optional<int> value() const override {
    auto state = parse_json(read_file(file()).value_or(""));
    return state ? whole(json_pointer(*state, "/title/state/size")) : std::nullopt;
  }

 private:
  fs::path file() const { return place_.project_folder() / "app.json"; }
  AppPlace place_;
};

// A Sorel catalog with one photo, the same file on both sides: its rating.
class SorelApp : public App {
 public:
  explicit SorelApp(const AppPlace& place) {
    fs::create_directories(place.dir);
    catalog_ = std::make_unique<sorel_test::FakeSorelApp>(place.dir);
    catalog_->ask(R"({"op":"add","content_hash":")" + std::string(64, 'a') +
                  R"(","file_name":"a.raw","captured":"2024-05-01T10:00:00"})");
  }
  Json binding() const override {
    return Json(JsonObject{{"kind", Json("sorel-control")}, {"port", Json(uint64_t(catalog_->control_port()))}});
  }
  void edit(int value, bool) override {
    catalog_->ask(write_json(Json(JsonObject{{"id", Json(1)}, {"op", Json("edit")}, {"rating", Json(value)}})));
  }
  std::optional<int> value() const override {
    const Json answer = catalog_->ask(R"({"op":"photo","id":1})");
    return whole(json_pointer(answer, "/photo/rating"));
  }

 private:
  std::unique_ptr<sorel_test::FakeSorelApp> catalog_;
};

// A Cadra window: the lift of the owner's clip's grade, in tenths. The
// owner's window opens a file with one clip; the joining side's a file of its own.
class CadraApp : public App {
 public:
  CadraApp(const AppPlace& place, bool owner) : window_(place.dir) {
    const Json opened = window_.open(place.dir / "film.cadra");
    if (owner) window_.add_clip(opened.get("sequences")->as_array().at(0).as_u64());
  }
  Json binding() const override { return window_.binding(); }
  void edit(int value, bool) override {
    const auto [sequence, clip] = clip_place();
    ASSERT_NE(clip, 0u) << write_json(window_.state());
    window_.grade(sequence, clip, Json(JsonObject{{"fx", JsonObject{{"lift", Json(value / 10.0)}}}}));
  }
  std::optional<int> value() const override {
    const Json state = window_.state();
    const auto [sequence, clip] = clip_place(state);
    if (!clip) return std::nullopt;
    for (const Json& s : state.get("sequences")->as_array())
      if (s.get("id")->as_u64() == sequence)
        for (const Json& c : s.get("clips")->as_array())
          if (c.get("id")->as_u64() == clip) return tenths(json_pointer(c, "/grade/fx/lift"));
    return std::nullopt;
  }
  std::optional<int> of_setting(const Json* v) const override { return tenths(v); }

 private:
  // The one clip's sequence and id (0 while there is none).
  std::pair<uint64_t, uint64_t> clip_place(const Json& state) const {
    const Json* sequences = state.get("sequences");
    if (sequences && sequences->is_array())
      for (const Json& s : sequences->as_array())
        if (const Json* clips = s.get("clips"); clips && clips->is_array() && !clips->as_array().empty())
          return {s.get("id")->as_u64(), clips->as_array().front().get("id")->as_u64()};
    return {0, 0};
  }
  std::pair<uint64_t, uint64_t> clip_place() const { return clip_place(window_.state()); }

  cadra_test::FakeCadraWindow window_;
};

// An Imara window on the seeded document both sides start from: the Title
// layer's opacity, in tenths.
class ImaraApp : public App {
 public:
  explicit ImaraApp(const AppPlace& place) : window_(place.dir) { window_.start(); }
  Json binding() const override { return window_.binding(); }
  void edit(int value, bool) override {
    window_.edit_layer("Title", Json(JsonObject{{"opacity", Json(value / 10.0)}}));
  }
  std::optional<int> value() const override {
    const Json title = window_.layer("Title");
    return tenths(title.get("opacity"));
  }
  std::optional<int> of_setting(const Json* v) const override { return tenths(v); }

 private:
  imara_test::FakeImaraWindow window_;
};

struct Family {
  const char* name;
  std::function<std::unique_ptr<App>(const AppPlace&, bool owner)> make;
};

inline const Family kFamilies[] = {
    {"Toy", [](const AppPlace& p, bool) { return std::make_unique<ToyApp>(p); }},
    {"Sorel", [](const AppPlace& p, bool) { return std::make_unique<SorelApp>(p); }},
    {"Cadra", [](const AppPlace& p, bool owner) { return std::make_unique<CadraApp>(p, owner); }},
    {"Imara", [](const AppPlace& p, bool) { return std::make_unique<ImaraApp>(p); }},
};

inline void PrintTo(const Family& family, std::ostream* os) { *os << family.name; }

}  // namespace holvan::family_test
