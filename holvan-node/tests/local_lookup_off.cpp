// Daemons started inside this test program (start_node) announce nothing to
// the networks of the machine it runs on; a test that wants the local lookup
// passes its own config.
#include <cstdlib>

namespace {
const bool kLocalLookupOff = [] { return ::setenv("HOLVAN_LOCAL_LOOKUP", "off", 0) == 0; }();
}  // namespace
