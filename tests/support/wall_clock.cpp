/*
 * Installs a whole-second test clock, dropping any fraction, and removes it on destruction.
 */
#include "support/wall_clock.h"

#include <cstdint>

#include "platform/kernel.h"

WallClock::~WallClock()
{
    PlatformTest_ClockRemove();
}

void WallClock::Set(double secondsSince1970)
{
    PlatformTest_ClockRemove();
    PlatformTest_ClockInstall(static_cast<int64_t>(secondsSince1970));
}
