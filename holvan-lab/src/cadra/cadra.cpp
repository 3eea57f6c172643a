#include "cadra/cadra.hpp"

#include <charconv>
#include <utility>

#include "connector_helpers/connector_helpers.hpp"
#include "merge.hpp"

namespace holvan {

namespace {

struct PartKind {
  CadraKeyKind key;
  std::string_view part;
  std::string_view kind;
  std::string_view lane;
};
constexpr PartKind kPartKinds[] = {
    {CadraKeyKind::clip, "edit", "cadra.clip", "edit"},    {CadraKeyKind::clip, "grade", "cadra.grade", "grade"},
    {CadraKeyKind::clip, "sound", "cadra.sound", "sound"}, {CadraKeyKind::track, "edit", "cadra.track", "edit"},
    {CadraKeyKind::track, "mix", "cadra.mix", "sound"},
};

const PartKind* part_kind(CadraKeyKind key, std::string_view part) {
  for (const PartKind& k : kPartKinds)
    if (k.key == key && k.part == part) return &k;
  return nullptr;
}

std::string_view key_word(CadraKeyKind kind) { return kind == CadraKeyKind::clip ? "clip" : "track"; }

// Made for every part of every export: one buffer, appended to.
std::string item_key(uint64_t sequence, CadraKeyKind kind, uint64_t id, std::string_view part) {
  std::string key;
  key.reserve(64);
  key += "cadra/";
  key += std::to_string(sequence);
  key += '/';
  key += key_word(kind);
  key += '/';
  key += std::to_string(id);
  key += '#';
  key += part;
  return key;
}

std::optional<uint64_t> u64_at(const Json& value, std::string_view key) {
  const Json* v = value.get(key);
  if (v && v->is_u64()) return v->as_u64();
  return std::nullopt;
}

// A member that is a list, or none: a missing or odd one counts as empty.
const Json::Array* list_at(const Json& value, std::string_view key) {
  const Json* v = value.get(key);
  return v ? v->if_array() : nullptr;
}

// The same, for taking values out of an answer the caller owns.
Json::Array* list_in(Json& value, std::string_view key) {
  Json* v = value.is_object() ? value.as_object().find(key) : nullptr;
  return v && v->is_array() ? &v->as_array() : nullptr;
}

// A part's value to take out of its clip or track; none when missing or null.
Json* part_in(Json& entry, std::string_view part) {
  Json* v = entry.is_object() ? entry.as_object().find(part) : nullptr;
  return v && !v->is_null() ? v : nullptr;
}

// An optional "+", then decimal digits within 64 bits.
Result<uint64_t> read_decimal(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string", ErrorKind::invalid);
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fail("invalid digit found in string", ErrorKind::invalid);
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string", ErrorKind::invalid);
    const uint64_t d = uint64_t(c - '0');
    if (value > (UINT64_MAX - d) / 10) return fail("number too large to fit in target type", ErrorKind::invalid);
    value = value * 10 + d;
  }
  return value;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The last component of a window's path, which may be written either way
// round; none for a path ending in a separator, "." or "..".
std::optional<std::string_view> last_component(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

struct Identified {
  std::string hash;
  uint64_t size = 0;
  CadraMediaSource source = CadraMediaSource::hashed;
};

Result<std::optional<Identified>> identify(CadraConnector& c, const std::string& path, const std::string& name,
                                           const Json& entry) {
  if (auto proxy = c.proxy_paths.find(to_windows_path(path)); proxy != c.proxy_paths.end())
    return Identified{proxy->second.first, proxy->second.second, CadraMediaSource::proxy};
  // Only a regular file is footage here: a folder or a pipe of that name is
  // none. The hash is kept by path with the file's size and modification
  // time, so a file rewritten at the same size is read again, and the holder
  // keeps the cache across connectors: a reconnect reads no footage again.
  if (auto stamp = file_stamp(path)) {
    if (!c.hash_cache) c.hash_cache = std::make_shared<FileHashCache>();
    std::string hash = HV_TRY(stamped_file_hash(*c.hash_cache, path, *stamp, c.hasher));
    return Identified{std::move(hash), stamp->size, CadraMediaSource::hashed};
  }
  const std::string_view candidate = last_component(path).value_or(std::string_view(name));
  const std::optional<uint64_t> size = u64_at(entry, "size");
  for (const auto& [known, hash] : c.media_by_name) {
    if (!equal_ignoring_ascii_case(known.first, candidate) && !equal_ignoring_ascii_case(known.first, name)) continue;
    if (size && known.second != *size) continue;
    return Identified{hash, known.second, CadraMediaSource::by_name};
  }
  return std::optional<Identified>();
}

Result<> send_apply(CadraConnector& c, JsonObject params) {
  HV_TRYV(cadra_call(c.channel, "holvan.apply", Json(std::move(params))));
  return {};
}

JsonObject target_of(const CadraKey& key) {
  return JsonObject{{"sequence", key.sequence}, {std::string(key_word(key.kind)), key.id}};
}

// Whether the window shows the clip now, from a read of its sequence alone.
Result<bool> window_shows_clip(CadraConnector& c, uint64_t sequence, uint64_t clip) {
  Json answer = HV_TRY(cadra_call(c.channel, "holvan.items", JsonObject{{"sequence", sequence}}));
  const Json* clips = json_pointer(answer, "/sequences/0/clips");
  if (!clips || !clips->is_array()) return false;
  for (const Json& shown : clips->as_array())
    if (u64_at(shown, "id") == clip) return true;
  return false;
}

std::optional<double> number_of(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_u64()) return double(value->as_u64());
  if (value->is_i64()) return double(value->as_i64());
  if (value->is_f64()) return value->as_f64();
  return std::nullopt;
}

std::string two_decimals(double d) {
  char buf[400];  // the largest double has 309 digits before the point
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

const JsonObject* fx_of(const Json& state) {
  const Json* fx = state.get("fx");
  return fx ? fx->if_object() : nullptr;
}

Json without_fx(const Json& state) {
  Json copy = state;
  if (copy.is_object()) copy.as_object().erase("fx");
  return copy;
}

// Element i of a cut in seconds; 0 for anything that is no number.
double cut_seconds(const Json& cut, size_t i) {
  const Json::Array* list = cut.if_array();
  const Json* element = list && i < list->size() ? &(*list)[i] : nullptr;
  return number_of(element).value_or(0.0) / kCadraTicksPerSecond;
}

void effect_lines(std::vector<std::string>& lines, const Item* old, const Item& new_item) {
  const JsonObject* now = fx_of(new_item.state);
  if (!now) return;
  const JsonObject* before = old ? fx_of(old->state) : nullptr;
  for (const auto& [effect, value] : *now) {
    const Json* was = before ? before->find(effect) : nullptr;
    if (!was) {
      lines.push_back(effect + " added");
      continue;
    }
    const Json* params = value.get("params");
    if (!params || !params->is_object()) continue;
    const Json* old_params = was->get("params");
    for (const auto& [param, v] : params->as_object()) {
      const Json* o = old_params ? old_params->get(param) : nullptr;
      if (o && *o == v) continue;
      auto a = o ? number_of(json_pointer(*o, "/value/Float")) : std::nullopt;
      auto b = number_of(json_pointer(v, "/value/Float"));
      if (a && b)
        lines.push_back(effect + " " + param + " " + two_decimals(*a) + " -> " + two_decimals(*b));
      else
        lines.push_back(effect + " " + param + " changed");
    }
  }
}

}  // namespace

CadraConnector::CadraConnector(AppChannel channel_, CadraOrigin origin_)
    : origin(std::move(origin_)), channel(std::move(channel_)), hash_cache(std::make_shared<FileHashCache>()) {}

namespace {

Result<CadraConnector> first_read(CadraConnector connector, CadraConnectorEnv& env) {
  if (env.hashes) connector.hash_cache = std::move(env.hashes);
  connector.hasher = std::move(env.hasher);
  if (env.prepare) env.prepare(connector);
  // A failure drops the connector here, and with it the channel: a started tool is ended.
  HV_TRYV(cadra_export_items(connector));
  return connector;
}

}  // namespace

Result<CadraConnector> cadra_connect(uint16_t port, CadraConnectorEnv env) {
  AppChannel channel = HV_TRY(connect_control_port(kCadraApp, port, env.limits));
  return first_read(CadraConnector(std::move(channel), CadraOrigin{port, {}, {}}), env);
}

Result<CadraConnector> cadra_launch(std::string_view tool, const std::optional<std::string>& project,
                                    CadraConnectorEnv env) {
  AppChannel channel = HV_TRY(cadra_start_mcp(tool, project, env.limits));
  return first_read(CadraConnector(std::move(channel), CadraOrigin{std::nullopt, std::string(tool), project}), env);
}

Result<Json> cadra_window_call(CadraConnector& connector, std::string_view method, const Json& params) {
  return cadra_call(connector.channel, method, params);
}

ConnectorInfo cadra_describe() {
  ConnectorInfo info{std::string(kCadraName), {}, 1};
  for (const PartKind& k : kPartKinds) info.owns.push_back(OwnedKind{std::string(k.kind), std::string(k.lane), 1, true});
  return info;
}

Result<std::map<uint64_t, std::pair<std::string, uint64_t>>> cadra_list_media(CadraConnector& c, const Json& answer) {
  c.window_media.clear();
  c.window_media_info.clear();
  std::map<uint64_t, std::pair<std::string, uint64_t>> media;
  const Json::Array* entries = list_at(answer, "media");
  if (!entries) return media;
  for (const Json& entry : *entries) {
    const auto item = u64_at(entry, "item");
    const Json* path_value = entry.get("path");
    if (!item || !path_value || !path_value->is_string()) continue;
    const std::string& path = path_value->as_string();
    const Json* name_value = entry.get("name");
    const std::string name = name_value && name_value->is_string() ? name_value->as_string() : std::string();
    std::optional<Identified> found = HV_TRY(identify(c, path, name, entry));
    if (!found) continue;
    auto recorded = c.window_media_info.find(found->hash);
    // The first entry of a content stands, unless a later one was hashed here and it was not.
    if (recorded == c.window_media_info.end() ||
        (found->source == CadraMediaSource::hashed && recorded->second.source != CadraMediaSource::hashed)) {
      c.window_media.insert_or_assign(found->hash, *item);
      c.window_media_info.insert_or_assign(found->hash, CadraWindowMedia{found->source, *item, path});
    }
    media.insert_or_assign(*item, std::pair(std::move(found->hash), found->size));
  }
  return media;
}

Result<ItemMap> cadra_export_items(CadraConnector& c) {
  Json answer = HV_TRY(cadra_call(c.channel, "holvan.items", Json::object()));
  c.id_block = u64_at(answer, "idBlock");
  const auto media = HV_TRY(cadra_list_media(c, answer));

  auto make = [](CadraKeyKind key, std::string_view part, Json state) {
    const PartKind* k = part_kind(key, part);
    return Item{std::string(k->kind), std::string(k->lane), 1, std::move(state), {}};
  };
  // The answer is this call's own: each part's value is moved into its item, not copied.
  ItemMap items;
  Json::Array no_sequences;
  Json::Array* sequences = list_in(answer, "sequences");
  for (Json& sequence : sequences ? *sequences : no_sequences) {
    const auto seq = u64_at(sequence, "id");
    if (!seq) return fail("sequence without id");
    if (Json::Array* tracks = list_in(sequence, "tracks"))
      for (Json& track : *tracks) {
        const auto id = u64_at(track, "id");
        if (!id) return fail("track without id");
        for (std::string_view part : {"edit", "mix"})
          if (Json* value = part_in(track, part))
            items.insert_or_assign(item_key(*seq, CadraKeyKind::track, *id, part),
                                   make(CadraKeyKind::track, part, std::move(*value)));
      }
    if (Json::Array* clips = list_in(sequence, "clips"))
      for (Json& clip : *clips) {
        const auto id = u64_at(clip, "id");
        if (!id) return fail("clip without id");
        for (std::string_view part : {"edit", "grade", "sound"}) {
          Json* value = part_in(clip, part);
          if (!value) continue;
          Item made = make(CadraKeyKind::clip, part, std::move(*value));
          if (part == "edit")
            if (auto window_item = u64_at(made.state, "item"))
              if (auto known = media.find(*window_item); known != media.end()) {
                made.state.as_object().erase("item");
                made.state.as_object().insert_or_assign("media", Json(known->second.first));
                made.assets.push_back(AssetRef{known->second.first, known->second.second, "original"});
              }
          items.insert_or_assign(item_key(*seq, CadraKeyKind::clip, *id, part), std::move(made));
        }
      }
  }
  return items;
}

Result<> cadra_apply_items(CadraConnector& c, std::string_view key, const Item* item) {
  const CadraKey k = HV_TRY(parse_cadra_key(key));
  const bool held_kind = k.kind == CadraKeyKind::clip && (k.part == "grade" || k.part == "sound");

  if (!item) {
    if (k.part == "edit") {
      JsonObject params = target_of(k);
      params.insert_or_assign("remove", true);
      return send_apply(c, std::move(params));
    }
    if (!held_kind) return {};
    const ItemMap now = HV_TRY(cadra_export_items(c));
    if (!now.contains(item_key(k.sequence, k.kind, k.id, "edit"))) return {};
    JsonObject params = target_of(k);
    params.insert_or_assign(k.part, JsonObject{{"fx", Json::object()}});
    return send_apply(c, std::move(params));
  }

  const PartKind* expected = part_kind(k.kind, k.part);
  if (!expected) return fail("unknown part " + k.part);
  if (item->kind != expected->kind)
    return fail(std::string(key) + " is " + std::string(expected->kind) + ", not " + item->kind);

  Json state = item->state;
  if (k.kind == CadraKeyKind::clip && k.part == "edit")
    if (const Json* media = state.get("media"); media && media->is_string()) {
      const uint64_t window_item = HV_TRY(cadra_import_media(c, media->as_string()));
      state.as_object().erase("media");
      state.as_object().insert_or_assign("item", window_item);
    }
  JsonObject params = target_of(k);

  if (held_kind) {
    if (!HV_TRY(window_shows_clip(c, k.sequence, k.id))) {
      c.pending_parts[{k.sequence, k.id}][k.part] = item->state;
      return {};
    }
  } else if (k.kind == CadraKeyKind::clip) {
    // The parts held for a clip go with its edit. They are taken out before
    // the send: a failed apply does not hold them again.
    if (auto held = c.pending_parts.extract({k.sequence, k.id}); !held.empty() && held.mapped().is_object())
      for (const auto& [part, value] : held.mapped().as_object()) params.insert_or_assign(part, value);
  }
  params.insert_or_assign(k.part, std::move(state));
  return send_apply(c, std::move(params));
}

Result<uint64_t> cadra_import_media(CadraConnector& c, std::string_view hash) {
  const std::string h(hash);
  if (auto known = c.window_media.find(h); known != c.window_media.end()) return known->second;
  auto original = c.original_files.find(h);
  if (original == c.original_files.end()) return fail("media " + h + " is not on this computer yet");
  HV_TRYV(cadra_call(c.channel, "file.import", JsonObject{{"paths", Json(Json::Array{Json(original->second)})}}));
  Json answer = HV_TRY(cadra_call(c.channel, "holvan.items", Json::object()));
  HV_TRYV(cadra_list_media(c, answer));
  if (auto known = c.window_media.find(h); known != c.window_media.end()) return known->second;
  return fail("importing " + h + " did not add it");
}

std::vector<std::string> cadra_summarize(const Item* old, const Item& new_item) {
  std::vector<std::string> lines;
  effect_lines(lines, old, new_item);
  if (old)
    if (const JsonObject* before = fx_of(old->state)) {
      const Json* now = new_item.state.get("fx");
      removed_key_lines(lines, *before, now ? *now : Json());
    }
  const Json new_state = without_fx(new_item.state);
  if (old) {
    const Json old_state = without_fx(old->state);
    for (std::string& line : describe_changes(&old_state, new_state)) lines.push_back(std::move(line));
  } else {
    for (std::string& line : describe_changes(nullptr, new_state)) lines.push_back(std::move(line));
  }
  const Json* old_cut = old ? old->state.get("cut") : nullptr;
  const Json* new_cut = new_item.state.get("cut");
  if (old_cut && new_cut && *old_cut != *new_cut) {
    drop_cut_lines(lines);
    lines.push_back("trimmed: starts " + two_decimals(cut_seconds(*new_cut, 0)) + "s, " +
                    two_decimals(cut_seconds(*new_cut, 1)) + "s long, from source " +
                    two_decimals(cut_seconds(*new_cut, 2)) + "s (was " + two_decimals(cut_seconds(*old_cut, 0)) +
                    "s, " + two_decimals(cut_seconds(*old_cut, 1)) + "s, " + two_decimals(cut_seconds(*old_cut, 2)) +
                    "s)");
  }
  return lines;
}

bool cadra_has_key(const CadraConnector& connector, std::string_view hash) {
  return connector.window_media.contains(std::string(hash));
}

std::optional<std::string> cadra_media_path(const CadraConnector& c, std::string_view hash) {
  const std::string h(hash);
  if (auto shown = c.window_media_info.find(h);
      shown != c.window_media_info.end() && shown->second.source == CadraMediaSource::hashed &&
      file_stamp(shown->second.path))
    return shown->second.path;
  auto original = c.original_files.find(h);
  if (original == c.original_files.end()) return std::nullopt;
  if (c.proxy_paths.contains(to_windows_path(original->second))) return std::nullopt;
  if (file_stamp(original->second)) return original->second;
  return std::nullopt;
}

Result<CadraKey> parse_cadra_key(std::string_view key) {
  auto bad = [&] { return fail("bad key " + std::string(key)); };
  const size_t hash = key.find('#');
  if (hash == std::string_view::npos) return bad();
  std::string_view pieces[4];
  std::string_view rest = key.substr(0, hash);
  size_t count = 0;
  for (;;) {
    const size_t slash = rest.find('/');
    if (count == 4) return bad();
    pieces[count++] = rest.substr(0, slash);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (count != 4 || pieces[0] != "cadra" || (pieces[2] != "clip" && pieces[2] != "track")) return bad();
  CadraKey out;
  out.sequence = HV_TRY(read_decimal(pieces[1]));
  out.id = HV_TRY(read_decimal(pieces[3]));
  out.kind = pieces[2] == "clip" ? CadraKeyKind::clip : CadraKeyKind::track;
  out.part = std::string(key.substr(hash + 1));
  return out;
}

}  // namespace holvan
