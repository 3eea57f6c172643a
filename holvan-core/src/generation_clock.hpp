// The clock that caps the time of a version when its generation is learnt
// (see VersionGenerations): the system clock unless a test sets its own.
#pragma once

#include "clock.hpp"

namespace holvan {

const Clock& generation_clock();
// Null gives the system clock back.
void set_generation_clock(const Clock* clock);

}  // namespace holvan
