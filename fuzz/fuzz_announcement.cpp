// The local lookup's announcement reader on untrusted datagrams: it must
// never crash nor keep more senders than its bound.
// Decoders in: peer/local_lookup.cpp
#include <cstdint>
#include <cstdlib>

#include "peer/local_lookup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static holvan::AnnouncementReader reader(holvan::DeviceId{}, holvan::AnnouncementLimits{16, std::chrono::seconds(30), 1000000});
  holvan::BytesView in(reinterpret_cast<const char*>(data), size);
  holvan::relay::AddressRecord rec;
  auto v = reader.read(in, 1'800'000'000'000, &rec);
  if (v == holvan::AnnouncementReader::Verdict::accepted && !holvan::relay::verify_addresses(rec)) std::abort();
  if (reader.size() > 16) std::abort();
  return 0;
}
