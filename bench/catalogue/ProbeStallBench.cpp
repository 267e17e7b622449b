// Measures what the reachability probe costs the message thread and the network: a 500 ms
// timer asks for the network state the way the dialog does, while a 5 ms heartbeat timer
// records the longest gap between its ticks (the longest stall of the message thread).
// Bytes are counted by the test server: what it managed to send for the probe page.
//
//   catalogue_probe_bench [seconds per scenario, default 60]

#include "catalogue/NetworkProbe.h"
#include <juce_gui_basics/juce_gui_basics.h>
#include "CatalogueServer.h"

#include <cstdio>
#include <functional>

namespace
{
struct Heartbeat : juce::Timer
{
    Heartbeat() { last = juce::Time::getMillisecondCounterHiRes(); startTimer (5); }
    ~Heartbeat() override { stopTimer(); }

    void timerCallback() override
    {
        const auto now = juce::Time::getMillisecondCounterHiRes();
        longestGap = juce::jmax (longestGap, now - last);
        last = now;
    }

    double last = 0, longestGap = 0;
};

struct Ticker : juce::Timer
{
    explicit Ticker (std::function<void()> f) : tick (std::move (f)) { startTimer (500); }
    ~Ticker() override { stopTimer(); }
    void timerCallback() override { tick(); ++ticks; }

    std::function<void()> tick;
    int ticks = 0;
};

juce::int64 probeBytesSent (CatalogueServer& server)
{
    // Server statistics are read through a plain request (not counted under "/").
    juce::StreamingSocket socket;
    if (! socket.connect ("127.0.0.1", server.port(), 2000))
        return -1;
    const char request[] = "GET /__stats HTTP/1.0\r\n\r\n";
    socket.write (request, (int) sizeof (request) - 1);
    juce::MemoryOutputStream answer;
    char buffer[2048];
    while (socket.waitUntilReady (true, 5000) == 1)
    {
        const int n = socket.read (buffer, sizeof (buffer), false);
        if (n <= 0)
            break;
        answer.write (buffer, (size_t) n);
    }
    auto stats = juce::JSON::parse (answer.toString().fromFirstOccurrenceOf ("\r\n\r\n", false, false));
    return (juce::int64) stats.getProperty ("/", 0);
}

void report (const char* name, double longestStall, int ticks, CatalogueServer* server, int seconds)
{
    const auto bytes = server != nullptr ? probeBytesSent (*server) : 0;
    const int probes = server != nullptr ? server->requestsTo ("/").size() : -1;
    std::printf ("%-40s longest stall %8.1f ms  ticks %4d  probes %4d  probe bytes/min %10.0f\n",
                 name, longestStall, ticks, probes, (double) bytes * 60.0 / seconds);
    std::fflush (stdout);
}

// The dialog's way: a 500 ms timer that only reads the asynchronous probe's latest answer.
void runAsync (const char* name, int seconds, CatalogueServer* server, const juce::String& address,
               int minimumIntervalMs = 0)
{
    ScopedEnvironment env ("TEVRA_PROBE_URL", address);
    if (server != nullptr)
        server->reset();

    NetworkProbe probe;
    probe.setMinimumInterval (minimumIntervalMs);
    Heartbeat heartbeat;
    Ticker ticker ([&] { probe.request(); (void) probe.latestAnswer(); });
    juce::MessageManager::getInstance()->runDispatchLoopUntil (seconds * 1000);
    report (name, heartbeat.longestGap - 5.0, ticker.ticks, server, seconds);
}

// A probe that blocks the message thread, called every 500 ms: the stall is the call's
// duration. (Run from a plain loop: JUCE's timer thread keeps posting timer messages while
// the message thread is blocked, so a blocking timer callback never lets the loop return.)
void runBlocking (const char* name, int seconds, CatalogueServer* server, const juce::String& address,
                  const std::function<void()>& probe)
{
    ScopedEnvironment env ("TEVRA_PROBE_URL", address);
    if (server != nullptr)
        server->reset();

    const auto end = juce::Time::getMillisecondCounterHiRes() + seconds * 1000.0;
    double longest = 0;
    int ticks = 0;

    while (juce::Time::getMillisecondCounterHiRes() < end)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        probe();
        const auto took = juce::Time::getMillisecondCounterHiRes() - start;
        longest = juce::jmax (longest, took);
        ++ticks;

        if (took < 500)
            juce::Thread::sleep ((int) (500 - took));
    }

    report (name, longest, ticks, server, seconds);
}
} // namespace

int main (int argc, char** argv)
{
    const int seconds = argc > 1 ? juce::jmax (1, atoi (argv[1])) : 60;
    juce::ScopedJuceInitialiser_GUI juce;

    // A home page of a size typical for a large portal; a small send buffer, so that what the
    // server counts as sent is close to what reached the probe before it closed.
    CatalogueServer server ({ "--probe-size", juce::String (300 * 1024), "--sndbuf", "8192" });
    BlackHole hole;

    if (! server.isRunning() || hole.port() <= 0)
    {
        std::fprintf (stderr, "cannot start the test server\n");
        return 1;
    }

    const auto answering = server.base() + "/";
    const auto silent = hole.base() + "/";

    std::printf ("%d s per scenario, probe page %d bytes\n", seconds, 300 * 1024);

    runAsync ("async probe, answering", seconds, &server, answering);
    runAsync ("async probe, 5 s apart, answering", seconds, &server, answering, 5000);
    runAsync ("async probe, black-holed", seconds, nullptr, silent);
    runBlocking ("blocking first-byte probe, answering", seconds, &server, answering, [] { (void) isNetworkReachable(); });
    runBlocking ("blocking first-byte probe, black-holed", seconds, nullptr, silent, [] { (void) isNetworkReachable(); });
    runBlocking ("blocking whole-page read, answering", seconds, &server, answering,
                 [&] { (void) juce::URL (answering).readEntireTextStream(); });

    juce::DeletedAtShutdown::deleteAll();
    return 0;
}
