// Replies of the cloud service over arbitrary bytes: the sentence for a failed
// reply, the issuer key list, the sign-in words and a sent certificate are read
// key by key and never fail or crash; the address rule takes any text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "signed_record.hpp"
#include "account/vnt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  holvan::ServiceReply reply;
  reply.status = static_cast<uint16_t>(data[0] | (data[1] << 8));
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  if (auto body = holvan::parse_json(text)) reply.body = std::move(*body);
  if (holvan::service_error_message(reply).empty()) std::abort();
  (void)holvan::reply_status_text(reply.body);
  for (const auto& key : holvan::usable_issuer_keys(reply.body)) (void)key.size();
  if (const holvan::Json* cert = reply.body.get("cert")) (void)holvan::signed_claim_from_value(*cert);
  (void)holvan::is_allowed_service_url(text);
  (void)holvan::service_url_with_id("/p", "k", text);
  return 0;
}
