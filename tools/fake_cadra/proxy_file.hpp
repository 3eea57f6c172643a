// The file a proxy job makes: a fixed quarter of the original's bytes, so a
// test can tell a proxy from its original and from another original's proxy
// by content alone. Streamed, so a large original costs no more memory than
// a small one.
#pragma once

#include <cstdint>
#include <filesystem>

#include "error.hpp"

namespace fake_cadra {

// The proxy's name beside the original's: "<stem>_proxy.mov".
std::filesystem::path proxy_name(const std::filesystem::path& original);

// Writes the first size/4 bytes (rounded down) of `original` to `output`,
// replacing any file there. With `crash_midway` half of them are written and
// the process then ends with the crash exit code, leaving that partial file.
holvan::Result<> write_proxy(const std::filesystem::path& original, const std::filesystem::path& output,
                             bool crash_midway);

}  // namespace fake_cadra
