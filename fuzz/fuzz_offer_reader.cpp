// A teammate's answer to a "media" question over arbitrary bytes, read as
// the fetching side reads it: the frame parsed as JSON, a text "error" taken
// as that teammate's failure, anything else read as an offer, whose hash must
// parse before any blob is asked for. The first byte picks the extension the
// received file is given: 0 none, k the next k - 1 bytes (or as many as there
// are); the answer frame follows.
//
// Whatever the answer says: reading it never crashes, a read offer comes out
// the same after the serving side writes it, and its hash either parses or
// ends the attempt. The file named after the offer (as the originals are,
// with a hash the fetching side chose, never the offer's) is a plain file
// right in the folder: a name of at most 200 bytes of UTF-8, not "." or "..",
// without separators, controls or the characters other systems refuse, not
// ending in a dot or space, no device name, and nothing there yet, however
// many of its forms are taken already. A plain short extension is kept.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blobs/blob_store.hpp"
#include "fuzz_check.hpp"
#include "json.hpp"
#include "media/media_files.hpp"
#include "node/media_records.hpp"
#include "temp_dir.hpp"
#include "transports/process.hpp"

namespace {

using namespace holvan;
namespace fs = std::filesystem;

constexpr size_t kMaxInput = 4096;
// Forms of one name taken in turn: the name, the two with the hash before
// it and the first numbered ones.
constexpr int kTaken = 6;

const std::string kHash = hash_bytes(std::string_view("the blob the fetching side asked for")).hex();

struct Folder {
  testkit::TempDir dir;
  fs::path path = dir.path() / "received";
  Folder() { fs::create_directories(path); }
};

Folder& folder() {
  static Folder f;
  return f;
}

// The offer the fetching side takes from a teammate's answer frame; none
// when that teammate's attempt fails on it.
std::optional<Offer> read_answer(std::string_view frame) {
  auto value = parse_json(frame);
  if (!value) return std::nullopt;
  if (const Json* error = value->get("error"); error && error->is_string()) return std::nullopt;
  auto offer = offer_from_value(*value);
  if (!offer) return std::nullopt;
  return std::move(*offer);
}

bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_refused_byte(unsigned char c) {
  return c < 0x20 || c == 0x7f || std::string_view("<>:\"/\\|?*").find(char(c)) != std::string_view::npos;
}

// Letters and digits only, and short: nothing in it is cleaned or cut.
bool is_plain_extension(std::string_view ext) {
  if (ext.empty() || ext.size() > 16) return false;
  for (char c : ext)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

void check_name(const fs::path& dir, const fs::path& got, std::optional<std::string_view> extension,
                const std::vector<fs::path>& earlier) {
  const std::string name = got.filename().string();
  if (name.empty() || name.size() > 200 || !is_utf8(name) || name.back() == '.' || name.back() == ' ')
    std::fprintf(stderr, "named \"%s\" (%zu bytes)\n", name.c_str(), name.size());
  FUZZ_CHECK(got.parent_path() == dir);
  FUZZ_CHECK(!name.empty() && name.size() <= 200 && is_utf8(name));
  FUZZ_CHECK(name != "." && name != "..");
  for (char c : name) FUZZ_CHECK(!is_refused_byte(static_cast<unsigned char>(c)));
  FUZZ_CHECK(name.back() != '.' && name.back() != ' ');
  FUZZ_CHECK(!is_reserved_device_name(name));
  std::error_code ec;
  FUZZ_CHECK(fs::symlink_status(got, ec).type() == fs::file_type::not_found);
  for (const fs::path& taken : earlier) FUZZ_CHECK(taken != got);
  if (extension && is_plain_extension(*extension)) FUZZ_CHECK(name.ends_with("." + std::string(*extension)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t ext_size = data[0] == 0 ? 0 : std::min<size_t>(data[0] - 1, input.size());
  std::optional<std::string_view> extension;
  if (data[0] != 0) extension = input.substr(0, ext_size);
  const std::string_view frame = input.substr(ext_size);

  const std::optional<Offer> offer = read_answer(frame);
  if (!offer) return 0;
  // What the serving side writes of it reads back as the same offer.
  const std::optional<Offer> again = read_answer(write_json(offer_to_value(*offer)));
  FUZZ_CHECK(again && *again == *offer);
  // No blob is asked for, nor any file named, with a hash that does not parse.
  if (auto parsed = parse_blob_hash(offer->hash)) {
    FUZZ_CHECK(is_lower_hex64(hash_hex(*parsed)));
    auto back = parse_blob_hash(hash_hex(*parsed));
    FUZZ_CHECK(back && *back == *parsed);
  }

  const fs::path& dir = folder().path;
  std::vector<fs::path> taken;
  for (int i = 0; i < kTaken; ++i) {
    const fs::path got = media_file_path(dir, offer->name, extension, kHash);
    check_name(dir, got, extension, taken);
    // Taken as a teammate's file would be; made only where nothing was.
    const int fd = ::open(got.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    ::close(fd);
    taken.push_back(got);
  }
  std::error_code ec;
  for (const fs::path& path : taken) fs::remove(path, ec);
  return 0;
}
