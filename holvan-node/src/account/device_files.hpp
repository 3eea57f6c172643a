// Kept for the callers that include it by this name.
#pragma once

#include "account/device_identity.hpp"
