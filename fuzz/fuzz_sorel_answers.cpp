// The catalog's answers to a full read of the catalog, over arbitrary bytes:
// the first byte picks the form (the tool's MCP lines or the control port's
// answer lines); the rest is everything the catalog writes, then its end.
// The read asks "photo.inspectMany" and, when that is refused or is no list,
// pages through "catalog.query" and asks "photo.inspect" for each id.
//
// Each read ends (the stream does), never crashes, and when it succeeds its
// tables agree with its items: three items per named photo, and every
// unreadable photo is one of them. A second read on what is left of the
// stream refills the tables.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_channel.hpp"
#include "fuzz_check.hpp"
#include "sorel/sorel.hpp"

namespace {

using namespace holvan;

constexpr size_t kMaxInput = 60000;  // within a pipe's buffer: written whole before the read
constexpr size_t kMaxLine = 16384;

void check_tables(const SorelConnector& c, const ItemMap& items) {
  FUZZ_CHECK(items.size() == 3 * c.photo_ids.size());
  for (const auto& [name, id] : c.photo_ids)
    for (const char* part : {"#develop", "#meta", "#selects"}) FUZZ_CHECK(items.contains(name + part));
  for (const auto& name : c.unreadable_photos) FUZZ_CHECK(c.photo_ids.contains(name));
}

// Whether the stream's first line is a control answer whose result is a
// list: the read took that line alone.
bool first_line_is_a_list(std::string_view stream) {
  // The stream's last line counts without its "\n" too, as the line reader takes it.
  const size_t end = std::min(stream.find('\n'), stream.size());
  // A longer line is dropped, and the read goes to the pages.
  if (end >= kMaxLine) return false;
  auto line = parse_json(stream.substr(0, end));
  if (!line || !line->is_object()) return false;
  const Json* ok = line->get("ok");
  const Json* result = line->get("result");
  return ok && *ok == Json(true) && result && result->is_array();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const bool as_tool = data[0] & 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  SorelConnector c(fuzz::channel_over_stream(kSorelApp, as_tool, stream, kMaxLine), std::string());
  std::string_view rest = stream;  // from the line the read starts at
  std::optional<Result<ItemMap>> second;
  bool whole_first = false;
  for (int read = 0; read < 2; ++read) {
    auto items = sorel_export_items(c);
    if (read == 0) whole_first = items && first_line_is_a_list(stream);
    // A read that kept the answer's texts took its one line whole: the line
    // must be well formed. (`rest` starts at the second read's line when the
    // first took one line.)
    if (items && !as_tool && !c.kept_photos.texts.empty() && (read == 0 || whole_first))
      FUZZ_CHECK(first_line_is_a_list(rest));
    if (read == 1) second = items;
    if (!items) break;
    check_tables(c, *items);
    const size_t nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  // A read again takes the photos it knows by their text: it must give what
  // a fresh read of the same answer gives, in items, tables and failure.
  // (On a control port a first read answered with a list took exactly its line.)
  const size_t line_end = stream.find('\n');
  if (!as_tool && whole_first && second && line_end != std::string_view::npos) {
    SorelConnector fresh(fuzz::channel_over_stream(kSorelApp, false, stream.substr(line_end + 1), kMaxLine),
                         std::string());
    auto items = sorel_export_items(fresh);
    FUZZ_CHECK(items.has_value() == second->has_value());
    if (items) {
      FUZZ_CHECK(*items == **second);
      FUZZ_CHECK(fresh.photo_ids == c.photo_ids && fresh.preview_file_ids == c.preview_file_ids &&
                 fresh.prevex_ids == c.prevex_ids && fresh.unreadable_photos == c.unreadable_photos);
    } else {
      FUZZ_CHECK(items.error().joined() == second->error().joined());
    }
  }
  return 0;
}
