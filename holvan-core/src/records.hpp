// The records that make a project: its signed genesis, items and their
// assets, versions, ref updates and members-log entries. Each is written to
// exactly the bytes that are signed or hashed into its id, and read back by
// the JSON core's rules; the few quirks of their readers (the two readers of
// a role, the two-pass members operation) live here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "record.hpp"
#include "signed_record.hpp"

namespace holvan {

// ---------------------------------------------------------------------------
// Roles

enum class Role : uint8_t { viewer, commenter, editor, admin };

inline constexpr std::string_view kRoleNames[] = {"viewer", "commenter", "editor", "admin"};

std::string_view role_name(Role role);

// A role by its exact name; any other text is an unknown variant.
Result<Role> role_from_name(std::string_view name);

// Reads a role written directly in the text: its name, or an object whose one
// member is the name with the value null.
bool deserialize_role(JsonReader& r, Role& out);

// A role from a held value: its name, or the name of a one-member object
// whose value is absent (nullptr), null or an empty object.
bool role_from_content(JsonReader& r, std::string_view name, const Json* value, Role& out);

// The role of a held members operation: a text, or an object of exactly one member.
bool deserialize_buffered_role(JsonReader& r, Role& out);

// Writes `,"name":"role"` (no comma for the object's first field) into an open object.
void serialize_role_field(JsonWriter& w, std::string_view name, Role role);

}  // namespace holvan

// A role reads directly from text, except inside a held members operation,
// where the buffered reader takes it.
template <>
struct holvan::JsonCodec<holvan::Role> {
  static void write(JsonWriter& w, Role role) { w.string(role_name(role)); }
  static bool read(JsonReader& r, Role& out) {
    return r.source() == JsonSource::held ? deserialize_buffered_role(r, out) : deserialize_role(r, out);
  }
};

namespace holvan {

// ---------------------------------------------------------------------------
// Genesis

struct Member {
  Role role = Role::viewer;
  std::vector<std::string> lanes;
  bool operator==(const Member&) const = default;
};

struct Genesis {
  std::string kind;
  std::string name;
  uint64_t created_ms = 0;
  std::vector<std::string> providers;
  std::string owner;
  std::map<std::string, Member> members;
  std::optional<std::string> mode;  // left out when absent
  bool operator==(const Genesis&) const = default;
};

struct SignedGenesis {
  Signed<Genesis> genesis;
  SignedClaim cert;
  bool operator==(const SignedGenesis&) const = default;
};

// ---------------------------------------------------------------------------
// Items

struct AssetRef {
  std::string hash;
  uint64_t size = 0;
  std::string role;
  bool operator==(const AssetRef&) const = default;
};

struct Item {
  std::string kind;
  std::string lane;
  uint32_t schema = 0;
  Json state;
  std::vector<AssetRef> assets;
  bool operator==(const Item&) const = default;
};

// The name an item key belongs to: the text before its last "#", or the
// whole key when it has none. A virtual copy's key "N#copy:B#develop" so
// names the copy "N#copy:B", not the photo N it copies.
inline std::string_view key_base(std::string_view key) {
  size_t hash = key.rfind('#');
  return hash == std::string_view::npos ? key : key.substr(0, hash);
}

// ---------------------------------------------------------------------------
// Versions

struct VersionBody {
  std::string project;
  std::vector<std::string> parents;
  std::optional<std::string> tree;  // written as null when absent
  std::vector<std::string> lanes;
  uint64_t time_ms = 0;
  std::string message;
  bool operator==(const VersionBody&) const = default;
};

struct Version {
  Signed<VersionBody> v;
  SignedClaim cert;
  bool operator==(const Version&) const = default;
};

// ---------------------------------------------------------------------------
// Refs

struct RefUpdate {
  std::string kind;
  std::string project;
  std::string name;
  std::string version;
  std::optional<std::string> previous;  // written as null when absent
  uint64_t seq = 0;
  std::vector<std::string> members;
  uint64_t time_ms = 0;
  bool operator==(const RefUpdate&) const = default;
};

struct SignedRef {
  Signed<RefUpdate> update;
  SignedClaim cert;
  bool operator==(const SignedRef&) const = default;
};

// ---------------------------------------------------------------------------
// Members log

struct MemberOpSet {
  std::string account;
  Role role = Role::viewer;
  std::vector<std::string> lanes;
  bool approver = false;
  bool operator==(const MemberOpSet&) const = default;
};

struct MemberOpRemove {
  std::string account;
  bool operator==(const MemberOpRemove&) const = default;
};

struct MemberOpBlockDevice {
  std::string device;
  bool operator==(const MemberOpBlockDevice&) const = default;
};

// Tagged by "op": "set", "remove", "block_device", in this order.
using MemberOp = std::variant<MemberOpSet, MemberOpRemove, MemberOpBlockDevice>;

struct MemberEntry {
  std::string kind;
  std::string project;
  std::vector<std::string> after;
  MemberOp op;
  uint64_t time_ms = 0;
  bool operator==(const MemberEntry&) const = default;
};

struct SignedMemberEntry {
  Signed<MemberEntry> entry;
  SignedClaim cert;
  bool operator==(const SignedMemberEntry&) const = default;
};

}  // namespace holvan

// ---------------------------------------------------------------------------
// Field tables: the declared order is the written order.

template <>
struct holvan::JsonRecord<holvan::Member> {
  static constexpr std::string_view name = "Member";
  static constexpr auto fields = std::tuple{
      json_field("role", &Member::role),
      json_field("lanes", &Member::lanes, json_default),
  };
};

template <>
struct holvan::JsonRecord<holvan::Genesis> {
  static constexpr std::string_view name = "Genesis";
  static constexpr auto fields = std::tuple{
      json_field("kind", &Genesis::kind),
      json_field("name", &Genesis::name),
      json_field("created_ms", &Genesis::created_ms),
      json_field("providers", &Genesis::providers),
      json_field("owner", &Genesis::owner),
      json_field("members", &Genesis::members),
      json_field("mode", &Genesis::mode, json_omit_absent),
  };
};

template <>
struct holvan::JsonRecord<holvan::SignedGenesis> {
  static constexpr std::string_view name = "SignedGenesis";
  static constexpr auto fields = std::tuple{
      json_field("genesis", &SignedGenesis::genesis),
      json_field("cert", &SignedGenesis::cert),
  };
};

template <>
struct holvan::JsonRecord<holvan::AssetRef> {
  static constexpr std::string_view name = "AssetRef";
  static constexpr auto fields = std::tuple{
      json_field("hash", &AssetRef::hash),
      json_field("size", &AssetRef::size),
      json_field("role", &AssetRef::role),
  };
};

template <>
struct holvan::JsonRecord<holvan::Item> {
  static constexpr std::string_view name = "Item";
  static constexpr auto fields = std::tuple{
      json_field("kind", &Item::kind),
      json_field("lane", &Item::lane),
      json_field("schema", &Item::schema),
      json_field("state", &Item::state),
      json_field("assets", &Item::assets, json_default),
  };
};

template <>
struct holvan::JsonRecord<holvan::VersionBody> {
  static constexpr std::string_view name = "VersionBody";
  static constexpr auto fields = std::tuple{
      json_field("project", &VersionBody::project),
      json_field("parents", &VersionBody::parents),
      json_field("tree", &VersionBody::tree),
      json_field("lanes", &VersionBody::lanes),
      json_field("time_ms", &VersionBody::time_ms),
      json_field("message", &VersionBody::message),
  };
};

template <>
struct holvan::JsonRecord<holvan::Version> {
  static constexpr std::string_view name = "Version";
  static constexpr auto fields = std::tuple{
      json_field("v", &Version::v),
      json_field("cert", &Version::cert),
  };
};

template <>
struct holvan::JsonRecord<holvan::RefUpdate> {
  static constexpr std::string_view name = "RefUpdate";
  static constexpr auto fields = std::tuple{
      json_field("kind", &RefUpdate::kind),
      json_field("project", &RefUpdate::project),
      json_field("name", &RefUpdate::name),
      json_field("version", &RefUpdate::version),
      json_field("previous", &RefUpdate::previous),
      json_field("seq", &RefUpdate::seq),
      json_field("members", &RefUpdate::members),
      json_field("time_ms", &RefUpdate::time_ms),
  };
};

template <>
struct holvan::JsonRecord<holvan::SignedRef> {
  static constexpr std::string_view name = "SignedRef";
  static constexpr auto fields = std::tuple{
      json_field("update", &SignedRef::update),
      json_field("cert", &SignedRef::cert),
  };
};

template <>
struct holvan::JsonRecord<holvan::MemberOpSet> {
  static constexpr std::string_view name = "MemberOp::Set";
  static constexpr auto fields = std::tuple{
      json_field("account", &MemberOpSet::account),
      json_field("role", &MemberOpSet::role),
      json_field("lanes", &MemberOpSet::lanes),
      json_field("approver", &MemberOpSet::approver),
  };
};

template <>
struct holvan::JsonRecord<holvan::MemberOpRemove> {
  static constexpr std::string_view name = "MemberOp::Remove";
  static constexpr auto fields = std::tuple{json_field("account", &MemberOpRemove::account)};
};

template <>
struct holvan::JsonRecord<holvan::MemberOpBlockDevice> {
  static constexpr std::string_view name = "MemberOp::BlockDevice";
  static constexpr auto fields = std::tuple{json_field("device", &MemberOpBlockDevice::device)};
};

template <>
struct holvan::JsonTagged<holvan::MemberOp> {
  static constexpr std::string_view name = "MemberOp";
  static constexpr std::string_view tag = "op";
  static constexpr std::string_view variants[] = {"set", "remove", "block_device"};
};

template <>
struct holvan::JsonRecord<holvan::MemberEntry> {
  static constexpr std::string_view name = "MemberEntry";
  static constexpr auto fields = std::tuple{
      json_field("kind", &MemberEntry::kind),
      json_field("project", &MemberEntry::project),
      json_field("after", &MemberEntry::after),
      json_field("op", &MemberEntry::op),
      json_field("time_ms", &MemberEntry::time_ms),
  };
};

template <>
struct holvan::JsonRecord<holvan::SignedMemberEntry> {
  static constexpr std::string_view name = "SignedMemberEntry";
  static constexpr auto fields = std::tuple{
      json_field("entry", &SignedMemberEntry::entry),
      json_field("cert", &SignedMemberEntry::cert),
  };
};

namespace holvan {

// ---------------------------------------------------------------------------
// Writers: compact JSON appended to the buffer. These bytes are what is
// signed (bodies) or hashed into an object's id (stored records, items).

void serialize_member(const Member& member, Bytes& out);
void serialize_genesis(const Genesis& genesis, Bytes& out);
void serialize_signed_genesis(const SignedGenesis& stored, Bytes& out);
void serialize_asset_ref_compact(const AssetRef& asset, Bytes& out);
void serialize_item_compact(const Item& item, Bytes& out);
void serialize_version_body(const VersionBody& body, Bytes& out);
void serialize_version(const Version& version, Bytes& out);
void serialize_ref_update(const RefUpdate& update, Bytes& out);
void serialize_signed_ref(const SignedRef& stored, Bytes& out);
void serialize_member_op(const MemberOp& op, Bytes& out);
void serialize_member_entry(const MemberEntry& entry, Bytes& out);
void serialize_signed_member_entry(const SignedMemberEntry& stored, Bytes& out);

// An asset reference as a JSON value: an object, so its compact text lists
// hash, role, size (the merge compares asset lists in this form).
Json asset_ref_to_value(const AssetRef& asset);

// ---------------------------------------------------------------------------
// Readers at the reader's position; false leaves the failure in the reader.

bool deserialize_member(JsonReader& r, Member& out);
bool deserialize_members(JsonReader& r, std::map<std::string, Member>& out);
bool deserialize_genesis(JsonReader& r, Genesis& out);
bool deserialize_signed_genesis(JsonReader& r, SignedGenesis& out);
bool deserialize_asset_ref(JsonReader& r, AssetRef& out);
bool deserialize_assets(JsonReader& r, std::vector<AssetRef>& out);
bool deserialize_item(JsonReader& r, Item& out);
bool deserialize_version_body(JsonReader& r, VersionBody& out);
bool deserialize_version(JsonReader& r, Version& out);
bool deserialize_ref_update(JsonReader& r, RefUpdate& out);
bool deserialize_signed_ref(JsonReader& r, SignedRef& out);
bool deserialize_member_op(JsonReader& r, MemberOp& out);
bool deserialize_member_entry(JsonReader& r, MemberEntry& out);
bool deserialize_signed_member_entry(JsonReader& r, SignedMemberEntry& out);

// The second pass of a members operation: the variant read from what the
// first pass held. Failures carry no position; the caller places them.
bool deserialize_member_op_set(JsonReader& r, const JsonHeld& held, MemberOpSet& out);
bool deserialize_member_op_remove(JsonReader& r, const JsonHeld& held, MemberOpRemove& out);
bool deserialize_member_op_block_device(JsonReader& r, const JsonHeld& held, MemberOpBlockDevice& out);
// 0 account, 1 role, 2 lanes, 3 approver, 4 any other name.
size_t member_op_set_field_index(std::string_view name);
// The lanes of a held "set" operation: a list of texts, null refused.
bool deserialize_buffered_lanes(JsonReader& r, std::vector<std::string>& out);

// ---------------------------------------------------------------------------
// Whole inputs: one record, then only whitespace.

Result<SignedGenesis> parse_signed_genesis(BytesView bytes);
Result<Item> parse_item(BytesView bytes);
Result<Version> parse_version(BytesView bytes);
Result<SignedRef> parse_signed_ref(BytesView bytes);
Result<SignedMemberEntry> parse_signed_member_entry(BytesView bytes);

}  // namespace holvan
