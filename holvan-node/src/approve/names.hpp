// How the review workflow names what it shows: the settings on which two
// item states differ, the JSON pointer of a dotted setting path, and the
// display name of an account within a project. Settings are labelled by
// core's `setting_label` and photos by `key_base`, the rules the merge
// writes clash records with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apps/setting_rows.hpp"
#include "json.hpp"
#include "node/hub.hpp"

namespace holvan {

// Every dotted leaf path whose values differ between `a` and `b` (a missing
// leaf counts as null), ascending by bytes, with a's value and b's.
std::vector<SettingDiff> union_keys(const Json& a, const Json& b);

// A JSON Pointer (RFC 6901) from a dotted setting path: "a.b" is "/a/b".
std::string setting_pointer(std::string_view path);
// The value the pointer finds in `root`, or nullptr; never adds one.
Json* find_pointer(Json& root, std::string_view pointer);

// The name to show for `account`: this device's certificate name for its
// own account, else the first of the project's names.json (by device id;
// an entry without a text name passes on to the next source, not the next
// entry), the genesis certificate, the stored ref updates (by id), and the
// account itself. Never fails.
std::string account_name(const Hub& hub, const Project& project, std::string_view account);

}  // namespace holvan
