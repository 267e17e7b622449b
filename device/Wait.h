// Blocking pauses, replaceable so that tests need not sleep through them, and the stop request
// that cuts them short: every pause of a write goes through pauseUnlessStopped, so a stop (Ctrl-C,
// the window's close) is seen within stopCheckInterval, however long the pause.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace tevra
{
using WaitFunction = std::function<void (std::chrono::milliseconds)>;

// Asked during a write; true: end it as soon as possible.
using StopRequest = std::function<bool()>;

// The longest a pause goes without asking whether to stop.
constexpr std::chrono::milliseconds stopCheckInterval { 100 };

inline void sleepFor (std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for (duration);
}

// Waits `duration` with `wait` (sleepFor when empty) in steps of at most stopCheckInterval,
// asking shouldStop before each step (once for a zero duration). false as soon as it answers true:
// the rest is not waited.
// Without shouldStop the pause is one wait of the whole duration.
inline bool pauseUnlessStopped (const WaitFunction& wait, std::chrono::milliseconds duration,
                                const StopRequest& shouldStop)
{
    const auto waitStep = [&] (std::chrono::milliseconds step)
    {
        if (wait)
            wait (step);
        else
            sleepFor (step);
    };

    if (! shouldStop)
    {
        waitStep (duration);
        return true;
    }

    // Asked once even for no wait at all: a device that keeps asking for none must not keep the
    // caller from stopping either.
    auto left = duration;

    do
    {
        if (shouldStop())
            return false;

        if (left.count() <= 0)
            break;

        const auto step = std::min (left, stopCheckInterval);
        waitStep (step);
        left -= step;
    }
    while (left.count() > 0);

    return true;
}
} // namespace tevra
