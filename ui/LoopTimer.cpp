#include "ui/LoopTimer.h"

#include <sys/timerfd.h>
#include <unistd.h>

namespace tevra
{
namespace
{
std::function<void()>& turnEndedHandler()
{
    static std::function<void()> handler;
    return handler;
}
} // namespace

void LoopTimer::setTurnEndedHandler (std::function<void()> handler)
{
    turnEndedHandler() = std::move (handler);
}

struct LoopTimer::Link
{
    int fd = -1;
    LoopTimer* owner = nullptr;   // message thread only
};

LoopTimer::LoopTimer() : link (std::make_shared<Link>())
{
    link->owner = this;
    link->fd = ::timerfd_create (CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    jassert (link->fd >= 0);

    if (link->fd >= 0)
        juce::LinuxEventLoop::registerFdCallback (link->fd, [weak = std::weak_ptr<Link> (link)] (int)
        {
            auto shared = weak.lock();
            if (shared == nullptr || shared->owner == nullptr)
                return;

            uint64_t expirations = 0;
            if (::read (shared->fd, &expirations, sizeof (expirations)) != (ssize_t) sizeof (expirations))
                return;   // nothing due: stopped or set again meanwhile

            // Several periods missed (a long callback) give one call, as juce::Timer does.
            if (shared->owner->isTimerRunning())
                shared->owner->timerCallback();

            if (auto handler = turnEndedHandler())
                handler();
        });
}

LoopTimer::~LoopTimer()
{
    stopTimer();
    link->owner = nullptr;

    if (link->fd >= 0)
    {
        juce::LinuxEventLoop::unregisterFdCallback (link->fd);
        ::close (link->fd);
    }
}

void LoopTimer::startTimer (int newIntervalMs) noexcept
{
    newIntervalMs = juce::jmax (1, newIntervalMs);
    intervalMs.store (newIntervalMs);

    // Like juce::Timer: the first call one whole interval from now, also when already running.
    itimerspec spec {};
    spec.it_interval.tv_sec = newIntervalMs / 1000;
    spec.it_interval.tv_nsec = (long) (newIntervalMs % 1000) * 1000000L;
    spec.it_value = spec.it_interval;
    if (link->fd >= 0)
        ::timerfd_settime (link->fd, 0, &spec, nullptr);
}

void LoopTimer::stopTimer() noexcept
{
    intervalMs.store (0);

    itimerspec spec {};
    if (link->fd >= 0)
        ::timerfd_settime (link->fd, 0, &spec, nullptr);
}
} // namespace tevra
