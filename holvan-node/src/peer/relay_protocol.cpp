/*
 * Signs what an endpoint sends to the relay and wraps decode_into in a Result. Both signing
 * functions build the context text and the signed fields in the byte order their verifiers
 * rebuild, expand the seed into a secret key on the stack, sign, and wipe that key.
 */
#include "peer/relay_protocol.hpp"

#include <sodium.h>

namespace holvan::relay {

namespace {

void ensure_sodium() {
  if (sodium_init() < 0) std::abort();
}

// Derives the full signing key from the stored seed. The caller owns `sk` and must wipe it after
// use.
void expand_secret(const SecretKey& key, unsigned char sk[crypto_sign_SECRETKEYBYTES]) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, key.seed.data());
}

}  // namespace

Result<Message> decode(BytesView datagram) {
  Message m;
  std::string why;
  if (!decode_into(datagram, m, why)) return fail(std::move(why), ErrorKind::invalid);
  return m;
}

AddressRecord sign_addresses(const SecretKey& key, uint64_t seq, std::vector<asio::ip::udp::endpoint> addrs) {
  ensure_sodium();
  // Keeps the first max_addresses entries, so order the list by importance; a longer one would
  // fail verify_addresses.
  if (addrs.size() > max_addresses) addrs.resize(max_addresses);
  AddressRecord r;
  r.id = key.public_key();
  r.seq = seq;
  r.addrs = std::move(addrs);
  Bytes msg(kRecordContext);
  msg += record_body(r.id, r.seq, r.addrs);
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  expand_secret(key, sk);
  crypto_sign_detached(r.sig.data(), nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return r;
}

Signature sign_registration(const SecretKey& key, const Nonce& nonce) {
  ensure_sodium();
  Bytes msg(kRegisterContext);
  msg.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  auto id = key.public_key();
  msg.append(reinterpret_cast<const char*>(id.bytes.data()), 32);
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  expand_secret(key, sk);
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return sig;
}

}  // namespace holvan::relay
