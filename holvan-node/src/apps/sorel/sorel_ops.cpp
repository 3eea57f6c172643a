/*
 * Runs the catalog work of the media exchange and the photo file queries, each operation as one
 * step in the held Sorel session. The sorel_op functions other than sorel_op_classify_photos go
 * through sorel_operation, which carries a step's value out of with_sorel_catalog. The largest,
 * sorel_op_swap_previews, brings in received files, waits for them to show, puts the project's
 * settings back and then, for originals, deletes the preview photos they replace. It compares
 * against the session's index views and tables, so it renews both first. The app_op and binding_op
 * functions take a copy of the project's binding and pass the call on.
 */
#include "apps/sorel/sorel_ops.hpp"

#include <algorithm>
#include <chrono>

#include "node/own_ref.hpp"
#include "node/media_service.hpp"
#include "node/folder_files.hpp"
#include "node/head_originals.hpp"
#include "node/project_folder.hpp"
#include "sorel/sorel_apply.hpp"

namespace holvan {

namespace {

// Runs `step` in the Sorel form and hands its value out; a failing step
// drops the session.
template <typename R, typename Step>
Result<R> sorel_operation(Project& project, const Binding& binding, Hub& hub, Step&& step) {
  // The Sorel form returns no value, so the step's result waits here; a failed step returns
  // through HV_TRYV before `out` is read. An R that holds an error of its own still counts as
  // success, which lets a step refuse without costing the session.
  std::optional<R> out;
  HV_TRYV(with_sorel_catalog(project, binding, hub, [&](SorelConnector& session, SorelAdapter& adapter) -> Result<> {
    Result<R> done = step(session, adapter);
    if (!done) return std::unexpected(std::move(done).error());
    out.emplace(std::move(*done));
    return {};
  }));
  return std::move(*out);
}

// Whether `hash` is the original asset of some photo of the head. A head
// that does not read answers no: the question then has no answer either.
bool is_head_original(const Project& project, std::string_view hash) {
  auto originals = head_originals(project);
  if (!originals) return false;
  return std::ranges::any_of(**originals, [&](const auto& entry) { return entry.second.hash == hash; });
}

std::optional<std::string> original_file(const Project& project, const SorelConnector& session,
                                         std::string_view hash) {
  // The head is asked first, so a file the catalog holds but the head does not list as an original
  // gives no path.
  if (!is_head_original(project, hash)) return std::nullopt;
  return sorel_photo_file(session, hash);
}

bool lies_under(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // Works on the path text, so the output need not exist yet. Under `/m`, `/m/a/../x` gives `x`
  // and passes, `/m/../x` gives `../x` and fails, and `/m` itself gives `.` and fails; paths with
  // no relative form give an empty result and fail too.
  const auto rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

std::optional<std::filesystem::path> node_media_dir(const Hub& hub) {
  if (const auto* media = hub.media.get(); media && *media) return (*media)->media_dir;
  return std::nullopt;
}

// A key of the photo named `name`: the key cut gives the whole name back,
// also for a virtual copy's name, which holds a '#' of its own.
std::string photo_key(std::string_view name) { return std::string(name) + "#develop"; }

uint64_t steady_ms() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

Result<std::optional<std::string>> sorel_op_original_file(Project& project, const Binding& binding, Hub& hub,
                                                          std::string_view hash) {
  return sorel_operation<std::optional<std::string>>(
      project, binding, hub, [&](SorelConnector& session, SorelAdapter&) -> Result<std::optional<std::string>> {
        return original_file(project, session, hash);
      });
}

Result<bool> sorel_op_has_photo_file(Project& project, const Binding& binding, Hub& hub, std::string_view hash) {
  return sorel_operation<bool>(project, binding, hub, [&](SorelConnector& session, SorelAdapter&) -> Result<bool> {
    return original_file(project, session, hash).has_value();
  });
}

Result<PrevexExport> sorel_op_export_prevex(Project& project, const Binding& binding, Hub& hub, std::string_view name,
                                            const std::filesystem::path& output) {
  return sorel_operation<PrevexExport>(
      project, binding, hub, [&](SorelConnector& session, SorelAdapter&) -> Result<PrevexExport> {
        const auto media = node_media_dir(hub);
        // A relative output is refused outright, and while media has not started the project
        // folder is the one place left. The refusal is wrapped in PrevexExport, so it reaches the
        // caller as the step's value and the session stays held.
        const bool ours = output.is_absolute() &&
                          ((media && lies_under(output, *media)) || lies_under(output, project.folder));
        if (!ours)
          return PrevexExport(fail("a Prevex package is written only into the daemon's own folders, not " +
                                   output.string()));
        return PrevexExport(sorel_export_prevex(session, photo_key(name), output.string()));
      });
}

Result<bool> sorel_op_shows_original(Project& project, const Binding& binding, Hub& hub, std::string_view name) {
  return sorel_operation<bool>(project, binding, hub, [&](SorelConnector& session, SorelAdapter&) -> Result<bool> {
    // A held session may carry tables from an earlier operation, so they are read again before the
    // question is answered.
    HV_TRYV(sorel_refresh_tables(session));
    return sorel_shows_own_file(session, name);
  });
}

Result<> sorel_op_classify_photos(Project& project, const Binding& binding, Hub& hub,
                                  const std::map<std::string, AssetRef>& photos, int32_t& from_original,
                                  int32_t& from_preview, std::vector<std::string>& waiting) {
  // The counts and `waiting` are added to, not reset, so the caller sets their starting values; a
  // failed refresh leaves them untouched.
  return with_sorel_catalog(project, binding, hub, [&](SorelConnector& session, SorelAdapter&) -> Result<> {
    HV_TRYV(sorel_refresh_tables(session));
    for (const auto& [name, original] : photos) {
      if (sorel_shows_own_file(session, name))
        ++from_original;
      else if (session.photo_ids.contains(name))
        ++from_preview;
      else
        waiting.push_back(name);
    }
    return {};
  });
}

Result<std::map<std::string, AssetRef>> sorel_op_match_photos(Project& project, const Binding& binding, Hub& hub) {
  return sorel_operation<std::map<std::string, AssetRef>>(
      project, binding, hub,
      [&](SorelConnector& session, SorelAdapter&) { return match_catalog_photos(project, session); });
}

Result<std::optional<ObjectId>> sorel_op_record_media_edit(Project& project, const Binding& binding, Hub& hub) {
  return sorel_operation<std::optional<ObjectId>>(
      project, binding, hub, [&](SorelConnector&, SorelAdapter& adapter) -> Result<std::optional<ObjectId>> {
        ProjectHandle handle = HV_TRY(project_handle(project, hub));
        // The label is fixed: this records the catalog before media change it.
        const std::optional<ObjectId> recorded = HV_TRY(record_app_edit(project, handle, adapter, kEditInSorel));
        // With nothing recorded the head and the published ref stay as they are. Otherwise the
        // head file is written first, so if publishing fails the project already stands on the new
        // version.
        if (!recorded) return recorded;
        HV_TRYV(write_head(project, handle.head));
        HV_TRYV(publish_own_ref(hub, project));
        return recorded;
      });
}

Result<uint64_t> sorel_op_swap_previews(Project& project, const Binding& binding, Hub& hub, const SwapPreviews& swap,
                                        const SorelWaitClock& clock) {
  return sorel_operation<uint64_t>(
      project, binding, hub, [&](SorelConnector& session, SorelAdapter&) -> Result<uint64_t> {
        // A held session too reads media.json as the caller just wrote it.
        prepare_sorel_media(node_media_dir(hub), project, session);
        // For the swap's length the session still knows catalog photos made
        // from preview files the new index no longer lists. Only the received
        // photos' old entries can be missing from the new index's views.
        MediaIndex replaced;
        if (swap.previous)
          for (const auto& [name, local] : swap.received)
            if (auto old = swap.previous->find(name); old != swap.previous->end()) replaced.insert(*old);
        // Only keys that insert really added are remembered: where the new index has the same key,
        // its entry stays in force and is not erased at the end.
        std::vector<std::string> added_files, added_packages;
        for (auto& entry : media_index_a(replaced))
          if (session.preview_files.insert(entry).second) added_files.push_back(entry.first);
        for (auto& entry : media_index_b(replaced))
          if (session.prevex_assets.insert(entry).second) added_packages.push_back(entry.first);

        // A received original is the verified blob its entry names: reading
        // it whole again to name the photo would double the wait for it.
        if (swap.originals && session.file_hashes)
          for (const auto& [name, local] : swap.received)
            if (local.kind == "original")
              if (const std::optional<FileStamp> stamp = file_stamp(local.path))
                session.file_hashes->insert_or_assign(local.path, HashedFile{*stamp, local.original.hash});

        auto now = [&] { return clock.now_ms ? clock.now_ms() : steady_ms(); };
        const uint64_t start = now();
        HV_TRYV(sorel_refresh_tables(session));

        std::vector<std::string> plain;
        std::set<std::string> names;
        for (const auto& [name, local] : swap.received) {
          // A name goes in before the test, so photos that need no import also get their settings
          // applied again and, for originals, lose a leftover preview.
          names.insert(name);
          const bool needed =
              swap.originals ? !sorel_shows_own_file(session, name) : !session.photo_ids.contains(name);
          if (!needed) continue;
          if (local.kind == "prevex")
            HV_TRYV(sorel_add_from_prevex(session, local.path, name, local.name));
          else
            plain.push_back(local.path);
        }
        if (!plain.empty()) HV_TRYV(sorel_import_files(session, plain));
        const uint64_t import_ms = now() - start;

        // The limit grows with the batch: 3 received photos give 60 + 5 * 3 = 75 seconds.
        HV_TRYV(wait_until_sorel_shows(session, names, swap.originals, 60 + 5 * uint64_t(swap.received.size()),
                                       clock));
        // Counted from the start, so it includes the import: 2000 ms of import and 500 ms of
        // waiting are logged as 2000 and 2500.
        const uint64_t shown_ms = now() - start;
        // Settings go on after the wait, when the catalog shows the photos, and before the
        // deletions, so an error here leaves the previews in place.
        const uint64_t applied = HV_TRY(reapply_photo_settings(project, session, names));
        const uint64_t settings_ms = now() - start;
        node_log("media: " + std::to_string(names.size()) + " file(s) in Sorel: import " +
                 std::to_string(import_ms) + " ms, shown " + std::to_string(shown_ms) + " ms, settings " +
                 std::to_string(settings_ms) + " ms");

        if (swap.originals) {
          for (const std::string& name : names) {
            if (auto jpeg = sorel_preview_file_photo_id(session, name)) {
              HV_TRYV(sorel_delete_photo(session, *jpeg));
              continue;
            }
            // The preview goes when the name stands for another photo or for none: with preview id
            // 5 and the name at id 7, 5 is deleted. If the name itself stands for 5, deleting it
            // would take away the photo under that name, so it stays.
            auto prevex = sorel_preview_photo_id(session, name);
            auto own = session.photo_ids.find(name);
            if (prevex && (own == session.photo_ids.end() || own->second != *prevex))
              HV_TRYV(sorel_delete_photo(session, *prevex));
          }
        }

        // Back to the new index's views: what was added above goes again.
        for (const std::string& key : added_files) session.preview_files.erase(key);
        // Both erases are skipped on an earlier error, but then the session is dropped together
        // with its views.
        for (const std::string& key : added_packages) session.prevex_assets.erase(key);
        return applied;
      });
}

// A project of another kind gets kNotBoundToSorel when a session must be opened; a held session is
// used without a look at the copy.
Result<std::optional<std::string>> app_op_photo_file(Project& project, Hub& hub, std::string_view hash) {
  return sorel_op_original_file(project, clone_binding(project), hub, hash);
}

Result<PrevexExport> app_op_compact_preview(Project& project, Hub& hub, std::string_view name,
                                            const std::filesystem::path& output) {
  return sorel_op_export_prevex(project, clone_binding(project), hub, name, output);
}

// The media worker's dispatchers pass the copy on without looking at its
// kind: the Sorel form refuses other kinds.
Result<std::optional<std::string>> binding_op_original_file(Project& project, Hub& hub, std::string_view hash) {
  return sorel_op_original_file(project, clone_binding(project), hub, hash);
}

Result<PrevexExport> binding_op_export_prevex(Project& project, Hub& hub, std::string_view name,
                                              const std::filesystem::path& output) {
  return sorel_op_export_prevex(project, clone_binding(project), hub, name, output);
}

}  // namespace holvan
