// The small pieces every media operation shares: the service or "media not
// started", `media.json` written back, naming a received file in a folder,
// telling a Prevex package from a JPEG, the previews index and its file,
// the "accept" of a request, and log text from teammates and apps.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"
#include "node/media_service.hpp"
#include "node/hub.hpp"
#include "node/media_records.hpp"

namespace holvan {

inline constexpr std::string_view kMediaNotStarted = "media not started";

// The node's media service; "media not started" until node start set it.
Result<std::shared_ptr<MediaService>> media_service(const Hub& hub);
// The same without a failure: null before node start.
std::shared_ptr<MediaService> media_service_or_null(const Hub& hub);

// Writes the project folder's media.json (indented, keys in order) through
// the atomic write. A file there that does not read as a media index is
// kept as media.json.broken first (logged), so a damaged file is never lost
// to the first write after it.
Result<> write_media_index(const std::filesystem::path& folder, const MediaIndex& index);
// The same, keeping `index` as the text's for the next read (no copy).
Result<> write_shared_media_index(const std::filesystem::path& folder, std::shared_ptr<const MediaIndex> index);

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 in any case, also with an extension
// after them: names a received file never takes.
bool is_reserved_device_name(std::string_view name);

// Where a received file goes in `folder`. Only the offered name's last
// component counts ('/' and '\' both separate), cleaned so that it names a
// plain file on every system: control characters and <>:"/\|?* become "_",
// trailing dots and spaces go, a reserved device name (CON, PRN, AUX, NUL,
// COM1-9, LPT1-9, any case, with or without an extension) and "." or ".."
// get a "_" in front, and the name is cut to 200 bytes keeping the
// extension. With `extension`, the name is the stem, a dot and it; an empty
// stem is the hash's first 12 characters. The path returned never exists:
// the name, then the hash's first 8 characters and "-" before it, then the
// whole hash and "-", then " (2)", " (3)" ... after the stem.
std::filesystem::path media_file_path(const std::filesystem::path& folder, std::string_view offered_name,
                                      std::optional<std::string_view> extension, std::string_view hash);

// The first six bytes of a Prevex package.
inline constexpr std::string_view kRvpkHeader = "RVPK1\n";
// Whether the file begins with the Prevex header; false when it cannot be read.
bool is_rvpk_file(const std::filesystem::path& path);

// "rvpk:" and the hash: the previews index key of a Prevex package.
std::string rvpk_key(std::string_view hash);
// Whether the request's "accept" is an array holding the text "rvpk".
bool accepts_rvpk(const Json& request);

// Puts the offer in the previews index under `key` and writes the whole
// index to previews.json (compact, keys in order), holding the index's lock
// across the write so file and index never disagree. On a failed write the
// entry stays in memory and goes out with the next recording.
Result<> record_preview(MediaService& media, const std::string& key, const Offer& offer);

// Forgets the project's set of fetchable hashes, so the media server builds
// it anew at the next request.
void drop_allowed_hashes(MediaService& media, const ObjectId& project);

// Text from a teammate or an app made safe for one log line: control
// characters are written as \n, \r, \t or \xNN.
std::string log_safe(std::string_view text);

// "[holvand] media: " and the message, on the standard error.
void media_log(std::string_view message);

}  // namespace holvan
