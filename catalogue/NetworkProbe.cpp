#include "catalogue/NetworkProbe.h"
#include "catalogue/NetworkSettings.h"

namespace tevra::net
{
bool answersWithBody (const juce::String& address, RequestCanceller* canceller)
{
    // Any status counts, an error page too: what matters is that something answered. Nothing of
    // the answer is used, so any http(s) redirect may be followed.
    GetOptions options;
    options.limit = 1;
    options.stopAtLimit = true;
    options.readAnyStatus = true;
    options.maxRedirects = maxRedirects;
    options.mayFollow = [] (const juce::String&, const juce::String& to) { return isWebAddress (to); };
    options.connectTimeout = std::chrono::milliseconds (connectionTimeoutMs);
    // As long as the connection time-out without a byte ends it; twice that in all, so that
    // headers trickling in byte by byte cannot keep it going either.
    options.deadlines.stall = std::chrono::milliseconds (connectionTimeoutMs);
    options.deadlines.total = std::chrono::milliseconds (2 * connectionTimeoutMs);

    juce::MemoryBlock first;
    const auto result = httpGet (address, options, first, canceller);
    return result.outcome == GetOutcome::complete && first.getSize() == 1;
}
} // namespace tevra::net

bool isNetworkReachable()
{
    try
    {
        return tevra::net::answersWithBody (tevra::net::probeAddress());
    }
    catch (...)
    {
        return false;
    }
}

//==============================================================================
NetworkProbe::NetworkProbe() : juce::Thread ("NetworkProbe") {}

NetworkProbe::~NetworkProbe()
{
    signalThreadShouldExit();
    canceller.cancel();
    wake.signal();
    stopThread (-1);
}

void NetworkProbe::request()
{
    const auto interval = minimumIntervalMs.load();

    if (interval > 0 && answered.load()
        && juce::Time::getMillisecondCounter() - lastEnd.load() < (juce::uint32) interval)
        return;

    if (pending.exchange (true))
        return;

    if (! isThreadRunning())
        startThread();

    wake.signal();
}

void NetworkProbe::run()
{
    while (! threadShouldExit())
    {
        wake.wait (-1);

        if (threadShouldExit())
            break;

        if (! pending.load())
            continue;

        bool result = false;

        try
        {
            result = tevra::net::answersWithBody (tevra::net::probeAddress(), &canceller);
        }
        catch (...)
        {
        }

        if (threadShouldExit())
            break;

        answer.store (result, std::memory_order_release);
        lastEnd.store (juce::Time::getMillisecondCounter());
        answered.store (true, std::memory_order_release);
        pending.store (false);
    }
}
