#pragma once

#include "catalogue/HttpRequest.h"
#include "catalogue/NetworkSettings.h"

#include <atomic>
#include <memory>

// True if the probe address answers with a body of at least one byte. Only the first byte
// is read; the rest of the page is left unread. Gives up after the connection time-out without
// a byte, or twice that in all. Keeps no state.
bool isNetworkReachable();

namespace tevra::net
{
// How a probe goes: by default as the updater's other requests; tests and measurements may
// shorten the time-out or trust their own certificate.
struct ProbeSettings
{
    std::chrono::milliseconds timeOut { connectionTimeoutMs }; // to connect, and without a byte
    juce::String certificateAuthorities; // see GetOptions::certificateAuthorities
};

// The same test against any address; a canceller lets another thread abort it. Opens a
// connection of its own.
bool answersWithBody (const juce::String& address, RequestCanceller* canceller = nullptr,
                      const ProbeSettings& settings = {});

// Probes one after another over one kept connection: while the host answers, each probe is
// a HEAD on the connection of the one before, with no new TCP or TLS handshake. An answer
// counts when its announced length is more than zero, which a server gives for a HEAD as for
// the GET of the same page (an answer without a length is asked again with answersWithBody's
// GET of the first byte). After any failure the connection is dropped and the next probe opens
// a new one. One thread at a time.
class ProbeConnection
{
public:
    explicit ProbeConnection (RequestCanceller* canceller = nullptr, ProbeSettings settings = {});
    ~ProbeConnection();

    bool probe (const juce::String& address);

private:
    RequestCanceller* canceller;
    ProbeSettings settings;
    std::unique_ptr<HttpGet> get; // its pool holds the kept connection; null after a failure

    JUCE_DECLARE_NON_COPYABLE (ProbeConnection)
};
} // namespace tevra::net

// Runs the reachability probe on its own thread so that the message thread never waits
// for the network. One probe is in flight at a time; the latest answer is kept. The probes
// share one connection while the host keeps it (ProbeConnection).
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
