#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>

namespace tevra
{
// A timer that the message loop waits for like any other file: a timerfd among the loop's
// descriptors. juce::Timer instead runs a thread of its own that wakes at least every 100 ms,
// with or without timers, once the first one has started; a program that only waits then
// never sleeps. The same calls as juce::Timer, so a class can swap its base.
//
// Construct and destroy on the message thread (with a message manager). startTimer and
// stopTimer may be called from any thread; timerCallback runs on the message thread, never
// after stopTimer has returned on the message thread.
class LoopTimer
{
public:
    LoopTimer();
    virtual ~LoopTimer();

    virtual void timerCallback() = 0;

    void startTimer (int intervalMs) noexcept;
    void stopTimer() noexcept;
    bool isTimerRunning() const noexcept { return intervalMs.load() > 0; }
    int getTimerInterval() const noexcept { return intervalMs.load(); }

    // Runs after every timer's callback, at the end of that turn of the loop (what a turn
    // changed is painted then). Message thread.
    static void setTurnEndedHandler (std::function<void()> handler);

private:
    struct Link;
    std::shared_ptr<Link> link;   // shared with the loop's callback, which may outlive this
    std::atomic<int> intervalMs { 0 };

    JUCE_DECLARE_NON_COPYABLE (LoopTimer)
};
} // namespace tevra
