#include "media/make_media.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>

#include "apps/app_steps.hpp"
#include "apps/app_tasks.hpp"
#include "apps/cadra/cadra_blocks.hpp"
#include "apps/cadra/cadra_footage.hpp"
#include "apps/sorel/sorel_ops.hpp"
#include "media/media_files.hpp"
#include "node/folder_files.hpp"
#include "node/head_originals.hpp"
#include "node/node_ops.hpp"
#include "sorel/sorel_apply.hpp"
#include "transports/process.hpp"

namespace holvan {

namespace fs = std::filesystem;

namespace {

// 64 lowercase hex digits, the one form a recorded original is matched in:
// any other text (capitals, base32, a path) matches nothing.
bool is_hash_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

std::optional<std::string> text_at(const Json& request, std::string_view key) {
  const Json* value = request.get(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// The original a request names, with what the answers need of it.
struct Asked {
  std::shared_ptr<MediaService> media;
  std::string hash;  // as asked; equal to the recorded one
  std::string name;  // its key in the originals list
  uint64_t size = 0;  // as recorded
  std::string made_stem;  // "made-" and the first 16 hex digits: the made files' name
};

// The service, the hash, and the first original (in name order) that has it.
Task<Result<Asked>> find_asked(const std::shared_ptr<Hub>& hub, const std::shared_ptr<Project>& project,
                               const Json& request, std::string_view not_ours) {
  auto media = media_service(*hub);
  if (!media) co_return std::unexpected(std::move(media).error());
  const std::optional<std::string> hash = text_at(request, "hash");
  if (!hash) co_return fail("hash");
  auto list = [&] { return head_originals(*project); };
  Result<std::shared_ptr<const OriginalsMap>> originals = co_await off_io(*hub, list);
  if (!originals) co_return std::unexpected(std::move(originals).error());
  std::optional<Asked> found;
  if (is_hash_text(*hash)) {
    for (const auto& [name, ref] : **originals) {
      if (ref.hash != *hash) continue;
      found = Asked{*media, *hash, name, ref.size, {}};
      break;
    }
  }
  if (!found) co_return fail(std::string(not_ours));
  // Named from the parsed hash, so no text of the request becomes a path.
  auto parsed = parse_blob_hash(found->hash);
  if (!parsed) co_return std::unexpected(std::move(parsed).error());
  found->made_stem = "made-" + hash_hex(*parsed).substr(0, 16);
  co_return std::move(*found);
}

Task<bool> holds_blob(const Hub& hub, BlobStore& store, const std::string& hash) {
  auto held = [&] { return blob_is_complete_now(store, hash); };
  co_return co_await off_io(hub, held);
}

// An offer of a blob the store holds whole, sized by the bytes it holds;
// none when it is not held.
Task<Result<std::optional<Offer>>> held_blob_offer(const Hub& hub, BlobStore& store, const std::string& hash,
                                                   const std::string& name) {
  auto look = [&]() -> Result<std::optional<Offer>> {
    if (!blob_is_complete_now(store, hash)) return std::optional<Offer>();
    const ObjectId parsed = HV_TRY(parse_blob_hash(hash));
    const BlobStatus status = HV_TRY(store.status(parsed));
    return std::optional<Offer>(Offer{hash, status.held_bytes, name});
  };
  co_return co_await off_io(hub, look);
}

// The previews index's offer under `key`, while its blob is held whole; an
// entry whose blob went is passed over and stays in the index.
Task<std::optional<Offer>> held_entry(const Hub& hub, MediaService& media, const std::string& key) {
  std::optional<Offer> entry = find_media_entry(media, key);
  if (!entry) co_return std::nullopt;
  if (!co_await holds_blob(hub, *media.store, entry->hash)) co_return std::nullopt;
  co_return entry;
}

// The original itself: held already, or the app's file added in place and
// still the recorded content. The size answered is always the recorded one.
Task<Result<Offer>> serve_original(const Hub& hub, const Asked& asked, const std::optional<std::string>& path,
                                   const std::string& name) {
  const Offer offer{asked.hash, asked.size, name};
  if (co_await holds_blob(hub, *asked.media->store, asked.hash)) co_return offer;
  if (!path) co_return fail("the original is not on this computer");
  auto add = [&]() -> Result<AddedBlob> {
    std::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(*path), ec);
    if (ec) return std::unexpected(Error::from_error_code(ec));
    return asked.media->store->add_file(absolute, AddMode::reference);
  };
  Result<AddedBlob> added = co_await off_io(hub, add);
  if (!added) co_return std::unexpected(std::move(added).error());
  if (hash_hex(added->hash) != asked.hash) co_return fail(*path + " changed since it was added to the project");
  co_return offer;
}

// A made file (or the proxy in its job folder) into the store and the
// previews index. `made` is removed after the adding, whatever it holds.
struct MadeFile {
  fs::path file;
  fs::path made;
  std::string key;
  std::string name;  // the offer's
};

Task<Result<Offer>> store_made(const Hub& hub, MediaService& media, const MadeFile& m) {
  auto finish = [&]() -> Result<Offer> {
    const AddedBlob added = HV_TRY(media.store->add_file(m.file, AddMode::copy));
    std::error_code ec;
    const uint64_t length = fs::file_size(m.file, ec);
    if (ec) return std::unexpected(Error::from_error_code(ec).context("cannot read the size of " + m.file.string()));
    (void)fs::remove_all(m.made, ec);  // the blob is in the store; a leftover is overwritten next time
    const Offer offer{hash_hex(added.hash), length, m.name};
    HV_TRYV(record_preview(media, m.key, offer));
    return offer;
  };
  co_return co_await off_io(hub, finish);
}

// After the offer is recorded: the media server admits the new blob, and
// the apps hear of it.
void announce_made(Hub& hub, MediaService& media, const Project& project, JsonObject event, const Offer& offer,
                   uint64_t ms) {
  drop_allowed_hashes(media, project.id());
  event.insert_or_assign("event", Json("preview-made"));
  event.insert_or_assign("kb", Json(offer.size / 1000));
  event.insert_or_assign("ms", Json(ms));
  event.insert_or_assign("project", Json(project.id().hex()));
  emit_event(hub, Json(std::move(event)));
}

// What the photo side works with once the request was read.
struct PhotoWork {
  std::shared_ptr<Hub> hub;
  std::shared_ptr<Project> project;
  Binding binding;
  Asked asked;
  std::string path;  // the catalog's source file
};

std::string source_name(const std::string& path) { return file_name_text(fs::path(path)); }

// Outcome of a Prevex attempt: the offer, or none when a JPEG is to follow.
Task<Result<std::optional<Offer>>> make_prevex(const PhotoWork& w) {
  MediaService& media = *w.asked.media;
  std::error_code ec;
  const fs::path output = fs::absolute(media.media_dir / (w.asked.made_stem + ".rvpk"), ec);
  if (ec) co_return std::unexpected(Error::from_error_code(ec));
  const std::string photo = log_safe(source_name(w.path));
  auto drop = [&] {
    std::error_code ignored;
    fs::remove(output, ignored);
  };
  // A package a failed making left behind must not pass for this export's.
  co_await off_io(*w.hub, drop);
  const auto start = std::chrono::steady_clock::now();
  auto run = [&] { return sorel_op_export_prevex(*w.project, w.binding, *w.hub, w.asked.name, output); };
  Result<PrevexExport> exported = co_await off_io(*w.hub, run);
  const uint64_t ms = ms_since(start);
  // A channel that failed or timed out says nothing of what the catalog can
  // export: the JPEG follows, and the flag stays as it is.
  std::optional<Error> refused;
  if (!exported) {
    if (!exported.error().is(ErrorKind::io)) co_return std::unexpected(std::move(exported).error());
    refused = std::move(exported).error();
  } else if (!*exported) {
    refused = exported->error();
  }
  bool packaged = false;
  if (!refused) {
    auto check = [&] { return is_rvpk_file(output); };
    packaged = co_await off_io(*w.hub, check);
  }
  if (packaged) {
    const MadeFile made{output, output, rvpk_key(w.asked.hash), source_name(w.path)};
    Result<Offer> offer = co_await store_made(*w.hub, media, made);
    if (!offer) co_return std::unexpected(std::move(offer).error());
    announce_made(*w.hub, media, *w.project, JsonObject{{"format", Json("prevex")}, {"photo", Json(offer->name)}},
                  *offer, ms);
    co_return std::optional<Offer>(std::move(*offer));
  }
  if (!refused) {
    media_log("Sorel wrote no Prevex of " + photo + "; a JPEG preview instead");
  } else if (!refused->is(ErrorKind::io) && is_unknown_command(*refused)) {
    // Logged by whichever request learnt it first.
    if (!media.prevex_unsupported.exchange(true)) media_log("this Sorel cannot export Prevexes; JPEG previews instead");
  } else {
    media_log("no Prevex of " + photo + ": " + log_safe(refused->joined()) + "; a JPEG preview instead");
  }
  co_await off_io(*w.hub, drop);
  co_return std::optional<Offer>();
}

// A tool that does not start keeps its failure, with the variable that
// points the daemon at the tool as the way out.
Error naming_tool_variable(Error error, const std::string& tool, std::string_view variable) {
  for (const auto& link : error.chain())
    if (link.message == "cannot start " + tool)
      return with_way_out(error, "set " + std::string(variable) + " to the tool's path");
  return error;
}

Task<Result<Offer>> make_jpeg(const PhotoWork& w) {
  MediaService& media = *w.asked.media;
  const fs::path output = media.media_dir / (w.asked.made_stem + ".jpg");
  const std::string tool = sorel_cli_path();
  std::error_code ec;
  // Absolute, so a source never reads as one of the tool's options.
  const fs::path source = fs::absolute(fs::path(w.path), ec);
  if (ec) co_return std::unexpected(Error::from_error_code(ec));
  // The tool's success is judged by the file it leaves: one a failed
  // making left behind must not pass for this render's.
  auto drop = [&] {
    std::error_code ignored;
    fs::remove(output, ignored);
  };
  co_await off_io(*w.hub, drop);
  const auto start = std::chrono::steady_clock::now();
  auto render = [&] { return sorel_render_preview(tool, source.string(), output.string()); };
  Result<> rendered = co_await off_io(*w.hub, render);
  if (!rendered) co_return std::unexpected(naming_tool_variable(std::move(rendered).error(), tool, "HOLVAN_SOREL_CLI"));
  const uint64_t ms = ms_since(start);
  const MadeFile made{output, output, w.asked.hash, source_name(w.path)};
  Result<Offer> offer = co_await store_made(*w.hub, media, made);
  if (!offer) co_return std::unexpected(std::move(offer).error());
  announce_made(*w.hub, media, *w.project, JsonObject{{"format", Json("jpeg")}, {"photo", Json(offer->name)}}, *offer,
                ms);
  co_return std::move(*offer);
}

// Under `make_lock`: what another request made meanwhile, else a Prevex
// package when one is wanted, else (or after a failed one) a JPEG.
Task<Result<Offer>> make_photo_preview_locked(const PhotoWork& w, const std::string& key, bool prevex_wanted) {
  MediaService& media = *w.asked.media;
  AsyncLockGuard making = co_await media.make_lock.lock();
  if (std::optional<Offer> made = co_await held_entry(*w.hub, media, key)) co_return std::move(*made);
  if (prevex_wanted) {
    Result<std::optional<Offer>> prevex = co_await make_prevex(w);
    if (!prevex) co_return std::unexpected(std::move(prevex).error());
    if (*prevex) co_return std::move(**prevex);
    if (std::optional<Offer> jpeg = co_await held_entry(*w.hub, media, w.asked.hash)) co_return std::move(*jpeg);
  }
  co_return co_await make_jpeg(w);
}

Task<Result<Offer>> make_proxy_locked(const std::shared_ptr<Hub>& hub, const std::shared_ptr<Project>& project,
                                      const Asked& asked, const std::string& path, const std::string& name) {
  MediaService& media = *asked.media;
  AsyncLockGuard making = co_await media.make_lock.lock();
  if (std::optional<Offer> made = co_await held_entry(*hub, media, asked.hash)) co_return std::move(*made);
  const fs::path job = media.media_dir / asked.made_stem;
  const std::string tool = cadra_cli_path(project->folder);
  std::error_code ec;
  const fs::path source = fs::absolute(fs::path(path), ec);
  if (ec) co_return std::unexpected(Error::from_error_code(ec));
  const auto start = std::chrono::steady_clock::now();
  auto run = [&] { return make_proxy_headless(tool, source.string(), job); };
  Result<std::string> proxy = co_await off_io(*hub, run);
  if (!proxy) co_return std::unexpected(naming_tool_variable(std::move(proxy).error(), tool, "HOLVAN_CADRA_CLI"));
  const uint64_t ms = ms_since(start);
  const MadeFile made{fs::path(*proxy), job, asked.hash, name};
  Result<Offer> offer = co_await store_made(*hub, media, made);
  if (!offer) co_return std::unexpected(std::move(offer).error());
  announce_made(*hub, media, *project, JsonObject{{"file", Json(name)}}, *offer, ms);
  co_return std::move(*offer);
}

Task<Result<Offer>> make_photo_media_for(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, Binding binding,
                                         Json request) {
  Result<Asked> asked = co_await find_asked(hub, project, request, "that is not a photo of this project");
  if (!asked) co_return std::unexpected(std::move(asked).error());
  std::optional<std::string> path;
  if (!std::holds_alternative<Binding::Toy>(binding.value)) {
    // A failed question is no path: the catalog may be closed.
    auto ask = [&] { return sorel_op_original_file(*project, binding, *hub, asked->hash); };
    Result<std::optional<std::string>> file = co_await off_io(*hub, ask);
    if (file) path = std::move(*file);
  }
  auto read_local = [&] { return take_local_by_hash(read_media_index(project->folder), asked->hash); };
  const std::optional<Local> local = co_await off_io(*hub, read_local);
  const std::optional<std::string> role = text_at(request, "role");
  if (role == "original") {
    std::string name;
    if (path)
      name = source_name(*path);
    else if (local)
      name = local->name;
    co_return co_await serve_original(*hub, *asked, path, name);
  }
  if (role != "preview") co_return fail("role must be preview or original");

  MediaService& media = *asked->media;
  const bool takes_rvpk = accepts_rvpk(request);
  const bool prevex_wanted = takes_rvpk && !media.prevex_unsupported.load();
  const std::string key = prevex_wanted ? rvpk_key(asked->hash) : asked->hash;
  if (std::optional<Offer> made = co_await held_entry(*hub, media, key)) co_return std::move(*made);
  if (local && local->preview) {
    const bool is_prevex = local->kind == "prevex" || local->preview_rvpk;
    if (!is_prevex || takes_rvpk) {
      Result<std::optional<Offer>> received = co_await held_blob_offer(*hub, *media.store, *local->preview, local->name);
      if (!received) co_return std::unexpected(std::move(received).error());
      if (*received) co_return std::move(**received);
    }
  }
  if (!path) co_return fail("no preview of this photo on this computer");
  const PhotoWork work{hub, project, std::move(binding), std::move(*asked), std::move(*path)};
  co_return co_await make_photo_preview_locked(work, key, prevex_wanted);
}

}  // namespace

Task<Result<Offer>> make_photo_preview(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, Json request) {
  Binding binding = clone_binding(*project);
  if (binding_family(binding) == BindingFamily::cadra)
    co_return co_await make_footage_media(std::move(hub), std::move(project), std::move(request));
  co_return co_await make_photo_media_for(std::move(hub), std::move(project), std::move(binding), std::move(request));
}

Task<Result<Offer>> make_footage_media(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, Json request) {
  Result<Asked> asked = co_await find_asked(hub, project, request, "that is not footage of this project");
  if (!asked) co_return std::unexpected(std::move(asked).error());
  // A failed question is no path: the window may be closed.
  auto ask = [&] { return cadra_footage_path(*project, *hub, asked->hash); };
  Result<std::optional<std::string>> window_path = co_await off_io(*hub, ask);
  std::optional<std::string> path;
  if (window_path) path = std::move(*window_path);
  auto read_record = [&]() -> std::optional<CadraMedia> {
    CadraState state = read_cadra_state(*project);
    auto it = state.media.find(asked->hash);
    if (it == state.media.end()) return std::nullopt;
    return std::move(it->second);
  };
  const std::optional<CadraMedia> record = co_await off_io(*hub, read_record);
  std::string name = path ? source_name(*path) : std::string();
  if (name.empty() && record) name = record->name;

  const std::optional<std::string> role = text_at(request, "role");
  if (role == "info") {
    if (name.empty()) co_return fail("this computer does not know that footage's name");
    co_return Offer{asked->hash, asked->size, name};
  }
  if (role == "original") co_return co_await serve_original(*hub, *asked, path, name);
  if (role != "preview") co_return fail("role must be info, preview or original");

  MediaService& media = *asked->media;
  if (std::optional<Offer> made = co_await held_entry(*hub, media, asked->hash)) co_return std::move(*made);
  if (record && record->proxy_hash) {
    Result<std::optional<Offer>> received = co_await held_blob_offer(*hub, *media.store, *record->proxy_hash, name);
    if (!received) co_return std::unexpected(std::move(received).error());
    if (*received) co_return std::move(**received);
  }
  if (!path) co_return fail("no proxy of this footage on this computer");
  co_return co_await make_proxy_locked(hub, project, *asked, *path, name);
}

std::string sorel_cli_path() {
  constexpr std::string_view kTool = "sorelkit-cli.exe";
  if (const char* given = std::getenv("HOLVAN_SOREL_CLI"); given && *given && is_utf8(given)) return given;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path beside = self.parent_path() / kTool;
    if (fs::is_regular_file(beside, ec)) return beside.string();
  }
  return std::string(kTool);
}

}  // namespace holvan
