// The project's records: their exact bytes, signing round trips, and the
// refusals of their readers with message and position.
#include "records.hpp"

#include <gtest/gtest.h>

#include "test_issuer.hpp"

using namespace holvan;

namespace {

// The written form of fixed_cert(), value for value, so the two must change together. Its length
// counts too: at 131 bytes it puts the end of `{"cert":...}` at column 140, which a case in
// GenesisAndSignedGenesis expects.
const std::string kCertJson =
    R"({"body":{"v":1,"account":"ann","name":"Ann","device":"d1","device_label":"PC","issued_ms":5,)"
    R"("expires_ms":9},"signer":"p","sig":"s"})";

// Signer "p" and signature "s" are plain fillers, good enough for tests of the written bytes.
// Tests that verify a certificate take one from TestIssuer instead.
SignedClaim fixed_cert() { return SignedClaim{DeviceClaim{1, "ann", "Ann", "d1", "PC", 5, 9}, "p", "s"}; }

// Wraps a body with the fixed signer "k" and signature "x", so that the expected text of a signed
// record can be spelled out in full. Nothing is signed here, and the result is not meant for
// verify_signed.
template <typename Body>
Signed<Body> fixed_signed(Body body) {
  return Signed<Body>{std::move(body), "k", "x"};
}

// Calls a serializer on a buffer that already holds "pre:". Serializers have to append to the
// buffer, and one that cleared or overwrote it would lose the prefix and fail every comparison
// made through here.
template <typename T, typename F>
std::string written(const T& v, F serialize) {
  Bytes out = "pre:";
  serialize(v, out);
  return out;
}

// Turns both outcomes of a read into one string, so a table needs a single expected column. A
// value that was read is written out again, which also shows what the reader dropped, filled in or
// reordered.
template <typename T>
std::string read_error(std::string_view input) {
  auto r = from_json<T>(input);
  if (r) return "ok: " + to_json(*r);
  return r.error().message();
}

// One row of a reader table. `expected` holds either "ok: " with the form the test gives an
// accepted value, or the full error message.
struct ReadCase {
  std::string input;
  std::string expected;
};

// Members go in as zed, Bob, ann and must come out as Bob, ann, zed: sorted by byte, with capitals
// before small letters. `mode` is left empty, and tests that need it set it themselves.
Genesis sample_genesis() {
  Genesis g{"holvan.project", "Film", 1700000000000, {"p1"}, "ann", {}, std::nullopt};
  g.members["zed"] = Member{Role::editor, {"cut"}};
  g.members["Bob"] = Member{Role::viewer, {}};
  g.members["ann"] = Member{Role::admin, {}};
  return g;
}

// Holds the awkward values on purpose: the largest 64-bit number, 18446744073709551615, which a
// double could not keep exactly, an empty tree, and a message with a quote, a backslash, a control
// byte, a slash and a newline.
VersionBody sample_body() {
  return VersionBody{"pp", {"a", "b"}, std::nullopt, {}, 18446744073709551615u, "say \"hi\"\\\x01/\n"};
}

// The first update of a ref: sequence number 1, with no previous version and no member entries.
RefUpdate sample_update() { return RefUpdate{"holvan.ref", "pp", "main", "vv", std::nullopt, 1, {}, 42}; }

// An entry that follows no other, so `after` is empty, and that carries the shortest kind of
// account operation.
MemberEntry sample_entry() { return MemberEntry{"holvan.members", "pp", {}, MemberOpRemove{"bob"}, 3}; }

}  // namespace

// An empty `mode` is left out of the text altogether, unlike an empty `tree` or `previous` in
// other records, which is written as null. Signatures are made over written bytes, so the two
// habits must not be mixed.
TEST(RecordBytes, GenesisAndMember) {
  Genesis g = sample_genesis();
  const std::string live =
      R"({"kind":"holvan.project","name":"Film","created_ms":1700000000000,"providers":["p1"],"owner":"ann",)"
      R"("members":{"Bob":{"role":"viewer","lanes":[]},"ann":{"role":"admin","lanes":[]},)"
      R"("zed":{"role":"editor","lanes":["cut"]}}})";
  EXPECT_EQ(written(g, serialize_genesis), "pre:" + live);
  g.mode = "approve";
  // Cuts the closing brace off the first text and adds the new key, which shows that `mode` comes
  // last and changes nothing before it.
  EXPECT_EQ(written(g, serialize_genesis), "pre:" + live.substr(0, live.size() - 1) + R"(,"mode":"approve"})");
  EXPECT_EQ(written(Member{Role::commenter, {"notes", "a\"b"}}, serialize_member),
            R"(pre:{"role":"commenter","lanes":["notes","a\"b"]})");

  // One member and no providers keep the nested text short. Here the signed body and the
  // certificate have to land under `genesis` and `cert`, in that order.
  Genesis small{"holvan.project", "P", 7, {}, "ann", {{"ann", Member{Role::admin, {}}}}, "approve"};
  EXPECT_EQ(written(SignedGenesis{fixed_signed(small), fixed_cert()}, serialize_signed_genesis),
            R"(pre:{"genesis":{"body":{"kind":"holvan.project","name":"P","created_ms":7,"providers":[],)"
            R"("owner":"ann","members":{"ann":{"role":"admin","lanes":[]}},"mode":"approve"},"signer":"k",)"
            R"("sig":"x"},"cert":)" +
                kCertJson + "}");

  // The buffer starts with a brace that the writer did not put there, so the expected text opens
  // with two braces and closes with one. The writer must add its own brace and put a comma only
  // before the second field.
  Bytes field = "{";
  {
    JsonWriter w(field);
    w.begin_object();
    serialize_role_field(w, "role", Role::admin);
    serialize_role_field(w, "other", Role::viewer);
    w.end_object();
  }
  EXPECT_EQ(field, R"({{"role":"admin","other":"viewer"})");
}

// The record's own keys keep a fixed order, while keys inside `state` come out sorted: `b`, `a`
// goes in and `a`, `b` comes out. Numbers keep their kind, and the accented letter and the slash
// are written unescaped.
TEST(RecordBytes, ItemAndAssets) {
  Item item{"sorel.develop", "photos", 1, *parse_json(R"({"b":1,"a":[true,null,-2,1.5,"é/\n"]})"),
            {AssetRef{"h", 18446744073709551615u, "original"}}};
  EXPECT_EQ(written(item, serialize_item_compact),
            R"(pre:{"kind":"sorel.develop","lane":"photos","schema":1,"state":{"a":[true,null,-2,1.5,"é/\n"],"b":1},)"
            R"("assets":[{"hash":"h","size":18446744073709551615,"role":"original"}]})");
  // A default Json is null and is still written, as are the zero schema and the empty asset list.
  // None of these fields is dropped for being empty.
  EXPECT_EQ(written(Item{"k", "l", 0, Json(), {}}, serialize_item_compact),
            R"(pre:{"kind":"k","lane":"l","schema":0,"state":null,"assets":[]})");
  EXPECT_EQ(written(AssetRef{"h", 7, "original"}, serialize_asset_ref_compact),
            R"(pre:{"hash":"h","size":7,"role":"original"})");
  // As a value it is an object: its keys come out sorted.
  EXPECT_EQ(write_json(asset_ref_to_value(AssetRef{"h", 7, "original"})), R"({"hash":"h","role":"original","size":7})");
}

TEST(RecordBytes, VersionBodyAndVersion) {
  VersionBody body = sample_body();
  const std::string body_json =
      R"({"project":"pp","parents":["a","b"],"tree":null,"lanes":[],"time_ms":18446744073709551615,)"
      R"("message":"say \"hi\"\\\u0001/\n"})";
  EXPECT_EQ(written(body, serialize_version_body), "pre:" + body_json);
  EXPECT_EQ(written(Version{fixed_signed(body), fixed_cert()}, serialize_version),
            R"(pre:{"v":{"body":)" + body_json + R"(,"signer":"k","sig":"x"},"cert":)" + kCertJson + "}");
  // The reverse of the sample: lists that were filled are empty, and those that were empty are
  // filled. Zero time and an empty message are still written.
  body = VersionBody{"pp", {}, "rr", {"a", "b"}, 0, ""};
  EXPECT_EQ(written(body, serialize_version_body),
            R"(pre:{"project":"pp","parents":[],"tree":"rr","lanes":["a","b"],"time_ms":0,"message":""})");
}

// `previous` is written as null when empty. `members` keeps the order it was given, m2 before m1,
// because it is a list and not a sorted map like the members of a genesis.
TEST(RecordBytes, RefUpdateAndSignedRef) {
  RefUpdate u = sample_update();
  const std::string first =
      R"({"kind":"holvan.ref","project":"pp","name":"main","version":"vv","previous":null,"seq":1,"members":[],)"
      R"("time_ms":42})";
  EXPECT_EQ(written(u, serialize_ref_update), "pre:" + first);
  u.previous = "rr";
  u.seq = 2;
  u.members = {"m2", "m1"};
  EXPECT_EQ(written(u, serialize_ref_update),
            R"(pre:{"kind":"holvan.ref","project":"pp","name":"main","version":"vv","previous":"rr","seq":2,)"
            R"("members":["m2","m1"],"time_ms":42})");
  EXPECT_EQ(written(SignedRef{fixed_signed(sample_update()), fixed_cert()}, serialize_signed_ref),
            R"(pre:{"update":{"body":)" + first + R"(,"signer":"k","sig":"x"},"cert":)" + kCertJson + "}");
}

// An operation is written as one flat object with its tag `op` first, followed by the fields of
// that variant alone. Empty lanes and a false `approver` are written too.
TEST(RecordBytes, MembersLog) {
  // Wrapping the struct in MemberOp matters: serialize_member_op takes the variant and picks the
  // tag from the alternative it holds.
  EXPECT_EQ(written(MemberOp{MemberOpSet{"bob", Role::editor, {"cut"}, true}}, serialize_member_op),
            R"(pre:{"op":"set","account":"bob","role":"editor","lanes":["cut"],"approver":true})");
  EXPECT_EQ(written(MemberOp{MemberOpSet{"bob", Role::viewer, {}, false}}, serialize_member_op),
            R"(pre:{"op":"set","account":"bob","role":"viewer","lanes":[],"approver":false})");
  EXPECT_EQ(written(MemberOp{MemberOpBlockDevice{"d9"}}, serialize_member_op),
            R"(pre:{"op":"block_device","device":"d9"})");
  const std::string entry =
      R"({"kind":"holvan.members","project":"pp","after":[],"op":{"op":"remove","account":"bob"},"time_ms":3})";
  EXPECT_EQ(written(sample_entry(), serialize_member_entry), "pre:" + entry);
  // `after` holds e2 before e1 and must stay so. Sorting it while writing would change the bytes
  // under the signature.
  MemberEntry two = sample_entry();
  two.after = {"e2", "e1"};
  EXPECT_EQ(written(two, serialize_member_entry),
            R"(pre:{"kind":"holvan.members","project":"pp","after":["e2","e1"],)"
            R"("op":{"op":"remove","account":"bob"},"time_ms":3})");
  EXPECT_EQ(written(SignedMemberEntry{fixed_signed(sample_entry()), fixed_cert()}, serialize_signed_member_entry),
            R"(pre:{"entry":{"body":)" + entry + R"(,"signer":"k","sig":"x"},"cert":)" + kCertJson + "}");
}

// Signing, writing the stored record, reading it back and checking it again,
// for each of the four stored signed records.
template <typename Stored, typename Body>
void expect_round_trip(Stored stored, Signed<Body> Stored::*field, const Body& body,
                       Result<Stored> (*parse)(BytesView)) {
  // The same key signs the record and is named in the certificate, while the certificate itself is
  // signed by the test issuer. That is why the two signatures are checked separately below.
  const SigningKey key = testkit::test_key(1);
  // `field` is a pointer to member that says where this record type keeps its signed part:
  // `genesis`, `v`, `update` or `entry`. One helper can thus serve all four types.
  stored.*field = sign_record(body, key);
  stored.cert = testkit::TestIssuer().issue(key.public_key());
  const Bytes bytes = to_json(stored);
  auto back = parse(bytes);
  // A failed ASSERT leaves only this helper, so the caller still goes on to the other record
  // types.
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, stored);
  // Writing the value that was read must give the same bytes again. verify_signed depends on this,
  // because it sees the parsed body and not the stored text.
  EXPECT_EQ(to_json(*back), bytes);
  auto signer = verify_signed((*back).*field);
  ASSERT_TRUE(signer) << signer.error().message();
  // Success hands back the signer's public key, not just a yes, so the test can tell that the
  // right key was found in the record.
  EXPECT_EQ(*signer, key.public_key());
  EXPECT_TRUE(verify_signed(back->cert));
}

// The samples are altered so that optional parts which are empty in the byte tests, `mode` and
// `previous`, are filled here. The version keeps its null tree, which has to survive the trip as
// well.
TEST(RecordRoundTrip, SignWriteReadVerify) {
  Genesis g = sample_genesis();
  g.mode = "approve";
  expect_round_trip(SignedGenesis{}, &SignedGenesis::genesis, g, parse_signed_genesis);
  expect_round_trip(Version{}, &Version::v, sample_body(), parse_version);
  RefUpdate u = sample_update();
  u.previous = "rr";
  expect_round_trip(SignedRef{}, &SignedRef::update, u, parse_signed_ref);
  MemberEntry e = sample_entry();
  // The lanes are out of order on purpose. A reader or writer that sorted them would break the
  // comparison with the original.
  e.op = MemberOpSet{"bob", Role::admin, {"x", "a"}, true};
  expect_round_trip(SignedMemberEntry{}, &SignedMemberEntry::entry, e, parse_signed_member_entry);
}

// Checking writes the parsed body again and compares the signature with that. Two texts that read
// to the same body therefore share one signature, however they are spelled.
TEST(RecordRoundTrip, SignatureCoversTheWrittenFormNotTheText) {
  const SigningKey key = testkit::test_key(2);
  const Signed<VersionBody> good = sign_record(sample_body(), key);
  // The tail of a signed record, from the comma after the body to the last brace. Each case puts
  // its own body in front of it, so one good signature is tried on several texts.
  const std::string sig_part = R"(,"signer":")" + good.signer + R"(","sig":")" + good.sig + R"("})";
  struct Case {
    std::string body;
    const char* error;  // nullptr: verifies
  } cases[] = {
      // Another key order, and an absent tree for null, write back the signed bytes.
      {R"({"message":"say \"hi\"\\\u0001\/\n","time_ms":18446744073709551615,"lanes":[],"parents":["a","b"],)"
       R"("project":"pp"})",
       nullptr},
      // An extra key is not kept, so it is not covered.
      {R"({"project":"pp","parents":["a","b"],"tree":null,"lanes":[],"time_ms":18446744073709551615,)"
       R"("message":"say \"hi\"\\\u0001/\n","extra":1})",
       nullptr},
      {R"({"project":"pp","parents":["a","b"],"tree":null,"lanes":["x"],"time_ms":18446744073709551615,)"
       R"("message":"say \"hi\"\\\u0001/\n"})",
       "signature check failed: the data was changed after it was signed"},
  };
  // Reading succeeds even for the changed body. The reader looks at form only, and the altered
  // lanes show up when the signature is checked.
  for (const auto& c : cases) {
    auto read = from_json<Signed<VersionBody>>(R"({"body":)" + c.body + sig_part);
    ASSERT_TRUE(read) << read.error().message();
    auto checked = verify_signed(*read);
    if (!c.error) {
      EXPECT_TRUE(checked) << c.body << ": " << checked.error().message();
    } else {
      ASSERT_FALSE(checked) << c.body;
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
  // A body signed with the extra key in it does not verify once read.
  Bytes with_extra = to_json(sample_body());
  // Inserting at size minus one puts the extra key just before the closing brace, so the text
  // stays a valid object.
  with_extra.insert(with_extra.size() - 1, R"(,"extra":1)");
  // Signs the raw text with the key itself, because sign_record takes a body struct, which has no
  // room for the extra key.
  Signature sig = key.sign(with_extra);
  auto read = from_json<Signed<VersionBody>>(R"({"body":)" + with_extra + R"(,"signer":")" + good.signer +
                                             R"(","sig":")" + hex_encode(std::span<const uint8_t>(sig)) + R"("})");
  ASSERT_TRUE(read);
  // The reader dropped `extra`, so the body written again for the check is shorter than the text
  // that was signed. Programs must therefore agree on the fields of a record before they sign it.
  EXPECT_EQ(verify_signed(*read).error().message(), "signature check failed: the data was changed after it was signed");
}

// Here the role is read straight from the text. Columns count bytes from 1, and a refused string
// is reported at its closing quote: `"Admin"` is seven bytes long, so column 7. Empty input gives
// column 0.
TEST(RoleReader, Direct) {
  const ReadCase cases[] = {
      {R"("admin")", "ok: admin"},
      {R"("adm\u0069n")", "ok: admin"},
      {R"( {"admin":null} )", "ok: admin"},
      {" { \"editor\" :\nnull } ", "ok: editor"},
      {R"("Admin")", "unknown variant `Admin`, expected one of `viewer`, `commenter`, `editor`, `admin` at line 1 column 7"},
      {R"("")", "unknown variant ``, expected one of `viewer`, `commenter`, `editor`, `admin` at line 1 column 2"},
      {R"({"boss":null})", "unknown variant `boss`, expected one of `viewer`, `commenter`, `editor`, `admin` at line 1 column 7"},
      // Inside the object form.
      {R"({"admin":{}})", "invalid type: map, expected unit at line 1 column 10"},
      {R"({"admin":1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
      {R"({"admin":"x"})", "invalid type: string \"x\", expected unit at line 1 column 12"},
      {R"({"admin":nul})", "expected ident at line 1 column 13"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({1:null})", "key must be a string at line 1 column 2"},
      {R"({"admin" null})", "expected `:` at line 1 column 10"},
      {R"({"admin":null,"x":null})", "expected value at line 1 column 14"},
      {R"({"admin":null 1})", "expected value at line 1 column 15"},
      {R"({)", "EOF while parsing an object at line 1 column 1"},
      {R"({"admin")", "EOF while parsing an object at line 1 column 8"},
      {R"({"admin":)", "EOF while parsing a value at line 1 column 9"},
      {R"({"admin":null)", "EOF while parsing an object at line 1 column 13"},
      // Any other value.
      {R"(5)", "expected value at line 1 column 1"},
      {R"(null)", "expected value at line 1 column 1"},
      {R"(["admin"])", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.input);
    // finish() runs only when the role was read, and refuses anything left after it. Either
    // failure leaves its text in the reader, position included.
    Role role{};
    std::string got = deserialize_role(r, role) && r.finish() ? "ok: " + std::string(role_name(role))
                                                               : r.failure_text();
    EXPECT_EQ(got, c.expected) << c.input;
  }
  // The object form takes one level of nesting.
  for (int open : {126, 127}) {
    JsonReader r(R"({"admin":null})");
    // enter() uses up nesting levels without any text, so the reader still stands at the start and
    // the refusal comes at column 1.
    for (int i = 0; i < open; ++i) ASSERT_TRUE(r.enter());
    Role role{};
    bool ok = deserialize_role(r, role);
    EXPECT_EQ(ok ? std::string("ok") : r.failure_text(), open == 126 ? "ok" : "recursion limit exceeded at line 1 column 1");
  }
}

// Inside an operation the role is first held as a parsed value and read from there, since the tag
// `op` may come after it. The rules differ a little from the direct reader: `{"admin":{}}` passes
// here and is refused there, and these messages carry no position.
TEST(RoleReader, HeldSetOperation) {
  auto op = [](std::string_view role) {
    return R"({"op":"set","account":"a","role":)" + std::string(role) + R"(,"lanes":[],"approver":false})";
  };
  const std::string names = "expected one of `viewer`, `commenter`, `editor`, `admin`";
  // An object must hold exactly one key, and entries are counted before names are compared. The
  // same key twice therefore counts as two and is refused, not merged.
  const ReadCase cases[] = {
      {R"("admin")", "ok: admin"},
      {R"({"admin":null})", "ok: admin"},
      {R"({"admin":{}})", "ok: admin"},
      {R"({"viewer": { } })", "ok: viewer"},
      {R"({"admin":{"x":1}})", "invalid type: map, expected unit"},
      {R"({"admin":1})", "invalid type: integer `1`, expected unit"},
      {R"({"admin":"x"})", "invalid type: string \"x\", expected unit"},
      {R"({"admin":[]})", "invalid type: sequence, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"admin":null,"viewer":null})", "invalid value: map, expected map with a single key"},
      {R"({"admin":null,"admin":null})", "invalid value: map, expected map with a single key"},
      {R"(["admin"])", "invalid type: sequence, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
      {R"(1)", "invalid type: integer `1`, expected string or map"},
      {R"("Admin")", "unknown variant `Admin`, " + names},
      {R"({"Admin":{}})", "unknown variant `Admin`, " + names},
  };
  for (const auto& c : cases) {
    auto r = from_json<MemberOp>(op(c.input));
    // std::get throws if another alternative is held. That cannot happen here, because the `op`
    // helper puts the tag `set` in every input.
    std::string got = r ? "ok: " + std::string(role_name(std::get<MemberOpSet>(*r).role)) : r.error().message();
    EXPECT_EQ(got, c.expected) << c.input;
  }
}

TEST(RecordReader, GenesisAndSignedGenesis) {
  // This opening is 65 bytes long, and the columns below build on it: in `"members":[]` the
  // bracket is the 11th byte after it, hence column 76. Changing any value here shifts them all.
  const std::string head = R"({"kind":"k","name":"n","created_ms":1,"providers":[],"owner":"o",)";
  const std::string ok_head = R"(ok: {"kind":"k","name":"n","created_ms":1,"providers":[],"owner":"o",)";
  // A repeated record field is an error, but a repeated account inside `members` is not: the last
  // one wins, so `b` ends as editor. Records may also be arrays in field order, where `mode` and a
  // member's `lanes` may be left off the end. A null `mode` counts as absent, while null `lanes`
  // are refused.
  const ReadCase cases[] = {
      {head + R"("members":{},"mode":null})", ok_head + R"("members":{}})"},
      {head + R"("members":{},"mode":"approve","x":{"y":[1]}})", ok_head + R"("members":{},"mode":"approve"})"},
      {head + R"("members":{"b":{"role":"admin"},"a":{"role":{"viewer":null},"lanes":["l"]},"b":["editor"]}})",
       ok_head + R"("members":{"a":{"role":"viewer","lanes":["l"]},"b":{"role":"editor","lanes":[]}}})"},
      {head + R"("members":{"a":{"role":"Admin"}}})",
       "unknown variant `Admin`, expected one of `viewer`, `commenter`, `editor`, `admin` at line 1 column 95"},
      {head + R"("members":{"a":{"role":{"admin":{}}}}})", "invalid type: map, expected unit at line 1 column 98"},
      {head + R"("members":{"a":{"role":"admin","lanes":null}}})",
       "invalid type: null, expected a sequence at line 1 column 108"},
      {head + R"("members":{"a":{"lanes":[]}}})", "missing field `role` at line 1 column 92"},
      {head + R"("members":{"a":[]}}})", "invalid length 0, expected struct Member with 2 elements at line 1 column 82"},
      {head + R"("members":[]})", "invalid type: sequence, expected a map at line 1 column 76"},
      {head + R"("mode":"live"})", "missing field `members` at line 1 column 79"},
      {R"({"name":"n","kind":"k","kind":"k"})", "duplicate field `kind` at line 1 column 29"},
      {R"(["k","n",1,[],"o",{}])", ok_head + R"("members":{}})"},
      {R"(["k","n",1,[],"o",{},"approve"])", ok_head + R"("members":{},"mode":"approve"})"},
      {R"(["k","n",1,[],"o"])", "invalid length 5, expected struct Genesis with 7 elements at line 1 column 18"},
      {R"(["k","n",1,[],"o",{},null,1])", "trailing characters at line 1 column 27"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Genesis>(c.input), c.expected) << c.input;

  // When both parts are missing, `genesis` is named first. A repeated key is refused as soon as
  // the key is read, so its value, here a number of the wrong type, is never looked at.
  const ReadCase stored[] = {
      {R"({})", "missing field `genesis` at line 1 column 2"},
      {R"({"cert":)" + kCertJson + "}", "missing field `genesis` at line 1 column 140"},
      {R"({"genesis":{"body":["k","n",1,[],"o",{}],"signer":"a","sig":"b"}})",
       "missing field `cert` at line 1 column 65"},
      {R"({"genesis":{"body":["k","n",1,[],"o",{}],"sig":"b"}})", "missing field `signer` at line 1 column 51"},
      {R"({"genesis":{"body":["k","n",1,[],"o",{}],"signer":"a","sig":"b"},"genesis":1})",
       "duplicate field `genesis` at line 1 column 74"},
      {R"([{"body":["k","n",1,[],"o",{}],"signer":"a","sig":"b"}])",
       "invalid length 1, expected struct SignedGenesis with 2 elements at line 1 column 55"},
      {R"("x")", "invalid type: string \"x\", expected struct SignedGenesis at line 1 column 3"},
  };
  for (const auto& c : stored) {
    auto r = parse_signed_genesis(c.input);
    // The "ok" branch is not expected by any row. It keeps a wrongly accepted input from reaching
    // error(), and makes the failure readable.
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.expected) << c.input;
  }
}

TEST(RecordReader, Item) {
  // At 32 bytes this puts the schema value at column 33. The ten digits of 4294967296 thus end at
  // column 42, where the overflow is reported.
  const std::string head = R"({"kind":"k","lane":"l","schema":)";
  // `assets` may be absent and then reads as empty, but may not be null. `state` is the other way
  // round: null is a proper value and absence is an error. Keys repeated inside `state` keep the
  // last value, so `b` becomes 3.
  const ReadCase cases[] = {
      {head + R"(1,"state":{"b":1,"a":2,"b":3},"x":[1]})",
       R"(ok: {"kind":"k","lane":"l","schema":1,"state":{"a":2,"b":3},"assets":[]})"},
      {R"({"assets":[],"state":null,"schema":4294967295,"lane":"l","kind":"k"})",
       R"(ok: {"kind":"k","lane":"l","schema":4294967295,"state":null,"assets":[]})"},
      {head + R"(1})", "missing field `state` at line 1 column 34"},
      {R"({"state":1})", "missing field `kind` at line 1 column 11"},
      {head + R"(-1,"state":1})", "invalid value: integer `-1`, expected u32 at line 1 column 34"},
      {head + R"(1.5,"state":1})", "invalid type: floating point `1.5`, expected u32 at line 1 column 35"},
      {head + R"(4294967296,"state":1})", "invalid value: integer `4294967296`, expected u32 at line 1 column 42"},
      {head + R"(1,"state":1,"assets":null})", "invalid type: null, expected a sequence at line 1 column 57"},
      {head + R"(1,"state":1,"assets":[{"hash":"h","size":1,"role":"r","size":2}]})",
       "duplicate field `size` at line 1 column 92"},
      {head + R"(1,"state":1,"assets":[{"role":"r","size":1}]})", "missing field `hash` at line 1 column 75"},
      {head + R"(1,"state":1,"assets":[["h",18446744073709551615,"r"]]})",
       R"(ok: {"kind":"k","lane":"l","schema":1,"state":1,"assets":[{"hash":"h","size":18446744073709551615,"role":"r"}]})"},
      {head + R"(1,"state":1,"assets":[["h",1]]})",
       "invalid length 2, expected struct AssetRef with 3 elements at line 1 column 61"},
      {head + R"(1,"state":1,"assets":[7]})", "invalid type: integer `7`, expected struct AssetRef at line 1 column 55"},
      {R"(["k","l",1,{}])", R"(ok: {"kind":"k","lane":"l","schema":1,"state":{},"assets":[]})"},
      {R"(["k","l",1])", "invalid length 3, expected struct Item with 5 elements at line 1 column 11"},
      {R"(["k","l",1,{},[],0])", "trailing characters at line 1 column 18"},
      {R"(true)", "invalid type: boolean `true`, expected struct Item at line 1 column 4"},
      {R"({"kind":"k","lane":"l","schema":1,"state":1} [])", "trailing characters at line 1 column 46"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Item>(c.input), c.expected) << c.input;
  // The named parser gives the same message as the generic reader used in the table.
  EXPECT_EQ(parse_item("").error().message(), "EOF while parsing a value at line 1 column 0");
}

TEST(RecordReader, VersionBodyAndVersion) {
  const std::string tail = R"("lanes":[],"time_ms":1,"message":"m"})";
  const std::string ok_none = R"(ok: {"project":"p","parents":[],"tree":null,"lanes":[],"time_ms":1,"message":"m"})";
  // An absent `tree` and a null one read alike, yet a null one still counts as seen, so a second
  // `tree` is a duplicate in either order. Times must be written as integers: 1.7e12 is a whole
  // number but is refused as floating point. The missing field reported is the first one in record
  // order.
  const ReadCase cases[] = {
      {R"({"project":"p","parents":[],)" + tail, ok_none},
      {R"({"project":"p","parents":[],"tree":null,)" + tail, ok_none},
      {R"({"project":"p","parents":[],"tree":null,"tree":"r",)" + tail, "duplicate field `tree` at line 1 column 46"},
      {R"({"project":"p","parents":[],"tree":"r","tree":null,)" + tail, "duplicate field `tree` at line 1 column 45"},
      {R"({"project":"p","parents":null,)" + tail, "invalid type: null, expected a sequence at line 1 column 29"},
      {R"({"project":"p","parents":[],"tree":1,)" + tail, "invalid type: integer `1`, expected a string at line 1 column 36"},
      {R"({"project":"p","parents":[],"lanes":[],"time_ms":1.7e12,"message":"m"})",
       "invalid type: floating point `1700000000000.0`, expected u64 at line 1 column 55"},
      {R"({"project":"p","parents":[],"lanes":[],"time_ms":18446744073709551615,"message":"m"})",
       R"(ok: {"project":"p","parents":[],"tree":null,"lanes":[],"time_ms":18446744073709551615,"message":"m"})"},
      {R"({"tree":null,"message":"m"})", "missing field `project` at line 1 column 27"},
      {R"({"project":"p","message":"m","time_ms":1})", "missing field `parents` at line 1 column 41"},
      {R"({"project":"p","parents":[],"message":"m","time_ms":1})", "missing field `lanes` at line 1 column 54"},
      {R"(["p",[],null,[],1,"m"])", ok_none},
      {R"(["p",["a"],"r",["l"],1,"m"])",
       R"(ok: {"project":"p","parents":["a"],"tree":"r","lanes":["l"],"time_ms":1,"message":"m"})"},
      {R"(["p",[],null,[],1])", "invalid length 5, expected struct VersionBody with 6 elements at line 1 column 18"},
      {R"(["p",[]])", "invalid length 2, expected struct VersionBody with 6 elements at line 1 column 8"},
      {R"("p")", "invalid type: string \"p\", expected struct VersionBody at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<VersionBody>(c.input), c.expected) << c.input;

  // A complete signed body of 54 bytes. With the 5 bytes of `{"v":` before it and a brace after it
  // the text ends at column 60, where the missing `cert` is noticed.
  const std::string v = R"({"body":["p",[],null,[],1,"m"],"signer":"a","sig":"b"})";
  // The signed wrapper can be an array too, as body, signer and signature. In `["a","b"]` the
  // string "a" is therefore tried as the body and refused as such.
  const ReadCase versions[] = {
      {R"({"v":)" + v + "}", "missing field `cert` at line 1 column 60"},
      {R"({"x":1})", "missing field `v` at line 1 column 7"},
      {R"({"v":)" + v + R"(,"v":1})", "duplicate field `v` at line 1 column 63"},
      {R"({"v":{"body":["p",[],null,[],1,"m"],"signer":"a"}})", "missing field `sig` at line 1 column 49"},
      {R"({"v":{"signer":"a","sig":"b"}})", "missing field `body` at line 1 column 29"},
      {R"({"v":["a","b"]})", "invalid type: string \"a\", expected struct VersionBody at line 1 column 9"},
      {R"({"v":[["p",[],null,[],1,"m"],"a"]})", "invalid length 2, expected struct Signed with 3 elements at line 1 column 33"},
      {"[" + v + "]", "invalid length 1, expected struct Version with 2 elements at line 1 column 56"},
      {R"([])", "invalid length 0, expected struct Version with 2 elements at line 1 column 2"},
      {R"(null)", "invalid type: null, expected struct Version at line 1 column 4"},
  };
  for (const auto& c : versions) {
    auto r = parse_version(c.input);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.expected) << c.input;
  }
}

TEST(RecordReader, RefUpdateAndSignedRef) {
  // Three spellings must all read to this text: keys in order without `previous`, keys reversed
  // with a null and an unknown key, and a plain array.
  const std::string ok_first =
      R"(ok: {"kind":"k","project":"p","name":"main","version":"v","previous":null,"seq":1,"members":[],"time_ms":2})";
  // The reader checks types and ranges but not meaning: the kind "k" and the sequence number 0
  // both pass. Code that needs a certain kind or a number from 1 up has to check that after
  // reading.
  const ReadCase cases[] = {
      {R"({"kind":"k","project":"p","name":"main","version":"v","seq":1,"members":[],"time_ms":2})", ok_first},
      {R"({"time_ms":2,"members":[],"seq":1,"previous":null,"version":"v","name":"main","project":"p","kind":"k","x":0})",
       ok_first},
      {R"(["k","p","main","v",null,1,[],2])", ok_first},
      {R"(["k","p","main","v",null,1,[]])",
       "invalid length 7, expected struct RefUpdate with 8 elements at line 1 column 30"},
      {R"({"kind":"k","project":"p","name":"main","version":"v","seq":-1,"members":[],"time_ms":2})",
       "invalid value: integer `-1`, expected u64 at line 1 column 62"},
      {R"({"kind":"k","project":"p","name":"main","version":"v","seq":1.0,"members":[],"time_ms":2})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 63"},
      {R"({"kind":"k","project":"p","name":"main","version":"v","seq":0,"members":[],"time_ms":2})",
       R"(ok: {"kind":"k","project":"p","name":"main","version":"v","previous":null,"seq":0,"members":[],"time_ms":2})"},
      {R"({"kind":"k","project":"p","name":"main","version":"v","members":[],"time_ms":2})",
       "missing field `seq` at line 1 column 79"},
      {R"({"kind":"k","project":"p","name":"main","version":"v","seq":1,"members":null,"time_ms":2})",
       "invalid type: null, expected a sequence at line 1 column 76"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<RefUpdate>(c.input), c.expected) << c.input;

  // A bad value under a known key fails at once, before anyone asks whether `update` is there.
  // Under the unknown key `x` the same content is skipped, and only the missing field is reported.
  const ReadCase stored[] = {
      {R"({})", "missing field `update` at line 1 column 2"},
      {R"({"cert":1})", "invalid type: integer `1`, expected struct Signed at line 1 column 9"},
      {R"({"x":{"cert":1}})", "missing field `update` at line 1 column 16"},
      {R"([])", "invalid length 0, expected struct SignedRef with 2 elements at line 1 column 2"},
  };
  for (const auto& c : stored) {
    auto r = parse_signed_ref(c.input);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.expected) << c.input;
  }
}

TEST(RecordReader, MemberEntryAndOperation) {
  // Puts 42 bytes before the operation, so a lone `7` is refused at column 43, and the 15 bytes of
  // `{"op":"remove"}` end at column 57.
  auto entry = [](std::string_view op) {
    return R"({"kind":"x","project":"p","after":[],"op":)" + std::string(op) + R"(,"time_ms":1})";
  };
  auto ok = [](std::string_view op) {
    return R"(ok: {"kind":"x","project":"p","after":[],"op":)" + std::string(op) + R"(,"time_ms":1})";
  };
  // The operation starts at column 42; second-pass failures stand at its last byte.
  const ReadCase cases[] = {
      {entry(R"({"account":"bob","note":{"op":"set"},"op":"remove"})"), ok(R"({"op":"remove","account":"bob"})")},
      {entry(R"(["remove","bob"])"), ok(R"({"op":"remove","account":"bob"})")},
      {entry(R"(["set","a",{"admin":{}},["l"],true])"),
       ok(R"({"op":"set","account":"a","role":"admin","lanes":["l"],"approver":true})")},
      {entry(R"({"op":"block_device","device":"d","account":"a"})"), ok(R"({"op":"block_device","device":"d"})")},
      {entry(R"(["remove","bob","x"])"), "invalid length 2, expected 1 element in sequence at line 1 column 62"},
      {entry(R"(["set","a","admin",[],true,1])"), "invalid length 5, expected 4 elements in sequence at line 1 column 71"},
      {entry(R"(["set","a"])"),
       "invalid length 1, expected struct variant MemberOp::Set with 4 elements at line 1 column 53"},
      {entry(R"(["block_device"])"),
       "invalid length 0, expected struct variant MemberOp::BlockDevice with 1 element at line 1 column 58"},
      {entry(R"({"op":"remove"})"), "missing field `account` at line 1 column 57"},
      {entry(R"({"op":"set","account":"a","role":"admin","lanes":[]})"),
       "missing field `approver` at line 1 column 94"},
      {entry(R"({"op":"set","account":"a","lanes":[]})"), "missing field `role` at line 1 column 79"},
      {entry(R"({"op":"set","account":"a","role":"admin","approver":true})"), "missing field `lanes` at line 1 column 99"},
      {entry(R"({"op":"set","account":"a","role":"admin","lanes":null,"approver":true})"),
       "invalid type: null, expected a sequence at line 1 column 112"},
      {entry(R"({"op":"set","account":"a","role":"admin","lanes":[],"approver":"true"})"),
       "invalid type: string \"true\", expected a boolean at line 1 column 112"},
      {entry(R"({"op":"set","account":"a","role":{"admin":null,"x":null},"lanes":[],"approver":true})"),
       "invalid value: map, expected map with a single key at line 1 column 126"},
      {entry(R"({"op":"Set"})"),
       "unknown variant `Set`, expected one of `set`, `remove`, `block_device` at line 1 column 53"},
      {entry(R"({"op":"remove","account":"a","op":"remove"})"), "duplicate field `op` at line 1 column 75"},
      {entry(R"({"op":3})"), "invalid type: integer `3`, expected variant identifier at line 1 column 49"},
      {entry(R"("remove")"), "invalid type: string \"remove\", expected internally tagged enum MemberOp at line 1 column 50"},
      {entry(R"(true)"), "invalid type: boolean `true`, expected internally tagged enum MemberOp at line 1 column 46"},
      {entry(R"(null)"), "invalid type: null, expected internally tagged enum MemberOp at line 1 column 46"},
      {entry(R"(7)"), "invalid type: integer `7`, expected internally tagged enum MemberOp at line 1 column 43"},
      {R"({"project":"p","after":[],"op":["remove","a"]})", "missing field `kind` at line 1 column 46"},
      {R"({"kind":"x","project":"p","op":["remove","a"],"time_ms":1})", "missing field `after` at line 1 column 58"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<MemberEntry>(c.input), c.expected) << c.input;

  // Held members count against the nesting budget: the entry and the operation
  // take two levels, so a held value may open 126 more, and not 127.
  auto nested = [&](int depth) {
    // Opens and closes the same number of brackets, so the text is valid JSON at any depth and
    // only the nesting limit can refuse it.
    return entry(R"({"op":"remove","account":"a","note":)" + std::string(depth, '[') + std::string(depth, ']') + "}");
  };
  // The entry, the operation and 125 brackets make 127 open levels, the same limit as for the role
  // reader.
  EXPECT_EQ(read_error<MemberEntry>(nested(125)).substr(0, 3), "ok:");
  // One bracket more is the 128th level. It is refused where it opens: 42 bytes before the
  // operation, 36 more before the first bracket, and then the 126th bracket give column 204.
  EXPECT_EQ(read_error<MemberEntry>(nested(126)), "recursion limit exceeded at line 1 column 204");
  // The same value under a skipped key of a plain record passes.
  EXPECT_EQ(read_error<RefUpdate>(R"(["k","p","n","v",null,1,[],2])").substr(0, 3), "ok:");

  // In the last row the operation is sound, and it is the entry around it that lacks its time. The
  // count in the message is therefore that of the entry, 4 of 5.
  const ReadCase stored[] = {
      {R"({})", "missing field `entry` at line 1 column 2"},
      {R"({"entry":{"body":["x","p",[],["remove","a"],1],"signer":"s","sig":"g"}})",
       "missing field `cert` at line 1 column 71"},
      {R"({"entry":{"body":["x","p",[],["remove","a"]],"signer":"s","sig":"g"}})",
       "invalid length 4, expected struct MemberEntry with 5 elements at line 1 column 44"},
  };
  for (const auto& c : stored) {
    auto r = parse_signed_member_entry(c.input);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.expected) << c.input;
  }
}

TEST(RecordReader, MemberOpVariantReadersAndFieldIndex) {
  EXPECT_EQ(member_op_set_field_index("account"), 0u);
  EXPECT_EQ(member_op_set_field_index("role"), 1u);
  EXPECT_EQ(member_op_set_field_index("lanes"), 2u);
  EXPECT_EQ(member_op_set_field_index("approver"), 3u);
  // Names are compared with case, and one that is not known gives 4, one past the last field,
  // instead of an error.
  EXPECT_EQ(member_op_set_field_index("Account"), 4u);

  MemberOpRemove remove;
  JsonReader r2("{}");
  // The field is looked for in the held value and not in the reader's text. The reader is there to
  // take the failure, which has no position at this level. The same failure inside a whole entry
  // does show one.
  EXPECT_FALSE(deserialize_member_op_remove(r2, JsonHeld{}, remove));
  EXPECT_EQ(r2.failure_text(), "missing field `account`");
}

// Only the last `#` and what follows it are cut, so each call takes off one part:
// "N#copy:B#develop" gives "N#copy:B", and a second call gives "N". A key without `#` comes back
// whole, and one that starts with its only `#` gives an empty base.
TEST(ItemKeys, KeyBaseCutsAtTheLastHash) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"N#develop", "N"},
      {"N#copy:B#develop", "N#copy:B"},  // a virtual copy keeps its own name
      {"N#copy:B", "N"},
      {"N", "N"},
      {"", ""},
      {"#develop", ""},
      {"N#", "N"},
      {"N##", "N#"},
      {"shot-042.raw#develop", "shot-042.raw"},
  };
  for (const auto& [key, base] : cases) EXPECT_EQ(key_base(key), base) << key;
}
