#pragma once

#include "catalogue/HttpRequest.h"

#include <atomic>

// True if the probe address answers with a body of at least one byte. Only the first byte
// is read; the rest of the page is left unread. Gives up after the connection time-out without
// a byte, or twice that in all. Keeps no state.
bool isNetworkReachable();

namespace tevra::net
{
// The same test against any address; a canceller lets another thread abort it.
bool answersWithBody (const juce::String& address, RequestCanceller* canceller = nullptr);
} // namespace tevra::net

// Runs the reachability probe on its own thread so that the message thread never waits
// for the network. One probe is in flight at a time; the latest answer is kept.
class NetworkProbe : private juce::Thread
{
public:
    NetworkProbe();
    // Aborts a probe in flight and waits for the thread (about a second at most).
    ~NetworkProbe() override;

    // Starts a probe unless one is in flight or the last one ended less than the minimum
    // interval ago. Any thread.
    void request();

    // Least time from the end of one probe to the start of the next (0, the default: none).
    // Each probe of a large home page costs its whole size on a fast link.
    void setMinimumInterval (int milliseconds) noexcept { minimumIntervalMs = milliseconds; }

    // True once the first probe has answered.
    bool hasAnswer() const noexcept { return answered.load (std::memory_order_acquire); }

    // The answer of the latest finished probe (false before the first).
    bool latestAnswer() const noexcept { return answer.load (std::memory_order_acquire); }

    // True while a probe is requested or running.
    bool isProbing() const noexcept { return pending.load(); }

private:
    void run() override;

    juce::WaitableEvent wake;
    tevra::net::RequestCanceller canceller;
    std::atomic<bool> pending { false }, answered { false }, answer { false };
    std::atomic<int> minimumIntervalMs { 0 };
    std::atomic<juce::uint32> lastEnd { 0 };

    JUCE_DECLARE_NON_COPYABLE (NetworkProbe)
};
