// Where an accepted connection comes from, for the log: the peer's address
// without its port on a direct QUIC path; through the relay, or on a backend
// without addresses, the device.
#pragma once

#include <string>

#include "peer/peer_endpoint.hpp"

namespace holvan {

std::string connection_source(const PeerConnection& conn);

}  // namespace holvan
