// wall_clock.h — sets the wall clock that the runtime reads (seconds since 1970)
// for the life of the object; the real clock comes back afterwards.
#pragma once

class WallClock {
public:
    WallClock() = default;
    ~WallClock();
    WallClock(const WallClock &) = delete;
    WallClock &operator=(const WallClock &) = delete;
    void Set(double secondsSince1970);
};
