// What changes the Sorel catalog or serves the media code: applying one item
// back as engine commands, importing and deleting photos, Prevex packages
// (the catalog's compact preview packages), rendering a preview with the
// catalog's tool, and the questions answered from the tables of the last read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorel/sorel.hpp"

namespace holvan {

// Applies one item of a kind the connector owns. A removal (no item) is
// refused and sends nothing; an unchanged develop state sends nothing after
// the inspect; the selects kind sends only the values that differ.
Result<> sorel_apply_items(SorelConnector& connector, const std::string& key, const Item* item);

// True when some key of `current` is not a key of `next`: merging would keep it.
bool develop_needs_reset(const JsonObject& current, const JsonObject& next);

// "library.import" {"mode": "add", "paths": paths}; the catalog's answer.
Result<Json> sorel_import_files(SorelConnector& connector, const std::vector<std::string>& paths);
// "photo.deletePermanently" {"ids": [id]}.
Result<> sorel_delete_photo(SorelConnector& connector, uint64_t id);
// "library.addFromPrevex"; "fileName" is left out when the name is empty.
Result<Json> sorel_add_from_prevex(SorelConnector& connector, std::string_view package, std::string_view content_hash,
                                   std::string_view file_name);
// "photo.exportPrevex" of the photo of `key` to `path` (a path the daemon names).
Result<Json> sorel_export_prevex(SorelConnector& connector, std::string_view key, std::string_view path);

// The settings text a rendered preview is made with.
inline constexpr std::string_view kPreviewSettings =
    R"({"detail":{"nr_color":0.0,"sharpen_amount":0.0},"orientation":"Normal"})";
// The settings file beside the output: its extension replaced by "settings.json".
std::string preview_settings_path(std::string_view output);
// How long one preview render may take: a render of one photo takes seconds,
// so a tool still running after this has hung, and holds a pool thread.
inline constexpr std::chrono::milliseconds kPreviewRenderLimit{std::chrono::minutes(2)};
// Runs the catalog's tool: render IN -o OUT --size 2560 --quality 90 --settings S.
// The settings file is removed whatever happens once it was written. A tool
// that runs past `limit` is stopped, with whatever it started.
Result<> sorel_render_preview(std::string_view tool, std::string_view input, std::string_view output,
                              std::chrono::milliseconds limit = kPreviewRenderLimit);

// The first cached file, in key order, whose hash is `hash` and which still
// exists as it was hashed (same size and modification time).
std::optional<std::string> sorel_photo_file(const SorelConnector& connector, std::string_view hash);
// The tables by whole photo name.
std::optional<uint64_t> sorel_preview_file_photo_id(const SorelConnector& connector, std::string_view name);
std::optional<uint64_t> sorel_preview_photo_id(const SorelConnector& connector, std::string_view name);
// Whether the catalog shows the photo from a file of its own, not from the
// project's preview file of it and not from a Prevex package.
bool sorel_shows_own_file(const SorelConnector& connector, std::string_view name);

// Whether any text of the error's chain says "unknown command": a catalog
// that lacks a command, as against other failures.
bool is_unknown_command(const Error& error);

}  // namespace holvan
