#include "catalogue/NetworkProbe.h"
#include "catalogue/NetworkSettings.h"

namespace tevra::net
{
namespace
{
GetOptions probeOptions (const ProbeSettings& settings)
{
    // Any status counts, an error page too: what matters is that something answered. Nothing of
    // the answer is used, so any http(s) redirect may be followed.
    GetOptions options;
    options.readAnyStatus = true;
    options.maxRedirects = maxRedirects;
    options.mayFollow = [] (const juce::String&, const juce::String& to) { return isWebAddress (to); };
    options.connectTimeout = settings.timeOut;
    // As long as the connection time-out without a byte ends it; twice that in all, so that
    // headers trickling in byte by byte cannot keep it going either.
    options.deadlines.stall = settings.timeOut;
    options.deadlines.total = 2 * settings.timeOut;
    options.certificateAuthorities = settings.certificateAuthorities;
    return options;
}

bool firstByteArrives (HttpGet& get, const juce::String& address, const ProbeSettings& settings)
{
    auto options = probeOptions (settings);
    options.limit = 1;
    options.stopAtLimit = true;

    juce::MemoryBlock first;
    const auto result = get.run (address, options, first);
    return result.outcome == GetOutcome::complete && first.getSize() == 1;
}
} // namespace

bool answersWithBody (const juce::String& address, RequestCanceller* canceller, const ProbeSettings& settings)
{
    HttpGet get (canceller);
    return firstByteArrives (get, address, settings);
}

//==============================================================================
ProbeConnection::ProbeConnection (RequestCanceller* c, ProbeSettings s) : canceller (c), settings (std::move (s)) {}

ProbeConnection::~ProbeConnection() = default;

bool ProbeConnection::probe (const juce::String& address)
{
    if (get == nullptr)
        get = std::make_unique<HttpGet> (canceller);

    auto options = probeOptions (settings);
    options.headOnly = true;

    juce::MemoryBlock none;
    const auto head = get->run (address, options, none);

    if (head.outcome == GetOutcome::complete && head.announcedLength >= 0)
        return head.announcedLength > 0;

    // Nothing says how long the body would be: read its first byte, as the one-off probe does
    // (leaving the rest unread ends that connection, so such a host costs one a probe).
    if (head.outcome == GetOutcome::complete && firstByteArrives (*get, address, settings))
        return true;

    // A connection that failed may be half dead (a changed network, a silent middlebox): the
    // next probe starts from a new one rather than trying it again.
    get.reset();
    return false;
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
    // Lives on this thread only; its kept connection goes when the thread ends.
    tevra::net::ProbeConnection connection (&canceller);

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
            result = connection.probe (tevra::net::probeAddress());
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
