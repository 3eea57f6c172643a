// A teammate's "media" question over arbitrary bytes: the frame read as the
// sync server reads a request, and its short members answered over two
// projects that share one head: one bound to the toy editor, one to a Cadra
// window that is not running (its control port refuses at once). So no app
// is asked anything, nothing is made, and every answer follows from what
// the fixture holds: the table below gives it for each original and role.
//
// So that inputs can name the fixture's hashes, "$0" to "$9" in the input
// stand for 64-digit hashes before the frame is read: $0-$3 the originals
// the head names (photos a, b and d, and clip c), $4 the lowercase form of
// an original recorded in capitals, $5 that original as recorded, $6 the
// second "original" asset of d, $7 the original of an item that is neither
// a photo nor a clip, $8 a preview the store holds, $9 nothing held.
//
// Whatever the frame says: the answer is the one the table gives (an offer
// of a blob the store holds whole, named by 64 lowercase hex digits, or one
// of the known failures), the sync server's answer frame says the same, and
// no file is written, changed or left anywhere in the home but in the blob
// store and previews.json.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apps/app_ops.hpp"
#include "apps/create_project.hpp"
#include "fuzz_home.hpp"
#include "media/media_files.hpp"
#include "media/media_request.hpp"
#include "node/media_service.hpp"
#include "node/node_ops.hpp"
#include "runtime/runtime.hpp"
#include "sync/frames.hpp"

namespace {

using namespace holvan;
namespace fs = std::filesystem;

constexpr size_t kMaxInput = 4096;

const std::string kNotPhoto = "that is not a photo of this project";
const std::string kNotFootage = "that is not footage of this project";
const std::string kPhotoRoles = "role must be preview or original";
const std::string kFootageRoles = "role must be info, preview or original";
const std::string kNoOriginal = "the original is not on this computer";
const std::string kNoPreview = "no preview of this photo on this computer";
const std::string kNoName = "this computer does not know that footage's name";
const std::string kNoProxy = "no proxy of this footage on this computer";

// An offer, or the failure's text.
using Answer = std::variant<Offer, std::string>;

// What this computer answers for one original, by side and role.
struct Expected {
  std::string hash;
  Answer photo_original, photo_jpeg, photo_rvpk;
  Answer footage_info, footage_original, footage_preview;
};

std::string hash_of(std::string_view bytes) { return hash_bytes(bytes).hex(); }

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
  return text;
}

// A port on which nothing listens, kept so for the process: bound, never listening.
struct RefusingPort {
  int fd = -1;
  uint16_t port = 0;
  RefusingPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0);
    socklen_t len = sizeof addr;
    FUZZ_CHECK(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
    port = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd); }
};

// Every file and folder under `root` but the blob store's and previews.json,
// with its size and time.
using Listing = std::map<std::string, std::pair<uintmax_t, fs::file_time_type>>;
Listing list_files(const fs::path& root, const fs::path& store, const fs::path& previews) {
  Listing out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& path = it->path();
    if (path == store) {
      it.disable_recursion_pending();
      continue;
    }
    if (path == previews) continue;
    std::error_code size_ec, time_ec;
    const uintmax_t size = it->is_regular_file() ? it->file_size(size_ec) : 0;
    out[path.string()] = {size, it->last_write_time(time_ec)};
  }
  FUZZ_CHECK(!ec);
  return out;
}

// Members go in reverse order: the home before the runtime's threads.
struct Fixture {
  Runtime rt{1, 1};
  RefusingPort closed;
  fuzzing::FuzzHome home;
  std::shared_ptr<MediaService> media;
  std::shared_ptr<Project> photos;
  std::shared_ptr<Project> film;
  std::array<std::string, 10> names;
  std::vector<Expected> table;
  Listing before;

  std::string hold(std::string_view bytes) {
    auto added = media->store->add_bytes(bytes);
    FUZZ_CHECK(added.has_value());
    return hash_hex(added->hash);
  }

  static std::map<std::string, Member> teammates() { return {{"bob", Member{Role::editor, {}}}}; }

  Fixture() {
    auto started = start_media(home.dir.path());
    FUZZ_CHECK(started.has_value());
    media = *started;
    FUZZ_CHECK(home.hub->media.set(media));

    const std::string a_bytes = "the original of photo a";
    const std::string a = hold(a_bytes);
    const std::string b = hash_of("the original of photo b");
    const std::string c = hash_of("the original of clip c");
    const std::string d = hash_of("the original of photo d");
    const std::string capitals = hash_of("an original recorded in capitals");
    const std::string second = hash_of("the second original asset of d");
    const std::string meta = hash_of("the original of an item that is no photo");
    const std::string gone = hash_of("a blob the store does not hold");

    const std::string a_jpeg_bytes = "\xff\xd8\xff a JPEG preview of a";
    const std::string b_jpeg_bytes = "\xff\xd8\xff a JPEG preview of b";
    const std::string b_rvpk_bytes = "RVPK1\na Prevex package of b";
    const std::string c_rvpk_bytes = "RVPK1\na Prevex package of c";
    const std::string c_proxy_bytes = "a proxy of clip c";
    const std::string a_jpeg = hold(a_jpeg_bytes);
    const std::string b_jpeg = hold(b_jpeg_bytes);
    const std::string b_rvpk = hold(b_rvpk_bytes);
    const std::string c_rvpk = hold(c_rvpk_bytes);
    const std::string c_proxy = hold(c_proxy_bytes);
    names = {a, b, d, c, capitals, upper(capitals), second, meta, b_jpeg, gone};

    const AssetRef a_ref{a, a_bytes.size(), "original"};
    const AssetRef c_ref{c, 3'000'000, "original"};
    std::vector<std::pair<std::string, Item>> items = {
        {"a#develop", Item{"lab.photo", "develop", 1, Json::object(), {AssetRef{a, a_bytes.size(), "proxy"}, a_ref}}},
        {"b#develop", Item{"lab.photo", "develop", 1, Json::object(), {AssetRef{b, 2'000, "original"}}}},
        {"cadra/s1/clip/c7#edit", Item{"cadra.clip", "edit", 1, Json::object(), {c_ref}}},
        {"d#develop", Item{"lab.photo", "develop", 1, Json::object(),
                           {AssetRef{d, 4'000, "original"}, AssetRef{second, 5, "original"}}}},
        {"e#develop", Item{"lab.photo", "develop", 1, Json::object(), {AssetRef{upper(capitals), 6, "original"}}}},
        {"f#meta", Item{"lab.photo", "meta", 1, Json::object(), {AssetRef{meta, 7, "original"}}}},
    };
    auto made = create_project_folder(home.hub, "Photos", Binding{}, teammates(), "live");
    FUZZ_CHECK(made.has_value());
    photos = *made;
    // Bound after it is made: making a Cadra-bound project asks its window.
    made = create_project_folder(home.hub, "Film", Binding{}, teammates(), "live");
    FUZZ_CHECK(made.has_value());
    film = *made;
    FUZZ_CHECK(set_binding(*film, Binding{Binding::CadraControl{closed.port}}).has_value());
    for (const auto& project : {photos, film}) record(*project, items);

    // Under the plain hash a JPEG, under the Prevex key a package; c's entry lost its blob.
    FUZZ_CHECK(record_preview(*media, b, Offer{b_jpeg, b_jpeg_bytes.size(), "b.jpg"}).has_value());
    FUZZ_CHECK(record_preview(*media, rvpk_key(b), Offer{b_rvpk, b_rvpk_bytes.size(), "b.rvpk"}).has_value());
    FUZZ_CHECK(record_preview(*media, c, Offer{gone, 10, "c7.jpg"}).has_value());
    // Received for the photos: a's original (its preview kept), c's Prevex package.
    const fs::path received = home.dir.path() / "received";
    FUZZ_CHECK(write_media_index(photos->folder,
                            MediaIndex{{"a", Local{"original", (received / "a.cr3").string(), "a.cr3", a_ref, a_jpeg}},
                                       {"cadra/s1/clip/c7", Local{"prevex", (received / "c7.rvpk").string(), "c7.rvpk",
                                                                  c_ref, c_rvpk}}})
              .has_value());
    // What the film's folder knows of its footage: a's name, c's name and
    // proxy, d without a name and with a proxy the store lost.
    FUZZ_CHECK(update_cadra_state(*film, [&](CadraState& state) -> Result<> {
            state.media[a] = CadraMedia{"take a.mov", a_bytes.size(), std::nullopt, std::nullopt, std::nullopt};
            state.media[c] = CadraMedia{"c7.mov", 3'000'000, std::nullopt, c_proxy, std::nullopt};
            state.media[d] = CadraMedia{"", 4'000, std::nullopt, gone, std::nullopt};
            return {};
          }).has_value());

    const Offer a_original{a, a_bytes.size(), "a.cr3"};
    const Offer a_preview{a_jpeg, a_jpeg_bytes.size(), "a.cr3"};
    const Offer a_footage{a, a_bytes.size(), "take a.mov"};
    const Offer b_jpeg_offer{b_jpeg, b_jpeg_bytes.size(), "b.jpg"};
    const Offer b_rvpk_offer{b_rvpk, b_rvpk_bytes.size(), "b.rvpk"};
    table = {
        // hash, photo: original, JPEG asker, Prevex asker; footage: info, original, preview
        {a, a_original, a_preview, a_preview, a_footage, a_footage, kNoProxy},
        {b, kNoOriginal, b_jpeg_offer, b_rvpk_offer, kNoName, kNoOriginal, b_jpeg_offer},
        {c, kNoOriginal, kNoPreview, Offer{c_rvpk, c_rvpk_bytes.size(), "c7.rvpk"}, Offer{c, 3'000'000, "c7.mov"},
         kNoOriginal, Offer{c_proxy, c_proxy_bytes.size(), "c7.mov"}},
        {d, kNoOriginal, kNoPreview, kNoPreview, kNoName, kNoOriginal, kNoProxy},
    };
    before = files();
  }

  void record(Project& project, const std::vector<std::pair<std::string, Item>>& items) {
    std::vector<TreeEdit> edits;
    for (const auto& entry : items) {
      auto id = store_item(*project.store, entry.second);
      FUZZ_CHECK(id.has_value());
      edits.emplace_back(entry.first, *id);
    }
    auto root = update_tree(*project.store, TreeRoot{}, edits);
    FUZZ_CHECK(root.has_value());
    auto version = commit_version(*project.store, project.info, {}, *root, "media",
                                  *home.hub->identity.certificate(), home.hub->identity.key);
    FUZZ_CHECK(version.has_value());
    FUZZ_CHECK(write_head(project, *version).has_value());
  }

  Listing files() const {
    return list_files(home.dir.path(), media->media_dir / "store", media->media_dir / "previews.json");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Replaces "$0" to "$9" with the fixture's hashes.
std::string expand(std::string_view input, const std::array<std::string, 10>& names) {
  std::string out;
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '$' && i + 1 < input.size() && input[i + 1] >= '0' && input[i + 1] <= '9') {
      out += names[input[i + 1] - '0'];
      ++i;
    } else {
      out += input[i];
    }
  }
  return out;
}

const std::string* text_member(const Json& request, std::string_view key) {
  const Json* value = request.get(key);
  return value && value->is_string() ? &value->as_string() : nullptr;
}

bool asks_for_rvpk(const Json& request) {
  const Json* accept = request.get("accept");
  if (!accept || !accept->is_array()) return false;
  for (const Json& each : accept->as_array())
    if (each.is_string() && each.as_string() == "rvpk") return true;
  return false;
}

// The answer the table gives for the request on one side.
Answer expected_answer(const Fixture& f, const Json& request, bool footage) {
  const std::string* hash = text_member(request, "hash");
  if (!hash) return std::string("hash");
  const Expected* found = nullptr;
  for (const Expected& e : f.table)
    if (e.hash == *hash) found = &e;
  if (!found) return footage ? kNotFootage : kNotPhoto;
  const std::string* role = text_member(request, "role");
  const std::string asked = role ? *role : std::string();
  if (footage) {
    if (asked == "info") return found->footage_info;
    if (asked == "original") return found->footage_original;
    if (asked == "preview") return found->footage_preview;
    return kFootageRoles;
  }
  if (asked == "original") return found->photo_original;
  if (asked == "preview") return asks_for_rvpk(request) ? found->photo_rvpk : found->photo_jpeg;
  return kPhotoRoles;
}

bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void check_answer(const Fixture& f, const Json& request, bool footage, const Result<Offer>& got) {
  const Answer expected = expected_answer(f, request, footage);
  if (got) {
    FUZZ_CHECK(is_lower_hex64(got->hash));
    const std::string* role = text_member(request, "role");
    // An offer to fetch is of a blob held whole here; a footage name needs none.
    if (!(footage && role && *role == "info")) FUZZ_CHECK(blob_is_complete_now(*f.media->store, got->hash));
    const Offer* want = std::get_if<Offer>(&expected);
    if (!want || !(*want == *got))
      std::fprintf(stderr, "%s side offered %s (%llu bytes, \"%s\")\n", footage ? "footage" : "photo",
                   got->hash.c_str(), static_cast<unsigned long long>(got->size), got->name.c_str());
    FUZZ_CHECK(want && *want == *got);
    return;
  }
  const std::string text = got.error().joined();
  const std::string* want = std::get_if<std::string>(&expected);
  if (!want || *want != text)
    std::fprintf(stderr, "%s side failed with \"%s\", not \"%s\"\n", footage ? "footage" : "photo", text.c_str(),
                 want ? want->c_str() : "an offer");
  FUZZ_CHECK(want && *want == text);
}

// The frame the sync server writes back says the same as the answer.
void check_frame(const Result<Offer>& got, const Json& frame) {
  if (got) {
    auto read = offer_from_value(frame);
    FUZZ_CHECK(read.has_value() && *read == *got && frame.get("error") == nullptr);
    return;
  }
  FUZZ_CHECK(frame.is_object() && frame.as_object().size() == 1);
  const std::string* text = text_member(frame, "error");
  FUZZ_CHECK(text && *text == got.error().joined());
}

// The request as the server holds it: the whole frame's members, but for
// the long ones and the id lists, which it leaves out.
void check_reader(const std::string& text, const FrameObject& request) {
  auto whole = parse_json(text);
  FUZZ_CHECK(whole.has_value());
  if (!whole->is_object()) {
    FUZZ_CHECK(request.small.is_null());
    return;
  }
  FUZZ_CHECK(request.small.is_object());
  for (const auto& member : request.small.as_object()) {
    const Json* value = whole->get(member.first);
    FUZZ_CHECK(value && *value == member.second);
  }
  // A text of at most 42 bytes takes at most 254 written with every character escaped.
  for (const char* key : {"op", "role"}) {
    const std::string* value = text_member(*whole, key);
    if (value && value->size() <= 42) FUZZ_CHECK(request.get(key) && *request.get(key) == *whole->get(key));
  }
}

void check_files(const Fixture& f) {
  const Listing now = f.files();
  if (now == f.before) return;
  for (const auto& entry : now)
    if (!f.before.contains(entry.first) || f.before.at(entry.first) != entry.second)
      std::fprintf(stderr, "written: %s\n", entry.first.c_str());
  for (const auto& entry : f.before)
    if (!now.contains(entry.first)) std::fprintf(stderr, "removed: %s\n", entry.first.c_str());
  FUZZ_CHECK(now == f.before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  Fixture& f = fixture();
  const std::string text = expand(std::string_view(reinterpret_cast<const char*>(data), size), f.names);
  auto request = read_sync_request(text);
  if (!request) {
    // Refused only when it is no JSON, or too long for a request without an id list.
    FUZZ_CHECK(text.size() > kSmallRequestPayload || !parse_json(text).has_value());
    return 0;
  }
  check_reader(text, *request);
  if (!request->small.is_object()) return 0;
  for (const bool footage : {false, true}) {
    const std::shared_ptr<Project>& project = footage ? f.film : f.photos;
    const Result<Offer> got = f.rt.block_on(serve_media_request(f.home.hub, project, request->small));
    check_answer(f, request->small, footage, got);
    const Json frame = f.rt.block_on(answer_media_request(f.home.hub, project, request->small));
    check_frame(got, frame);
  }
  check_files(f);
  return 0;
}
