/*
 * Gives the media code its shared helpers: reaching the hub's media service, writing a folder's
 * media index, choosing a free file name, keeping the previews index and escaping log text. An
 * index write first moves an unreadable file aside, then replaces the file, and only then keeps
 * the new text in memory. A file name passes through cleaning, splitting and joining before it is
 * looked up on disk. The service's previews and allowed hashes are shared state and are reached
 * here through their `with` calls.
 */
#include "media/media_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "atomic_file.hpp"
#include "node/folder_files.hpp"
#include "node/node_ops.hpp"
#include "runtime/log.hpp"
#include "transports/process.hpp"

namespace holvan {

namespace fs = std::filesystem;

Result<std::shared_ptr<MediaService>> media_service(const Hub& hub) {
  auto media = media_service_or_null(hub);
  if (!media) return fail(std::string(kMediaNotStarted));
  return media;
}

// The shared pointer is copied out, so the service stays alive for as long as the caller holds it.
std::shared_ptr<MediaService> media_service_or_null(const Hub& hub) {
  if (const auto* media = hub.media.get()) return *media;
  return nullptr;
}

namespace {

// A file that is there and does not read as a media index goes aside
// before anything is written over it.
Result<> keep_broken_media_index(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    // A missing file leaves nothing to keep. Any other read failure goes on to the move below,
    // like a text that does not parse.
    if (bytes.error().is(ErrorKind::not_found)) return {};
  } else if (is_known_media_text(path.parent_path(), *bytes) || parse_media_file(*bytes)) {
    return {};
  }
  auto aside = move_broken_aside(path);
  if (!aside) {
    // A failed move is harmless when the file has gone meanwhile. Otherwise the error goes back,
    // and the caller stops before overwriting the file.
    std::error_code ec;
    if (!fs::exists(path, ec)) return {};
    return std::unexpected(std::move(aside).error().context(
        "cannot move aside " + path.string() + ", which could not be read", ErrorKind::io));
  }
  media_log(path.string() + " could not be read; kept as " + aside->string());
  return {};
}

// Bytes from 0x80 up pass, so UTF-8 letters survive the cleaning.
bool is_unsafe_name_char(unsigned char c) {
  if (c < 0x20 || c == 0x7f) return true;
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}

// Folds only a to z, so the answer does not depend on the locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = char(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}


// The last component of the offered name, made a plain file name.
std::string clean_component(std::string_view offered) {
  // "shots\a:b.jpg. " becomes "a_b.jpg": the folder goes, the colon is replaced and the trailing
  // space and dot are dropped. A name ending in a separator comes back empty, which
  // `media_file_path` handles.
  const size_t cut = offered.find_last_of("/\\");
  std::string name = utf8_lossy(cut == std::string_view::npos ? offered : offered.substr(cut + 1));
  for (char& c : name)
    if (is_unsafe_name_char(static_cast<unsigned char>(c))) c = '_';
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  return name;
}

// Splits a cleaned name into stem and extension (with its dot); a name
// whose only dot is its first character is a stem as a whole.
std::pair<std::string, std::string> split_name(const std::string& name) {
  // "a.tar.gz" splits into "a.tar" and ".gz", while ".profile" stays a whole stem.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::string()};
  return {name.substr(0, dot), name.substr(dot)};
}

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  // `text[end]` is the first byte to be dropped. If it continues a sequence, the cut moves back to
  // that sequence's lead byte: "aé" is three bytes, and a limit of 2 leaves "a".
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

constexpr size_t kNameAtMost = 200;

// A cut can leave the name ending in dots or spaces again: they go too.
std::string join_name(std::string stem, const std::string& ext) {
  // Normally only the stem is shortened: ".jpg" leaves it 196 bytes. An extension of 200 bytes or
  // more leaves no room, and the subtraction could wrap below zero, so the whole name is cut
  // instead.
  std::string name = ext.size() >= kNameAtMost ? cut_utf8(stem + ext, kNameAtMost)
                                               : cut_utf8(std::move(stem), kNameAtMost - ext.size()) + ext;
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  return name;
}

// What a cut can leave that names no plain file: the form is passed over.
bool usable_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && !is_reserved_device_name(name);
}

bool exists_at(const fs::path& path) {
  // The link itself is looked at, not its target, so a dangling link counts as taken. So does a
  // path whose state cannot be read.
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found || (ec && ec != std::errc::no_such_file_or_directory);
}

}  // namespace

bool is_reserved_device_name(std::string_view name) {
  // Only the part before the first dot counts, so "con.tar.gz" is reserved too.
  const std::string_view base = name.substr(0, name.find('.'));
  for (std::string_view fixed : {"CON", "PRN", "AUX", "NUL"})
    if (ascii_iequals(base, fixed)) return true;
  // The length test comes first and guards `base[3]`. The digit runs from 1 to 9, so "COM0" is not
  // matched.
  if (base.size() == 4 && base[3] >= '1' && base[3] <= '9')
    return ascii_iequals(base.substr(0, 3), "COM") || ascii_iequals(base.substr(0, 3), "LPT");
  return false;
}

Result<> write_shared_media_index(const fs::path& folder, std::shared_ptr<const MediaIndex> index) {
  const fs::path path = folder / kMediaIndexFile;
  HV_TRYV(keep_broken_media_index(path));
  std::vector<std::pair<size_t, size_t>> parts;
  std::string text = media_file_text(folder, *index, parts);
  HV_TRYV(write_file_atomic(path, text));
  // Reached only after the write succeeded, so the kept text is never one that failed to reach the
  // disk. `text` and `index` are given away here, after their last use.
  keep_media_text(folder, std::move(text), std::move(index), std::move(parts));
  return {};
}

Result<> write_media_index(const fs::path& folder, const MediaIndex& index) {
  // Copied because the kept index is shared and may outlive the caller's reference.
  return write_shared_media_index(folder, std::make_shared<const MediaIndex>(index));
}

fs::path media_file_path(const fs::path& folder, std::string_view offered_name,
                         std::optional<std::string_view> extension, std::string_view hash) {
  const std::string component = clean_component(offered_name);
  auto [stem, ext] = split_name(component);
  if (extension) {
    // The given extension replaces the offered one: "IMG_1.cr3" with "jpg" gives "IMG_1.jpg". It
    // is cleaned as well, so it cannot bring in a separator.
    ext = std::string(".") + clean_component(*extension);
    if (ext == ".") ext.clear();
  }
  // A name that cleaning empties, such as "..", takes its stem from the hash.
  if (stem.empty() || (!extension && component.empty())) stem = std::string(hash.substr(0, 12));
  if (is_reserved_device_name(stem + ext) || stem == "." || stem == "..") stem = "_" + stem;
  // Every form stays within the name limit, so none fails for its length.
  const std::vector<std::string> prefixes = {"", std::string(hash.substr(0, 8)) + "-", std::string(hash) + "-"};
  for (const auto& prefix : prefixes) {
    const std::string name = join_name(prefix + stem, ext);
    // Nothing is created here; the path is free as of this look.
    if (usable_name(name) && !exists_at(folder / name)) return folder / name;
  }
  for (uint64_t n = 2;; ++n) {
    const std::string suffix = " (" + std::to_string(n) + ")";
    // The number is what tells these forms apart, so it is never cut: an
    // extension that leaves it no room is cut instead.
    const std::string kept = cut_utf8(ext, kNameAtMost - suffix.size());
    // The suffix and the kept extension together are at most 200 bytes, so this cannot wrap. With
    // ".jpg" and " (2)" the stem gets 192 bytes.
    const std::string cut = cut_utf8(stem, kNameAtMost - kept.size() - suffix.size());
    const std::string name = join_name(cut + suffix, kept);
    if (usable_name(name) && !exists_at(folder / name)) return folder / name;
  }
}

bool is_rvpk_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 6> head{};
  size_t got = 0;
  // A read may return fewer bytes than asked or be interrupted by a signal, so it is repeated
  // until six bytes are in or the file ends. A shorter file then fails the length test below.
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  return got == head.size() && std::string_view(head.data(), head.size()) == kRvpkHeader;
}

std::string rvpk_key(std::string_view hash) { return "rvpk:" + std::string(hash); }

bool accepts_rvpk(const Json& request) {
  const Json* accept = request.get("accept");
  if (!accept || !accept->is_array()) return false;
  for (const Json& each : accept->as_array())
    if (each.is_string() && each.as_string() == "rvpk") return true;
  return false;
}

Result<> record_preview(MediaService& media, const std::string& key, const Offer& offer) {
  return media.previews.with([&](PreviewIndex& index) -> Result<> {
    index.insert_or_assign(key, offer);
    const Bytes bytes = write_previews_file(index);
    return write_file_atomic(media.media_dir / "previews.json",
                             std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  });
}

// Call this after the new hash is recorded. Dropped earlier, the set could be rebuilt without that
// hash and then kept for as long as the head stays the same.
void drop_allowed_hashes(MediaService& media, const ObjectId& project) {
  media.allowed_cache.with([&](auto& cache) { cache.erase(project); });
}

std::string log_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Taken as unsigned, so UTF-8 bytes do not turn negative and pass for control characters.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      // Room for the backslash, the x, two hex digits and the closing zero: byte 0x1b is written
      // as \x1b.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

void media_log(std::string_view message) { node_log("media: " + std::string(message)); }

}  // namespace holvan
