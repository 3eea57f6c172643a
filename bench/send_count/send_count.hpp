// The counters the preloaded send counter keeps in its file.
#pragma once

#include <cstdint>

struct holvan_send_counts {
  uint64_t datagram_bytes;
  uint64_t datagrams;
  uint64_t stream_bytes;
  uint64_t stream_sends;
};
