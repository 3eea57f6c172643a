// A project's `Binding`: which editing app the project is bound to and how the
// daemon reaches it, tagged by "kind". Its compact bytes are `binding.json`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "record.hpp"

namespace holvan {

struct Binding {
  struct Toy {
    bool operator==(const Toy&) const = default;
  };
  struct SorelControl {
    uint16_t port = 0;
    bool operator==(const SorelControl&) const = default;
  };
  struct SorelHeadless {
    std::string cli;
    bool operator==(const SorelHeadless&) const = default;
  };
  struct ImaraControl {
    uint16_t port = 0;
    std::string token_file;
    std::optional<std::string> media_dir;
    bool operator==(const ImaraControl&) const = default;
  };
  struct ImaraHeadless {
    std::string cli;
    std::optional<std::string> media_dir;
    bool operator==(const ImaraHeadless&) const = default;
  };
  struct CadraControl {
    uint16_t port = 0;
    bool operator==(const CadraControl&) const = default;
  };
  struct CadraHeadless {
    std::string cli;
    std::optional<std::string> project;
    bool operator==(const CadraHeadless&) const = default;
  };
  using Variant = std::variant<Toy, SorelControl, SorelHeadless, ImaraControl, ImaraHeadless, CadraControl, CadraHeadless>;

  Variant value;
  bool operator==(const Binding&) const = default;
};

// "toy", "sorel-control", ...: the kind that decides the binding family.
std::string_view binding_kind(const Binding& b);

// Byte form (compact, the bytes of binding.json), and value form (an object, so
// its keys come out in ascending order when written).
void serialize_binding(const Binding& b, Bytes& out);
Json serialize_binding(const Binding& b);
// From a value parsed before (a binding in an API request): failures without position.
Result<Binding> deserialize_binding(const Json& value);
// The bytes of binding.json; only whitespace may follow the value.
Result<Binding> parse_binding_file(BytesView bytes);

inline constexpr std::string_view kBindingFile = "binding.json";
// The binding of a project folder: the toy binding when binding.json is
// missing, cannot be read or is refused.
Binding read_binding_file(const std::filesystem::path& folder);
// Writes binding.json through the atomic write, so a crash mid-write cannot
// leave a cut file that would silently rebind the project to the toy editor.
Result<> write_binding_file(const std::filesystem::path& folder, const Binding& b);

template <>
struct JsonRecord<Binding::Toy> {
  static constexpr std::string_view name = "Binding::Toy";
  static constexpr auto fields = std::tuple{};
};
template <>
struct JsonRecord<Binding::SorelControl> {
  static constexpr std::string_view name = "Binding::SorelControl";
  static constexpr auto fields = std::tuple{json_field("port", &Binding::SorelControl::port)};
};
template <>
struct JsonRecord<Binding::SorelHeadless> {
  static constexpr std::string_view name = "Binding::SorelHeadless";
  static constexpr auto fields = std::tuple{json_field("cli", &Binding::SorelHeadless::cli)};
};
template <>
struct JsonRecord<Binding::ImaraControl> {
  static constexpr std::string_view name = "Binding::ImaraControl";
  static constexpr auto fields = std::tuple{json_field("port", &Binding::ImaraControl::port),
                                            json_field("token_file", &Binding::ImaraControl::token_file),
                                            json_field("media_dir", &Binding::ImaraControl::media_dir)};
};
template <>
struct JsonRecord<Binding::ImaraHeadless> {
  static constexpr std::string_view name = "Binding::ImaraHeadless";
  static constexpr auto fields = std::tuple{json_field("cli", &Binding::ImaraHeadless::cli),
                                            json_field("media_dir", &Binding::ImaraHeadless::media_dir)};
};
template <>
struct JsonRecord<Binding::CadraControl> {
  static constexpr std::string_view name = "Binding::CadraControl";
  static constexpr auto fields = std::tuple{json_field("port", &Binding::CadraControl::port)};
};
template <>
struct JsonRecord<Binding::CadraHeadless> {
  static constexpr std::string_view name = "Binding::CadraHeadless";
  static constexpr auto fields = std::tuple{json_field("cli", &Binding::CadraHeadless::cli),
                                            json_field("project", &Binding::CadraHeadless::project)};
};
template <>
struct JsonTagged<Binding::Variant> {
  static constexpr std::string_view name = "Binding";
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view variants[] = {"toy",           "sorel-control", "sorel-headless", "imara-control",
                                                  "imara-headless", "cadra-control", "cadra-headless"};
};
template <>
struct JsonCodec<Binding> {
  static void write(JsonWriter& w, const Binding& b) { JsonCodec<Binding::Variant>::write(w, b.value); }
  static bool read(JsonReader& r, Binding& out) { return JsonCodec<Binding::Variant>::read(r, out.value); }
};

}  // namespace holvan
