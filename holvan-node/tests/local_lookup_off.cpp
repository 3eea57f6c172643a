// Daemons started inside this test program (start_node) announce nothing to
// the networks of the machine it runs on, and ask its router for no port; a
// test that wants either passes its own config.
#include <cstdlib>

namespace {
const bool kLocalLookupOff = [] { return ::setenv("HOLVAN_LOCAL_LOOKUP", "off", 0) == 0; }();
const bool kPortMappingOff = [] { return ::setenv("HOLVAN_PORT_MAPPING", "off", 0) == 0; }();
}  // namespace
