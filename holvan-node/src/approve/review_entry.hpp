// One entry of the review report's "pending" list: what a member changed in
// one version since it parted from main, grouped by photo, and which items
// clash with main, down to the single settings on which the sides differ.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "node/hub.hpp"

namespace holvan {

// "changed 1 photo", else "changed {n} photos" (0 too).
std::string photos_summary(uint64_t photos);

// {"fields": texts, "photo"} per photo, ascending by photo.
Json photo_field_changes(const std::map<std::string, std::vector<std::string>>& photos);

// The entry for `account`'s version `x` against main at `m`: {"account",
// "changes", "clashes", "keys", "name", "photos", "summary", "version"}.
// Clash records are never counted as changes. "clashes" lists the clashes a
// merge of x into main would keep, then the member's own unsettled records
// on other keys. Any store or merge failure fails the entry.
Result<Json> review_entry(const Hub& hub, const Project& project, std::string_view account, const ObjectId& x,
                          const ObjectId& m);

}  // namespace holvan
