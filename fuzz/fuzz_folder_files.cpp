// The readers of the daemon's folder files and media records over arbitrary
// bytes: whatever reads is written back in the file's own form, and those
// bytes read to the same value and write the same bytes again. The first
// byte picks the reader.
#include <cstdint>
#include <cstdlib>

#include "node/folder_files.hpp"
#include "node/media_records.hpp"

namespace {

using namespace holvan;

void check(bool ok) {
  if (!ok) std::abort();
}

template <typename T>
void round_trip(BytesView input, Result<T> (*parse)(BytesView), Bytes (*write)(const T&)) {
  auto value = parse(input);
  if (!value) return;
  Bytes bytes = write(*value);
  auto again = parse(bytes);
  check(again.has_value() && *again == *value && write(*again) == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  BytesView input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0: round_trip<AppItems>(input, parse_items_file, write_items_file); break;
    case 1: round_trip<PeerNames>(input, parse_names_file, write_names_file); break;
    case 2: round_trip<std::set<std::string>>(input, parse_peers_file, write_peers_file); break;
    case 3: round_trip<std::vector<std::string>>(input, parse_string_list, write_string_list); break;
    case 4: round_trip<PreviewIndex>(input, parse_previews_file, write_previews_file); break;
    case 5: round_trip<MediaIndex>(input, parse_media_file, write_media_file); break;
    case 6: round_trip<CadraState>(input, parse_cadra_state, write_cadra_state); break;
    case 7: round_trip<Link>(input, parse_link_file, write_link_file); break;
    case 8:
      if (auto text = trim_utf8_text(input)) check(text->size() <= input.size());
      break;
  }
  return 0;
}
