// The stand-in Imara editor's window as a real process for the daemon's
// tests: its control port chosen up front, so that a window started again
// listens where the binding points; its token file and document file, which
// outlive a crash; and its test port, where a test edits as a user would.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector_helpers/connector_helpers.hpp"
#include "json.hpp"
#include "program_child.hpp"
#include "test_port.hpp"

namespace holvan::imara_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testport::js;
using testport::test_port_ask;

// The layer of a document's layer list with the given name, depth first.
inline const Json* layer_named(const Json& layers, std::string_view name) {
  if (!layers.is_array()) return nullptr;
  for (const Json& layer : layers.as_array()) {
    if (const Json* n = layer.get("name"); n && n->is_string() && n->as_string() == name) return &layer;
    if (const Json* children = json_pointer(layer, "/content/children"))
      if (const Json* found = layer_named(*children, name)) return found;
  }
  return nullptr;
}

class FakeImaraWindow {
 public:
  explicit FakeImaraWindow(fs::path dir, uint64_t seed = 0)
      : dir_(std::move(dir)), seed_(seed), control_(testchild::free_port()) {
    fs::create_directories(dir_);
  }
  ~FakeImaraWindow() { stop(); }

  // Starts the window (again, after it ended) on its control port.
  void start() {
    ++runs_;
    const std::vector<std::string> args{"--control-port", std::to_string(control_), "--token-file",
                                        token_file().string(), "--test-port", "0", "--document",
                                        (dir_ / "document.json").string(), "--log", (dir_ / "requests.log").string(),
                                        "--seed", std::to_string(seed_)};
    child_ = std::make_unique<testchild::Child>(FAKE_IMARA_PATH, args, dir_ / ("out" + std::to_string(runs_)),
                                                dir_ / ("err" + std::to_string(runs_)));
    ASSERT_TRUE(child_->started());
    uint16_t control = 0;
    testport::read_window_ports(*child_, control, test_);
    ASSERT_EQ(control, control_) << "the window took another control port";
  }
  // Ends a running window (its files stay).
  void stop() {
    if (!child_) return;
    child_->interrupt();
    EXPECT_TRUE(child_->wait_exit(10s).has_value());
    child_.reset();
  }
  // The exit code once the window has ended by itself, or none after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) { return child_->wait_exit(limit); }

  // What a project bound to this window gives as its "app".
  Json binding() const {
    return Json(JsonObject{{"kind", Json("imara-control")},
                           {"port", Json(uint64_t(control_))},
                           {"token_file", Json(token_file().string())}});
  }
  fs::path token_file() const { return dir_ / "token"; }

  Json ask(const Json& request) const { return test_port_ask(test_, request); }
  Json ask(const char* request) const { return ask(js(request)); }
  // The test port's "document" answer.
  Json state() const { return ask(R"({"op":"document"})"); }
  Json document() const {
    const Json answer = state();
    const Json* document = json_pointer(answer, "/manifest/document");
    return document ? *document : Json();
  }
  // The request lines this run of the window read, in order, each as sent.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    const Json answer = ask(R"({"op":"log"})");
    if (const Json* log = answer.get("log"); log && log->is_array())
      for (const Json& line : log->as_array()) out.push_back(parse_json(line.as_string()).value_or(Json()));
    return out;
  }

  // The layer of that name, null when the document has none.
  Json layer(std::string_view name) const {
    const Json doc = document();
    const Json* layers = doc.get("layers");
    const Json* found = layers ? layer_named(*layers, name) : nullptr;
    return found ? *found : Json();
  }
  uint64_t layer_id(std::string_view name) const {
    const Json found = layer(name);
    EXPECT_TRUE(found.get("id")) << "no layer " << name;
    return found.get("id") ? found.get("id")->as_u64() : 0;
  }
  // The layer's raster tiles: (tx, ty) -> hash.
  std::map<std::pair<int64_t, int64_t>, std::string> tiles(std::string_view layer_name) const {
    std::map<std::pair<int64_t, int64_t>, std::string> out;
    const Json found = layer(layer_name);
    const Json* tiles = json_pointer(found, "/content/raster/tiles");
    if (!tiles || !tiles->is_array()) return out;
    for (const Json& t : tiles->as_array()) {
      const Json *tx = t.get("tx"), *ty = t.get("ty"), *hash = t.get("hash");
      if (!tx || !ty || !hash || !hash->is_string()) continue;
      auto whole = [](const Json& v) { return v.is_i64() ? v.as_i64() : int64_t(v.as_u64()); };
      out.insert_or_assign({whole(*tx), whole(*ty)}, hash->as_string());
    }
    return out;
  }
  // Paints a tile of stripes into the layer as a user would; its hash.
  std::string paint(std::string_view layer_name, int64_t tx, int64_t ty, uint64_t seed) const {
    const Json answer = ask(Json(JsonObject{{"layer", Json(layer_id(layer_name))},
                                            {"op", Json("paint_tile")},
                                            {"seed", Json(seed)},
                                            {"tx", Json(tx)},
                                            {"ty", Json(ty)}}));
    const Json* hash = answer.get("hash");
    return hash && hash->is_string() ? hash->as_string() : std::string();
  }
  // Sets members of the layer as a user would.
  void edit_layer(std::string_view layer_name, const Json& set) const {
    ask(Json(JsonObject{{"id", Json(layer_id(layer_name))}, {"op", Json("edit_layer")}, {"set", set}}));
  }

 private:
  fs::path dir_;
  uint64_t seed_;
  uint16_t control_;
  uint16_t test_ = 0;
  int runs_ = 0;
  std::unique_ptr<testchild::Child> child_;
};

}  // namespace holvan::imara_test
