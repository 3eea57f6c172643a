#include <gtest/gtest.h>

#include "record.hpp"
#include "signed_record.hpp"
#include "test_issuer.hpp"

using namespace holvan;

namespace {

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct CertCase {
  const char* what;
  void (*mutate)(SignedClaim&, std::vector<std::string>&, uint64_t&);
  const char* error;  // nullptr: passes
};

}  // namespace

TEST(CertificateCheck, Table) {
  const testkit::TestIssuer issuer;
  const SigningKey device = testkit::test_key(7);
  testkit::ClaimSpec spec;
  spec.expires_ms = 5000;
  const SignedClaim good = issuer.issue(device.public_key(), spec);

  const CertCase cases[] = {
      {"valid at its last millisecond", [](SignedClaim&, std::vector<std::string>&, uint64_t& t) { t = 5000; },
       nullptr},
      {"one millisecond later", [](SignedClaim&, std::vector<std::string>&, uint64_t& t) { t = 5001; },
       "device certificate for Ann (ANN-PC) has expired"},
      {"empty trusted list", [](SignedClaim&, std::vector<std::string>& p, uint64_t&) { p.clear(); },
       "device certificate for Ann is not signed by a trusted identity provider"},
      {"signer in upper case is not found in a lower-case list",
       [](SignedClaim& c, std::vector<std::string>&, uint64_t&) { c.signer = upper(c.signer); },
       "device certificate for Ann is not signed by a trusted identity provider"},
      {"sig of 127 digits", [](SignedClaim& c, std::vector<std::string>&, uint64_t&) { c.sig.pop_back(); },
       "malformed signature"},
      {"sig of 63 bytes", [](SignedClaim& c, std::vector<std::string>&, uint64_t&) { c.sig.resize(126); },
       "malformed signature"},
      {"sig with a non-hex digit", [](SignedClaim& c, std::vector<std::string>&, uint64_t&) { c.sig[5] = 'x'; },
       "malformed signature"},
      {"signer of 62 digits", [](SignedClaim& c, std::vector<std::string>&, uint64_t&) { c.signer.resize(62); },
       "malformed public key"},
      {"signer that is no curve point",
       [](SignedClaim& c, std::vector<std::string>&, uint64_t&) {
         // y = 2 has no x on the curve.
         c.signer = "02" + std::string(62, '0');
       },
       "invalid public key"},
      {"changed claim", [](SignedClaim& c, std::vector<std::string>&, uint64_t&) { c.body.name = "Mallory"; },
       "signature check failed: the data was changed after it was signed"},
      {"broken signature reported before an untrusted signer",
       [](SignedClaim& c, std::vector<std::string>& p, uint64_t&) {
         c.body.account = "x";
         p.clear();
       },
       "signature check failed: the data was changed after it was signed"},
      {"malformed signer reported before malformed sig",
       [](SignedClaim& c, std::vector<std::string>&, uint64_t&) {
         c.signer = "zz";
         c.sig = "q";
       },
       "malformed public key"},
  };
  for (const auto& c : cases) {
    SignedClaim cert = good;
    std::vector<std::string> providers = issuer.providers();
    uint64_t at = 1000;
    c.mutate(cert, providers, at);
    auto r = check_device_certificate(cert, providers, at);
    if (!c.error) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
  }
}

TEST(CertificateCheck, IssuedAndVersionAreNotLookedAt) {
  const testkit::TestIssuer issuer;
  testkit::ClaimSpec spec;
  spec.issued_ms = 9'000'000'000'000;  // in the future
  spec.v = 255;
  auto cert = issuer.issue(testkit::test_key(3).public_key(), spec);
  EXPECT_TRUE(check_device_certificate(cert, issuer.providers(), 1));
}

TEST(SignedRecords, ReceivedFormDoesNotMatterOnlyTheValues) {
  const testkit::TestIssuer issuer;
  const SignedClaim cert = issuer.issue(testkit::test_key(9).public_key());
  // Signing is deterministic.
  EXPECT_EQ(sign_record(cert.body, issuer.key()).sig, cert.sig);

  const Bytes compact = write_signed_claim(cert);
  // Reordered keys and whitespace, as a teammate might send them.
  Json value = *parse_json(compact);
  Bytes pretty = write_json_pretty(value);
  auto reread = parse_signed_claim(pretty);
  ASSERT_TRUE(reread);
  auto key = verify_signed(*reread);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->hex(), cert.signer);

  // An unknown key in the body is dropped before the check: it passes when
  // signed without it.
  Json with_extra = value;
  with_extra["body"]["zzz"] = Json("extra");
  auto extra = parse_signed_claim(write_json(with_extra));
  ASSERT_TRUE(extra);
  EXPECT_TRUE(verify_signed(*extra));

  // A body signed with a key that the reader drops does not verify.
  Json signed_with_extra = value["body"];
  signed_with_extra["aaa"] = Json(1u);
  Bytes body_bytes = write_json(signed_with_extra);
  Signature sig = issuer.key().sign(body_bytes);
  with_extra = value;
  with_extra["body"] = signed_with_extra;
  with_extra["sig"] = Json(hex_encode(std::span<const uint8_t>(sig)));
  auto tricked = parse_signed_claim(write_json(with_extra));
  ASSERT_TRUE(tricked);
  auto r = verify_signed(*tricked);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signature check failed: the data was changed after it was signed");
}

// A signature once found good is remembered by key, signature and body
// together: a change to any of them is checked afresh and fails.
TEST(SignedRecords, RememberedGoodSignatureCoversOnlyItsExactBytes) {
  const testkit::TestIssuer issuer;
  const SignedClaim cert = issuer.issue(testkit::test_key(11).public_key());
  ASSERT_TRUE(verify_signed(cert));
  ASSERT_TRUE(verify_signed(cert));

  SignedClaim other_body = cert;
  other_body.body.name += "x";
  SignedClaim other_sig = cert;
  other_sig.sig = sign_record(other_body.body, issuer.key()).sig;
  SignedClaim other_key = cert;
  other_key.signer = testkit::test_key(12).public_key().hex();
  for (const SignedClaim* changed : {&other_body, &other_sig, &other_key}) {
    auto r = verify_signed(*changed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "signature check failed: the data was changed after it was signed");
  }
  EXPECT_TRUE(verify_signed(cert));
}
