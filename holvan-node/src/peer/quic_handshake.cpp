// The handshake's checks: the TLS credentials of the device key, the check
// of the peer's raw key, and the Retry tokens that prove a dialer's address.
#include "peer/quic_impl.hpp"

namespace holvan::quic {

// TLS: the peer's identity is its raw Ed25519 key.
int verify_peer_key(gnutls_session_t s) {
  // The ngtcp2 GnuTLS glue expects the session pointer to be its conn_ref, so the connection is
  // reached through user_data, not directly.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  auto* c = static_cast<QConn*>(ref->user_data);
  // The type is checked first because the import below reads the bytes as a bare public key, not
  // as an X.509 certificate.
  if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    c->verify_error = "the peer presented no raw public key";
    return -1;
  }
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (!certs || n != 1) {
    c->verify_error = "the peer presented no key";
    return -1;
  }
  gnutls_pubkey_t pk;
  if (gnutls_pubkey_init(&pk) != 0) return -1;
  // Stays -1 unless every check passes; a nonzero return makes GnuTLS fail the handshake, while
  // verify_error keeps the reason.
  int ok = -1;
  gnutls_datum_t x{};
  gnutls_ecc_curve_t curve;
  // The order matters: the export runs only for an Ed25519 key, and the size is tested before 32
  // bytes are copied. Ed25519 has no y coordinate, hence the nullptr.
  if (gnutls_pubkey_import(pk, &certs[0], GNUTLS_X509_FMT_DER) == 0 &&
      gnutls_pubkey_get_pk_algorithm(pk, nullptr) == GNUTLS_PK_EDDSA_ED25519 &&
      gnutls_pubkey_export_ecc_raw2(pk, &curve, &x, nullptr, 0) == 0 && x.size == 32) {
    DeviceId id;
    std::memcpy(id.bytes.data(), x.data, 32);
    // Without an expected id any Ed25519 key is accepted, and the id is learned from it.
    if (c->expected && *c->expected != id) {
      c->verify_error = "the peer's key is " + id.hex() + ", not the expected " + c->expected->hex();
    } else {
      c->remote = id;
      c->remote_known = true;
      ok = 0;
    }
  } else {
    c->verify_error = "the peer's key is not an Ed25519 key";
  }
  // The export allocates x.data; it is still null when an earlier check failed.
  if (x.data) gnutls_free(x.data);
  gnutls_pubkey_deinit(pk);
  return ok;
}

Result<std::unique_ptr<TlsCreds>> make_creds(const SecretKey& key, const DeviceId& presented) {
  auto creds = std::make_unique<TlsCreds>();
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  // Frees whichever keys are still ours; a pointer set to null below marks ownership handed on.
  // The credentials go with the unique_ptr.
  auto gfail = [&](const char* what, int rv) -> std::unexpected<Error> {
    if (priv) gnutls_privkey_deinit(priv);
    if (pub) gnutls_pubkey_deinit(pub);
    return std::unexpected(Error(gnutls_strerror(rv)).context(std::string("TLS set-up failed: ") + what));
  };
  int rv;
  if ((rv = gnutls_certificate_allocate_credentials(&creds->cred)) != 0) return gfail("credentials", rv);
  if ((rv = gnutls_privkey_init(&priv)) != 0) return gfail("private key", rv);
  DeviceId own = key.public_key();
  gnutls_datum_t own_x{const_cast<unsigned char*>(own.bytes.data()), 32};
  gnutls_datum_t x{const_cast<unsigned char*>(presented.bytes.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(key.seed.data()), 32};
  // GnuTLS would otherwise refuse a private key that does not belong to the presented public key,
  // so the flag must precede gnutls_certificate_set_key.
  if (presented != own) gnutls_certificate_set_flags(creds->cred, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  if ((rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &own_x, nullptr, &k)) != 0)
    return gfail("private key import", rv);
  if ((rv = gnutls_pubkey_init(&pub)) != 0) return gfail("public key", rv);
  if ((rv = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr)) != 0)
    return gfail("public key import", rv);
  auto* pcert = static_cast<gnutls_pcert_st*>(gnutls_calloc(1, sizeof(gnutls_pcert_st)));
  if ((rv = gnutls_pcert_import_rawpk(pcert, pub, 0)) != 0) {
    gnutls_free(pcert);
    return gfail("raw key", rv);
  }
  pub = nullptr;  // owned by pcert now
  // On success the credentials own the private key; on failure it is still ours and gfail frees
  // it, while the public key goes with pcert.
  if ((rv = gnutls_certificate_set_key(creds->cred, nullptr, 0, pcert, 1, priv)) != 0) {
    gnutls_pcert_deinit(pcert);
    gnutls_free(pcert);
    return gfail("key", rv);
  }
  gnutls_free(pcert);  // the array is copied; its contents are owned by the credentials
  priv = nullptr;
  const char* err = nullptr;
  // QUIC requires TLS 1.3 and forbids its middlebox compatibility mode.
  if ((rv = gnutls_priority_init2(
           &creds->prio,
           "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
           "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
           "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE",
           &err, 0)) != 0)
    return gfail("priorities", rv);
  return creds;
}

// Keeps no state for the dialer: what is needed later is sealed into the token under
// retry_secret_.
void QuicImpl::send_retry(const ngtcp2_pkt_hd& hd, size_t pktlen, const udp::endpoint& to,
                          const std::optional<DeviceId>& via) {
  sockaddr_storage sa;
  socklen_t salen = to_sockaddr(socket_form(to), sa);
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto tokenlen = ngtcp2_crypto_generate_retry_token(token, retry_secret_.data(), retry_secret_.size(), hd.version,
                                                     reinterpret_cast<ngtcp2_sockaddr*>(&sa), salen, &scid, &hd.dcid,
                                                     now_ts());
  if (tokenlen < 0) return;
  uint8_t out[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  auto n = ngtcp2_crypto_write_retry(out, sizeof out, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                     static_cast<size_t>(tokenlen));
  // A reply is never larger than the packet that caused it, so a forged source address gains no
  // amplification: for 1200 bytes received, 1201 are not sent. The sign is tested before the cast,
  // which would turn a negative error into a huge size.
  if (n <= 0 || static_cast<size_t>(n) > pktlen) return;
  ++stat_retries_;
  send_stateless(out, static_cast<size_t>(n), to, via);
}

void QuicImpl::send_token_refusal(const ngtcp2_pkt_hd& hd, size_t pktlen, const udp::endpoint& to,
                                  const std::optional<DeviceId>& via) {
  uint8_t out[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  // The ids are swapped for the way back, and the dialer's original destination id also yields the
  // Initial keys, so no connection is needed to encrypt this.
  auto n = ngtcp2_crypto_write_connection_close(out, sizeof out, hd.version, &hd.scid, &hd.dcid,
                                                NGTCP2_INVALID_TOKEN, nullptr, 0);
  if (n > 0 && static_cast<size_t>(n) <= pktlen) send_stateless(out, static_cast<size_t>(n), to, via);
}

}  // namespace holvan::quic
