/*
 * Converts bindings to and from JSON and keeps them in a file in the project folder.
 */
#include "node/binding.hpp"

#include "atomic_file.hpp"

namespace holvan {

// Relies on the tag list keeping the order of the variant's alternatives: index 1 is SorelControl
// and gives "sorel-control".
std::string_view binding_kind(const Binding& b) { return JsonTagged<Binding::Variant>::variants[b.value.index()]; }

void serialize_binding(const Binding& b, Bytes& out) { append_json(out, b); }

Json serialize_binding(const Binding& b) { return to_json_value(b); }

Result<Binding> deserialize_binding(const Json& value) { return from_json_value<Binding>(value); }

Result<Binding> parse_binding_file(BytesView bytes) { return from_json<Binding>(bytes); }

Binding read_binding_file(const std::filesystem::path& folder) {
  // Both errors are dropped, so callers can't tell a damaged file from a real toy binding.
  if (auto bytes = read_file(folder / kBindingFile))
    if (auto parsed = parse_binding_file(*bytes)) return std::move(*parsed);
  return Binding{};
}

Result<> write_binding_file(const std::filesystem::path& folder, const Binding& b) {
  Bytes bytes;
  bytes.reserve(128);
  serialize_binding(b, bytes);
  return write_file_atomic(folder / kBindingFile, bytes);
}

}  // namespace holvan
