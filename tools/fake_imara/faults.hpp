// The faults the stand-in image editor can be told to show, read from one JSON
// object (--faults, FAKE_IMARA_FAULTS, or the test port's "set_faults").
// Unknown names are refused, so a misspelt fault cannot pass silently. The
// one-off faults count down as they act, and the JSON form given back shows
// what is left of them.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "error.hpp"
#include "json.hpp"

namespace fake_imara {

// How a malformed answer line looks; see README.md.
inline const std::set<std::string> kMalformedKinds{"not_json",   "not_utf8", "wrong_id",    "float_id",
                                                   "earlier_id", "ok_text",  "error_object"};

inline constexpr uint64_t kDefaultPageObjects = 64;
inline constexpr uint64_t kDefaultPageBytes = 512 * 1024;

struct Faults {
  // "auth" refuses every token.
  bool refuse_token = false;
  // Command -> refusal text; "*" refuses every engine command.
  std::map<std::string, std::string> refuse;
  // The next this many "holvan.import" requests are refused as stale.
  uint64_t stale_imports = 0;

  // Answers wait this long first: for the commands named (the method for a
  // request that is no engine command), at the request numbered `slow_at`,
  // or, with neither given, for every request.
  uint64_t slow_ms = 0;
  std::set<std::string> slow_commands;  // "*": every one
  std::optional<uint64_t> slow_at;

  // Requests counted since the faults were set; the next one after this many
  // is read and then: the process exits with code 3 / the channel is closed
  // unanswered / it is never answered (these two act once).
  std::optional<uint64_t> exit_after;
  std::optional<uint64_t> close_after;
  std::optional<uint64_t> hang_after;

  // One malformed line for each of the next answers, in order.
  std::deque<std::string> malformed;
  // Commands (or methods) whose every answer carries "ok" as a text.
  std::set<std::string> ok_text;
  // The next answer line is padded past this many bytes.
  std::optional<uint64_t> long_line;
  // Every "holvan.export" answer is a list of zeros of about this many bytes
  // in one line; or a line of zeros that never ends.
  uint64_t zeros_answer = 0;
  bool endless_answer = false;

  // The next this many "holvan.objects" answers name every asked hash missing.
  uint64_t missing_times = 0;
  // The next this many "holvan.objects" answers carry, for their first
  // object, the bytes of another hash.
  uint64_t bad_object = 0;

  // A page of "holvan.objects": at most this many objects, and no more packed
  // bytes than this unless one object alone is larger.
  uint64_t page_objects = kDefaultPageObjects;
  uint64_t page_bytes = kDefaultPageBytes;

  // The shape of each new document: extra raster layers with their tiles,
  // groups nested this deep, a blob of this many bytes.
  std::optional<uint64_t> layers;
  std::optional<uint64_t> tiles_per_layer;
  std::optional<uint64_t> depth;
  std::optional<uint64_t> huge_object;

  bool matches(const std::set<std::string>& names, const std::string& name) const {
    return names.contains("*") || names.contains(name);
  }
  // The members that shape a new document, as JSON (for telling whether they changed).
  holvan::Json shape() const;
};

// Reads the JSON object form; the first unknown name or misshapen value fails.
holvan::Result<Faults> parse_faults(const holvan::Json& value);

// The faults now on, in the form parse_faults reads.
holvan::Json faults_json(const Faults& faults);

// `base` with the members of `change` put in; a null member removes the name.
// "crash_after" and "exit_after" name one fault.
holvan::Json merge_faults(const holvan::Json& base, const holvan::Json& change);

}  // namespace fake_imara
