#include "node/folder_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "atomic_file.hpp"
#include "atomic_replace.hpp"
#include "node/binding.hpp"
#include "project.hpp"
#include "record.hpp"
#include "repo.hpp"
#include "toy/toy.hpp"

namespace fs = std::filesystem;

namespace holvan {

// ---------------------------------------------------------------------------
// Byte forms

Result<AppItems> parse_items_file(BytesView bytes) { return from_json<AppItems>(bytes); }
Bytes write_items_file(const AppItems& items) {
  std::vector<std::pair<size_t, size_t>> spans;
  Bytes out;
  write_items_file(items, nullptr, {}, spans, out);
  return out;
}

namespace {

// One `"key": value` entry indented one level: the writer makes it inside an
// object of its own, cut out of its braces.
void append_entry(const std::string& key, const Item& item, Bytes& entry, Bytes& out) {
  entry.clear();
  JsonWriter w(entry, true);
  w.begin_object();
  w.key(key);
  JsonCodec<Item>::write(w, item);
  w.end_object();
  constexpr size_t kOpen = 4, kClose = 2;  // "{\n  " and "\n}"
  out.append(entry, kOpen, entry.size() - kOpen - kClose);
}

// The file over `before` when its keys are known: each run of unchanged
// entries between two changed keys is copied in one piece, so the work is
// the file's bytes and the changes, not a walk over every item. False when
// the change list does not fit the old file.
bool write_over_runs(const AppItems& items, const ToyFile& before, const std::map<std::string, bool>& changed,
                     std::vector<std::pair<size_t, size_t>>& spans, Bytes& out) {
  const std::vector<std::string>& keys = before.keys;
  const std::vector<std::pair<size_t, size_t>>& old = before.spans;
  out.clear();
  out.reserve(before.bytes.size() + changed.size() * 192);
  spans.clear();
  spans.reserve(items.size());
  Bytes entry;
  out.push_back('{');
  auto separate = [&] { out.append(spans.empty() ? "\n  " : ",\n  "); };
  size_t next = 0;  // the first old entry neither copied nor dropped
  // Old entries [next, end) as they stand, separators between them included.
  auto copy_old = [&](size_t end) {
    if (next >= end) return;
    separate();
    const size_t from = old[next].first, to = old[end - 1].first + old[end - 1].second;
    const size_t at = out.size();
    out.append(before.bytes, from, to - from);
    for (size_t i = next; i < end; ++i) spans.emplace_back(old[i].first - from + at, old[i].second);
    next = end;
  };
  for (const auto& [key, was_held] : changed) {
    const size_t found = size_t(std::lower_bound(keys.begin() + ptrdiff_t(next), keys.end(), key) - keys.begin());
    const bool held = found < keys.size() && keys[found] == key;
    if (held != was_held) return false;
    copy_old(found);
    if (held) next = found + 1;
    if (auto item = items.find(key); item != items.end()) {
      separate();
      const size_t at = out.size();
      append_entry(key, item->second, entry, out);
      spans.emplace_back(at, out.size() - at);
    }
  }
  copy_old(keys.size());
  if (!spans.empty()) out.push_back('\n');
  out.push_back('}');
  return spans.size() == items.size();
}

}  // namespace

bool write_items_file(const AppItems& items, const ToyFile* before, const std::map<std::string, bool>& changed,
                      std::vector<std::pair<size_t, size_t>>& spans, Bytes& out) {
  if (before && !before->laid_out) before = nullptr;
  if (before && before->keys.size() == before->spans.size() && write_over_runs(items, *before, changed, spans, out))
    return true;
  out.clear();
  // About what an item with a small state takes, indented: most files are
  // written without growing the buffer.
  out.reserve(before ? before->bytes.size() + changed.size() * 192 : 64 + items.size() * 192);
  spans.clear();
  spans.reserve(items.size());
  Bytes entry;
  out.push_back('{');
  // The old spans are in the old key order: one walk over the new items and
  // the changed keys finds each unchanged entry's old bytes.
  size_t old_index = 0;
  auto change = changed.begin();
  for (const auto& [key, item] : items) {
    for (; change != changed.end() && change->first < key; ++change)
      if (change->second) ++old_index;  // removed
    const bool is_changed = change != changed.end() && change->first == key;
    const bool was_held = is_changed ? change->second : true;
    if (!spans.empty()) out.push_back(',');
    out.append("\n  ");
    const size_t start = out.size();
    if (before && !is_changed && old_index < before->spans.size()) {
      const auto [at, size] = before->spans[old_index];
      out.append(before->bytes, at, size);
    } else {
      append_entry(key, item, entry, out);
    }
    spans.emplace_back(start, out.size() - start);
    if (was_held) ++old_index;
    if (is_changed) ++change;
  }
  for (; change != changed.end(); ++change)
    if (change->second) ++old_index;
  if (!spans.empty()) out.push_back('\n');
  out.push_back('}');
  // A change list that does not fit the old file would have copied the wrong entries.
  if (before && old_index != before->spans.size()) write_items_file(items, nullptr, {}, spans, out);
  return false;
}

Result<PeerNames> parse_names_file(BytesView bytes) { return from_json<PeerNames>(bytes); }
Bytes write_names_file(const PeerNames& names) { return to_json(names); }

Result<std::set<std::string>> parse_peers_file(BytesView bytes) { return from_json<std::set<std::string>>(bytes); }
Bytes write_peers_file(const std::set<std::string>& peers) { return to_json(peers); }

Result<std::vector<std::string>> parse_string_list(BytesView bytes) {
  return from_json<std::vector<std::string>>(bytes);
}
Bytes write_string_list(const std::vector<std::string>& list) { return to_json(list); }

std::optional<std::vector<std::string>> parse_kept_list(Bytes bytes) {
  auto list = parse_string_list(bytes);
  if (!list) return std::nullopt;
  return std::move(*list);
}

Json peer_name_entry(const DeviceClaim& claim) {
  return Json(JsonObject{{"account", claim.account}, {"expires_ms", claim.expires_ms}, {"name", claim.name}});
}

namespace {

// Decodes one UTF-8 sequence at `i`; false when malformed.
bool next_code_point(std::string_view s, size_t& i, char32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len;
  if (c < 0x80) {
    cp = c;
    len = 1;
  } else if ((c & 0xE0) == 0xC0) {
    cp = c & 0x1F;
    len = 2;
  } else if ((c & 0xF0) == 0xE0) {
    cp = c & 0x0F;
    len = 3;
  } else if ((c & 0xF8) == 0xF0) {
    cp = c & 0x07;
    len = 4;
  } else {
    return false;
  }
  if (i + len > s.size()) return false;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += len;
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<std::string_view> trim_utf8_text(std::string_view bytes) {
  size_t i = 0, start = bytes.size(), end = 0;
  while (i < bytes.size()) {
    size_t at = i;
    char32_t cp;
    if (!next_code_point(bytes, i, cp)) return std::nullopt;
    if (!is_white_space(cp)) {
      if (start == bytes.size()) start = at;
      end = i;
    }
  }
  if (start == bytes.size()) return std::string_view();
  return bytes.substr(start, end - start);
}

// ---------------------------------------------------------------------------
// Files

namespace {

fs::path file_in(const Project& project, const char* name) { return project.folder / name; }

Result<> move_aside(const fs::path& path, const Error& why) {
  auto aside = move_broken_aside(path);
  if (!aside)
    return std::unexpected(std::move(aside).error().context(
        "cannot move aside " + path.string() + ", which could not be read (" + why.joined() + ")", ErrorKind::io));
  node_log(path.string() + " could not be read (" + why.joined() + "); moved aside to " + aside->string());
  return {};
}

// Reads a list file before a change is written over it: missing is empty;
// unreadable or malformed is moved aside (and logged) so nothing is lost. An
// error only when it cannot be moved aside: then the file must stay.
template <typename T, typename Parse>
Result<T> read_list_for_change(const fs::path& path, Parse parse) {
  auto bytes = read_file(path);
  Error why;
  if (bytes) {
    auto parsed = parse(*bytes);
    if (parsed) return std::move(*parsed);
    why = std::move(parsed).error();
  } else {
    if (bytes.error().is(ErrorKind::not_found)) return T{};
    why = std::move(bytes).error();
  }
  HV_TRYV(move_aside(path, why));
  return T{};
}

}  // namespace

Result<fs::path> move_broken_aside(const fs::path& path) {
  fs::path aside = path;
  aside += ".broken";
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) return std::unexpected(Error::from_error_code(ec));
  return aside;
}

fs::path free_aside_name(const fs::path& folder) {
  for (unsigned n = 1;; ++n) {
    fs::path aside = folder;
    aside += n == 1 ? std::string(".broken") : ".broken." + std::to_string(n);
    std::error_code ec;
    if (fs::symlink_status(aside, ec).type() == fs::file_type::not_found) return aside;
  }
}

Result<fs::path> keep_folder_aside(const fs::path& folder) {
  const fs::path aside = free_aside_name(folder);
  std::error_code ec;
  fs::rename(folder, aside, ec);
  if (ec) return std::unexpected(Error::from_error_code(ec));
  return aside;
}

bool is_kept_aside_name(std::string_view name) {
  constexpr std::string_view kAside = ".broken";
  if (name.ends_with(kAside)) return true;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
  for (char c : name.substr(dot + 1))
    if (c < '0' || c > '9') return false;
  return name.substr(0, dot).ends_with(kAside);
}

namespace {

// A file holding one version id as text, as `head` does.
Result<std::optional<ObjectId>> read_head_file_strict_named(const fs::path& path) {
  return read_file_parsed(path, [](std::string_view bytes) -> Result<ObjectId> {
    auto text = trim_utf8_text(bytes);
    if (!text) return fail("not UTF-8 text", ErrorKind::invalid);
    return parse_object_id(*text);
  });
}

}  // namespace

Result<std::optional<ObjectId>> read_head_file_strict(const fs::path& folder) {
  return read_head_file_strict_named(folder / "head");
}

std::optional<ObjectId> read_head_file(const fs::path& folder) {
  auto head = read_head_file_strict(folder);
  if (!head) return std::nullopt;
  return *head;
}

namespace {

// app.json read as the toy editor's items: a failure names the file and, when
// the text does not read, what the person can do. Neither removing the file
// nor emptying it would do: a missing file fails the same way, and "{}" would
// be recorded as every item removed before the next change comes in.
Result<AppItems> parse_app_file(std::string_view bytes, const fs::path& path) {
  auto items = parse_items_file(bytes);
  if (items) return items;
  Error unread = std::move(items).error().context("cannot read " + path.string(), ErrorKind::invalid);
  return std::unexpected(with_way_out(unread,
                                      "mend the file (the project's items as JSON) and the next try brings the changes "
                                      "in; removing it or writing {} into it would not do"));
}

}  // namespace

Result<AppItems> read_app_items(const Project& project) {
  const fs::path path = file_in(project, "app.json");
  Bytes bytes = HV_TRY(read_file(path));
  return parse_app_file(bytes, path);
}

Result<> write_app_items(const Project& project, const AppItems& items) {
  return write_file_atomic(file_in(project, "app.json"), write_items_file(items));
}

namespace {

// What take_app_items compares before it reads app.json again. Any write to
// the file, in place or by a rename over it, moves its change time, which no
// program can set.
std::string unchanged_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

}  // namespace

Result<AppItems> take_app_items(Project& project) {
  ToyFile& file = project.toy_file;
  const fs::path path = file_in(project, "app.json");
  // The file this daemon last read or wrote, untouched since: its items are
  // the ones held, and a read of the whole file would only find the same bytes.
  // Taken before a read, so that a change during the read shows next time.
  const std::string identity = unchanged_identity(path);
  if (!(file.known && !identity.empty() && identity == file.identity)) {
    HV_TRYV(read_file_into(path, file.scratch));
    if (!file.known || file.scratch != file.bytes) {
      file.known = false;
      file.items = HV_TRY(parse_app_file(file.scratch, path));
      std::swap(file.bytes, file.scratch);
      file.laid_out = false;
      file.recorded.reset();
      file.unrecorded.clear();
    }
    file.identity = identity;
  }
  // Until the items come back they may differ from the bytes.
  file.known = false;
  return std::move(file.items);
}

// How many replaced app.json files may wait for a flush of the folder.
constexpr size_t kUnflushedAppFiles = 16;

Result<> put_app_items(Project& project, AppItems items, const std::map<std::string, bool>& changed,
                       bool folder_synced) {
  ToyFile& file = project.toy_file;
  // An operation that changed nothing writes nothing: a read must answer on a
  // full disk. A file of another layout (written by hand) keeps it until the
  // first change, which writes the whole file in this one.
  if (!changed.empty()) {
    std::vector<std::pair<size_t, size_t>> spans;
    const bool copied = write_items_file(items, &file, changed, spans, file.scratch);
    const fs::path path = file_in(project, "app.json");
    // A commit that holds the version this file shows follows (an edit's, a
    // bring-in's before it): the file's data is not flushed either. A power
    // cut that loses it leaves the file empty, and the next open writes it
    // again from the head.
    const bool listed = !folder_synced;
    if (!folder_synced) {
      // The file replaced now may come back after a power cut until the folder
      // is flushed; the head's next commit lists it. Past a few, the folder is
      // flushed instead, which bounds the list.
      const std::string before = file_identity(path);
      folder_synced = project.app_files_unflushed.with([&](std::vector<std::string>& list) {
        if (!before.empty() && std::find(list.begin(), list.end(), before) == list.end()) list.push_back(before);
        return list.size() > kUnflushedAppFiles;
      });
    }
    file.identity.clear();
    if (listed) {
      HV_TRYV(replace_file_unflushed(path, file.scratch));
      if (folder_synced) HV_TRYV(sync_folder(project.folder));
    } else {
      HV_TRYV(write_file_atomic(path, file.scratch));
    }
    if (folder_synced) project.app_files_unflushed.with([](std::vector<std::string>& list) { list.clear(); });
    std::swap(file.bytes, file.scratch);
    file.spans = std::move(spans);
    file.laid_out = true;
    if (copied) {
      // The keys follow the changes: a key set anew goes in, a removed one out.
      for (const auto& [key, was_held] : changed) {
        const bool holds = items.contains(key);
        if (was_held == holds) continue;
        const auto at = std::lower_bound(file.keys.begin(), file.keys.end(), key);
        if (holds)
          file.keys.insert(at, key);
        else
          file.keys.erase(at);
      }
    } else {
      file.keys.clear();
      file.keys.reserve(items.size());
      for (const auto& [key, item] : items) file.keys.push_back(key);
    }
    file.identity = unchanged_identity(path);
  }
  file.items = std::move(items);
  file.known = true;
  return {};
}

std::optional<ObjectId> read_head(const Project& project) { return read_head_file(project.folder); }

namespace {

// The head's saved copy and the app.json files that may come back, in the
// database beside the objects.
constexpr std::string_view kHeadState = "head";
constexpr std::string_view kAppFilesState = "app.json";
// The version a bring-in makes the app show, saved before the app changes.
constexpr std::string_view kBringInState = "bringing-in";

std::optional<std::string> listed_app_files(const Project& project) {
  const std::vector<std::string> unflushed = project.app_files_unflushed.get();
  std::optional<std::string> listed;
  for (const std::string& identity : unflushed) listed = (listed ? *listed + "\n" : std::string()) + identity;
  return listed;
}

// The head's commit also ends a bring-in's note: the head it saves is past it.
Result<> commit_head(const Project& project, const ObjectId& head) {
  const ObjectStore::StateWrite writes[] = {{std::string(kHeadState), hash_hex(head)},
                                            {std::string(kAppFilesState), listed_app_files(project)},
                                            {std::string(kBringInState), std::nullopt}};
  return project.store->flush_with(writes);
}

}  // namespace

std::string file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

Result<> write_head(const Project& project, const std::optional<ObjectId>& head) {
  if (!head) return {};
  HV_TRYV(commit_head(project, *head));
  return replace_file_unflushed(file_in(project, "head"), hash_hex(*head));
}

std::vector<std::string> mend_from_database(Project& project) {
  std::vector<std::string> mended;
  const ObjectStore& store = *project.store;
  // A note file an older daemon left goes into the database, where the
  // recording steps look for it.
  const fs::path note_file = file_in(project, "bringing-in");
  if (auto noted = read_head_file_strict_named(note_file); !noted || *noted) {
    bool keep = false;  // a damaged note is dropped, as before
    if (noted) {
      const ObjectStore::StateWrite writes[] = {{std::string(kBringInState), hash_hex(**noted)}};
      if (auto saved_note = store.flush_with(writes); !saved_note) {
        mended.push_back("bringing-in could not be saved in the database: " + saved_note.error().joined());
        keep = true;
      }
    }
    if (!keep) remove_bring_in_note_file(project);
  }
  auto saved = store.read_state(kHeadState);
  if (!saved || !*saved) return mended;
  auto head = parse_object_id(**saved);
  if (!head || !store.has(*head)) return mended;
  const fs::path head_path = file_in(project, "head");
  bool behind = false;
  if (auto bytes = read_file(head_path); !bytes) {
    behind = bytes.error().is(ErrorKind::not_found);
  } else if (auto on_disk = read_head_file_strict(project.folder); on_disk && *on_disk) {
    // Only forward: a head ahead of its saved copy (a bring-in's note renamed
    // over it, which saves no copy) stays.
    behind = **on_disk != *head && history_contains(store, **on_disk, *head).value_or(false);
  } else {
    // Nothing or zeros are what an unflushed write may leave after a power
    // cut; any other unreadable head is set aside as before.
    behind = std::all_of(bytes->begin(), bytes->end(), [](char c) { return c == '\0'; });
  }
  if (behind) {
    if (auto written = write_file_atomic(head_path, hash_hex(*head)); written)
      mended.push_back("head taken from its saved copy (version " + head->short_hex() + ")");
    else
      mended.push_back("head could not be taken from its saved copy: " + written.error().joined());
  }
  const fs::path app_path = file_in(project, "app.json");
  // An edit's or a bring-in's app.json is written without a flush, after or
  // before the commit of the version it shows: a cut that lost its data
  // leaves the name over nothing (or zeros), never anyone's own text.
  bool came_back = false;
  if (auto bytes = read_file(app_path); bytes)
    came_back = std::all_of(bytes->begin(), bytes->end(), [](char c) { return c == '\0'; });
  auto listed = store.read_state(kAppFilesState);
  if (!came_back && (!listed || !*listed)) return mended;
  const std::string now = file_identity(app_path);
  for (size_t at = 0; !came_back && listed && *listed && !now.empty() && at <= (*listed)->size();) {
    size_t end = (*listed)->find('\n', at);
    if (end == std::string::npos) end = (*listed)->size();
    if (std::string_view(**listed).substr(at, end - at) == now) came_back = true;
    at = end + 1;
  }
  if (!came_back) {
    // This run's commits list only the files it replaces itself: the last
    // run's are made final here, whatever its last commit listed.
    if (auto synced = sync_folder(project.folder); !synced)
      mended.push_back("the folder could not be flushed: " + synced.error().joined());
    return mended;
  }
  // The head as it now stands, which may be ahead of its saved copy (a
  // bring-in's head file saves none): the file that came back shows an older
  // version than the head names, either way.
  if (auto standing = read_head_file(project.folder); standing && store.has(*standing)) head = *standing;
  auto rewrite = [&]() -> Result<> {
    const TreeRoot root = HV_TRY(version_tree_root(HV_TRY(load_version(store, *head))));
    auto shown = read_app_items(project);
    ToyEditor toy(shown ? std::move(*shown) : AppItems{});
    const ItemMap current = toy.held();
    HV_TRY(apply_tree_to_app(store, toy, root, current));
    HV_TRYV(write_app_items(project, std::move(toy).take()));
    return sync_folder(project.folder);
  };
  if (auto done = rewrite(); done)
    mended.push_back("app.json taken from version " + head->short_hex() + ", which a power cut had undone");
  else
    mended.push_back("app.json could not be taken from version " + head->short_hex() + ": " + done.error().joined());
  return mended;
}

Result<> write_head_ending_bring_in(const Project& project, const std::optional<ObjectId>& head) {
  if (!head) return {};
  auto noted = read_bring_in_note(project);
  if (noted && *noted == head) {
    HV_TRYV(project.store->flush());
    // The database holds the note and the head before it since before the
    // app changed: the file is not flushed. A power cut that undoes it leaves
    // the head behind the note, and the next recording step, finding the app
    // showing the note's version, moves the head there (as after a kill).
    // The note stays until the next head commit, which ends it for free.
    if (read_head(project) == head) return {};
    return replace_file_unflushed(file_in(project, "head"), hash_hex(*head));
  }
  return write_head(project, head);
}

Result<std::optional<ObjectId>> read_bring_in_note(const Project& project) {
  auto saved = HV_TRY(project.store->read_state(kBringInState));
  if (!saved) return std::nullopt;
  return HV_TRY(parse_object_id(*saved));
}

Result<> write_bring_in_note(const Project& project, const ObjectId& version, const std::optional<ObjectId>& shown) {
  // The toy editor's file is about to be replaced without a folder flush:
  // listed, it is written again from the head should a power cut bring it back.
  if (binding_kind(clone_binding(project)) == "toy") {
    const std::string before = file_identity(file_in(project, "app.json"));
    if (!before.empty())
      project.app_files_unflushed.with([&](std::vector<std::string>& list) {
        if (std::find(list.begin(), list.end(), before) == list.end()) list.push_back(before);
      });
  }
  std::vector<ObjectStore::StateWrite> writes{{std::string(kBringInState), hash_hex(version)},
                                              {std::string(kAppFilesState), listed_app_files(project)}};
  // The version the app shows until it changes, whose objects this commit holds.
  if (shown) writes.push_back({std::string(kHeadState), hash_hex(*shown)});
  return project.store->flush_with(writes);
}

void remove_bring_in_note(const Project& project) {
  const ObjectStore::StateWrite writes[] = {{std::string(kBringInState), std::nullopt}};
  if (auto done = project.store->flush_with(writes); !done)
    node_log(project.id().short_hex() + ": cannot remove bringing-in: " + done.error().joined());
}

void remove_bring_in_note_file(const Project& project) {
  std::error_code ec;
  fs::remove(file_in(project, "bringing-in"), ec);
  if (ec) node_log(project.id().short_hex() + ": cannot remove bringing-in: " + ec.message());
}

Result<std::set<std::string>> read_peers_strict(const Project& project) {
  auto peers = HV_TRY(read_file_parsed(file_in(project, "peers.json"), parse_peers_file));
  if (!peers) return std::set<std::string>{};
  return std::move(*peers);
}

std::set<std::string> read_peers(const Project& project) {
  auto peers = read_peers_strict(project);
  if (!peers) return {};
  return std::move(*peers);
}

Result<bool> add_peer(Project& project, std::string_view device) {
  std::lock_guard lock(project.folder_files_lock);
  const fs::path path = file_in(project, "peers.json");
  auto peers = HV_TRY(read_list_for_change<std::set<std::string>>(path, parse_peers_file));
  if (!peers.insert(std::string(device)).second) return false;
  HV_TRYV(write_file_atomic(path, write_peers_file(peers)));
  return true;
}

PeerNames read_peer_names(const Project& project) {
  auto bytes = read_file(file_in(project, "names.json"));
  if (!bytes) return {};
  auto names = parse_names_file(*bytes);
  if (!names) return {};
  return std::move(*names);
}

void write_peer_name(Project& project, const DeviceClaim& claim) {
  std::lock_guard lock(project.folder_files_lock);
  const fs::path path = file_in(project, "names.json");
  auto names = read_list_for_change<PeerNames>(path, parse_names_file);
  if (!names) return;  // kept as it is; written again at the next certificate
  Json entry = peer_name_entry(claim);
  auto it = names->find(claim.device);
  if (it != names->end() && it->second == entry) return;
  names->insert_or_assign(claim.device, std::move(entry));
  (void)write_file_atomic(path, write_names_file(*names));
}

Result<> append_kept_version(Project& project, const ObjectId& version) {
  std::lock_guard lock(project.folder_files_lock);
  const fs::path path = file_in(project, "kept.json");
  auto list = HV_TRY(read_list_for_change<std::vector<std::string>>(path, parse_string_list));
  list.push_back(hash_hex(version));
  return write_file_atomic(path, write_string_list(list));
}

std::map<std::string, std::string> teammates_snapshot(const Project& project) {
  return project.connected_teammates.get();
}

CadraState read_cadra_state(const Project& project) {
  auto bytes = read_file(file_in(project, "cadra.json"));
  if (!bytes) return {};
  auto state = parse_cadra_state(*bytes);
  if (!state) return {};
  return std::move(*state);
}

Result<> update_cadra_state(Project& project, const std::function<Result<>(CadraState&)>& change) {
  std::lock_guard lock(project.folder_files_lock);
  const fs::path path = file_in(project, "cadra.json");
  auto state = HV_TRY(read_list_for_change<CadraState>(path, [](const Bytes& b) { return parse_cadra_state(b); }));
  HV_TRYV(change(state));
  return write_file_atomic(path, write_cadra_state(state));
}

}  // namespace holvan
