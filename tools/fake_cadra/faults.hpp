// The faults the stand-in editor can be told to show, read from one JSON
// object (FAKE_CADRA_FAULTS or the test port's "faults" request). Unknown
// names are refused, so a misspelt fault cannot pass silently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine_faults.hpp"
#include "error.hpp"
#include "json.hpp"

namespace fake_cadra {

struct Faults {
  // Refusals, slow answers, exit and close after a count, noise.
  holvan::standin::EngineFaults engine;
  // An older build that knows no "holvan.idBlock".
  bool no_id_block = false;
  // The Nth engine request after the fault was set is refused.
  std::optional<uint64_t> fail_request;
  // "text", "negative", "float" or "missing": how the first media entry's "item" reads.
  std::string bad_media_item;
  // "off": answers carry no "structuredContent"; "differ": its text says something else.
  std::string structured;
  // The Nth "media.relink" after the fault was set is refused.
  std::optional<uint64_t> refuse_relink;
  // "none": the proxy job makes nothing; "folder": its output is a folder;
  // "outside": its file is written beside the destination, not in it.
  std::string proxy_output;
  // The proxy job dies halfway through its file: the process exits unanswered.
  bool proxy_crash = false;
  // Media paths are answered with "\" where the window keeps "/".
  bool backslashes = false;
  // Every "holvan.items" answer is a list of zeros of about this many bytes
  // in one line; or a line of zeros that never ends.
  uint64_t zeros_answer = 0;
  bool endless_answer = false;
};

// Reads the JSON object form; the first unknown name or misshapen value fails.
holvan::Result<Faults> parse_faults(const holvan::Json& value);

}  // namespace fake_cadra
