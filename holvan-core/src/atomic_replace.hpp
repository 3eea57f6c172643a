// The atomic write's form for a large file that a database commit makes
// good after a power cut: readers still see old or new, whole, by name.
#pragma once

#include <filesystem>
#include <string_view>

#include "error.hpp"

namespace holvan {

// As write_file_atomic with `sync` false, but the new file is exchanged with
// the old one (then removed) instead of renamed over it, where the file
// system can: ext4 starts writing a file renamed over another to disk at
// once, which a file replaced again a moment later never needs. After a
// power cut the name may hold the old file, the new one, or the new one
// without its bytes (empty).
Result<> replace_file_unflushed(const std::filesystem::path& target, std::string_view contents);

}  // namespace holvan
