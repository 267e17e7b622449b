// Blocking pauses, replaceable so that tests need not sleep through them.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tevra
{
using WaitFunction = std::function<void (std::chrono::milliseconds)>;

inline void sleepFor (std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for (duration);
}
} // namespace tevra
