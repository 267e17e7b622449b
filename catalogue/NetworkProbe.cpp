#include "catalogue/NetworkProbe.h"
#include "catalogue/NetworkSettings.h"

namespace tevra::net
{
bool answersWithBody (const juce::URL& address, RequestCanceller* canceller)
{
    HttpGet get (address, canceller);

    if (! get.open())
        return false;

    // Any status counts, an error page too: what matters is that something answered.
    char first = 0;
    return get.read (&first, 1) == 1;
}
} // namespace tevra::net

bool isNetworkReachable()
{
    try
    {
        return tevra::net::answersWithBody (juce::URL (tevra::net::probeAddress()));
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
            result = tevra::net::answersWithBody (juce::URL (tevra::net::probeAddress()), &canceller);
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
