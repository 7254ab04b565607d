// wait_until.h — the one bounded wait of the tests: step something, look again,
// until a condition holds or the time is up (wall time, so it also ends under the
// virtual clock).
#pragma once

#include <chrono>
#include <thread>

// Calls step, then done, until done() holds or timeoutMs have passed; pauseMs
// between rounds (0: none). Returns done() as it stands at the end.
template <typename Done, typename Step>
bool WaitUntil(int timeoutMs, Done done, Step step, int pauseMs = 0)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        step();
        if (pauseMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return true;
}

// Waits without a step of its own (another thread does the work), looking every
// pauseMs.
template <typename Done>
bool WaitUntil(int timeoutMs, Done done, int pauseMs = 5)
{
    return WaitUntil(timeoutMs, done, [] {}, pauseMs);
}
