#include "signed_record.hpp"

#include <algorithm>
#include <array>
#include <mutex>

namespace holvan {

void serialize_device_claim(const DeviceClaim& claim, Bytes& out) { append_json(out, claim); }

Bytes write_signed_claim(const SignedClaim& cert) {
  Bytes out;
  out.reserve(128);
  append_json(out, cert);
  return out;
}

Bytes write_signed_claim_pretty(const SignedClaim& cert) { return to_json_pretty(cert); }

Bytes certificate_json(const SignedClaim& cert) { return write_signed_claim(cert); }

bool deserialize_device_claim(JsonReader& r, DeviceClaim& out) { return json_read(r, out); }

bool deserialize_text_list(JsonReader& r, std::vector<std::string>& out) { return json_read(r, out); }

Result<SignedClaim> parse_signed_claim(BytesView bytes) { return from_json<SignedClaim>(bytes); }

Result<SignedClaim> signed_claim_from_value(const Json& value) { return from_json_value<SignedClaim>(value); }

namespace {

// The last signatures found good, each named by the hash of key, signature
// and body together. A device's certificate comes with every version it
// signs and is checked again before every push; hashing it is far cheaper
// than checking the signature.
class GoodSignatures {
 public:
  static GoodSignatures& instance() {
    static GoodSignatures cache;
    return cache;
  }
  bool contains(const ObjectId& id) {
    std::lock_guard lock(mu_);
    return std::find(ids_.begin(), ids_.begin() + filled_, id) != ids_.begin() + filled_;
  }
  void add(const ObjectId& id) {
    std::lock_guard lock(mu_);
    ids_[next_] = id;
    next_ = (next_ + 1) % ids_.size();
    filled_ = std::max(filled_, next_ == 0 ? ids_.size() : next_);
  }

 private:
  std::mutex mu_;
  std::array<ObjectId, 32> ids_{};
  size_t next_ = 0, filled_ = 0;
};

}  // namespace

Result<PublicKey> verify_signed_bytes(BytesView body_json, std::string_view signer, std::string_view sig) {
  PublicKey key = HV_TRY(parse_public_key(signer));
  Signature signature = HV_TRY(parse_signature(sig));
  // Key and signature have fixed lengths once parsed, so the three run together unambiguously.
  Bytes named;
  named.reserve(key.bytes.size() + signature.size() + body_json.size());
  named.append(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
  named.append(reinterpret_cast<const char*>(signature.data()), signature.size());
  named.append(body_json);
  const ObjectId seen = hash_bytes(named);
  GoodSignatures& good = GoodSignatures::instance();
  if (good.contains(seen)) return key;
  if (!verify_signature(key, body_json, signature))
    return fail("signature check failed: the data was changed after it was signed", ErrorKind::invalid);
  good.add(seen);
  return key;
}

Result<> check_device_certificate(const SignedClaim& cert, const std::vector<std::string>& trusted_providers,
                                  uint64_t at_ms) {
  HV_TRYV(verify_signed(cert));
  bool trusted = false;
  for (const auto& provider : trusted_providers)
    if (provider == cert.signer) {
      trusted = true;
      break;
    }
  if (!trusted)
    return fail("device certificate for " + cert.body.name + " is not signed by a trusted identity provider",
                ErrorKind::permission);
  if (at_ms > cert.body.expires_ms)
    return fail("device certificate for " + cert.body.name + " (" + cert.body.device_label + ") has expired",
                ErrorKind::permission);
  return {};
}

}  // namespace holvan
