// What the reachability probe costs the network: connections opened and bytes moved a minute at
// the probe's rhythm (a probe every 500 ms), counted by a relay in front of the server, TLS
// handshakes included. Two ways of probing:
//   new connection: a GET of the page's first byte on a connection of its own each time (the
//                   probe thread's way before it kept its connection; still isNetworkReachable)
//   kept connection: the probe thread's way now (ProbeConnection: a HEAD on the kept connection)
// Two servers: the catalogue test server over plain http with a 300 KiB page (a large portal's
// home page), and an https server on loopback whose page is two bytes (the handshake's cost).
//
//   catalogue_probe_connections [seconds per scenario, default 60]

#include "catalogue/NetworkProbe.h"
#include "CatalogueServer.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

namespace
{
void measure (const char* server, const char* way, int seconds, CountingRelay& relay,
              const std::function<bool()>& probe)
{
    const auto connectionsBefore = relay.connections();
    const auto upBefore = relay.bytesToServer();
    const auto downBefore = relay.bytesToClient();

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    int probes = 0, answered = 0;

    // A probe at each 500 ms tick; one that overruns its tick skips the ticks it covered, as the
    // probe thread ignores requests while a probe is in flight.
    for (auto tick = start; tick < start + std::chrono::seconds (seconds); tick += std::chrono::milliseconds (500))
    {
        if (Clock::now() > tick + std::chrono::milliseconds (500))
            continue;

        std::this_thread::sleep_until (tick);
        ++probes;
        answered += probe() ? 1 : 0;
    }

    // Let the relay pass on what is still under way before counting.
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    const double perMinute = 60.0 / seconds;
    std::printf ("%-34s %-16s probes/min %5.0f  answered %5.0f  connections/min %6.1f  bytes/min to server %10.0f  to client %12.0f\n",
                 server, way, probes * perMinute, answered * perMinute, (relay.connections() - connectionsBefore) * perMinute,
                 (double) (relay.bytesToServer() - upBefore) * perMinute, (double) (relay.bytesToClient() - downBefore) * perMinute);
    std::fflush (stdout);
}
} // namespace

int main (int argc, char** argv)
{
    const int seconds = argc > 1 ? juce::jmax (1, atoi (argv[1])) : 60;

    CatalogueServer plain ({ "--probe-size", juce::String (300 * 1024) });
    SelfSignedServer tls;

    if (! plain.isRunning() || ! tls.isRunning())
    {
        std::fprintf (stderr, "cannot start the servers: %s\n", tls.problem.toRawUTF8());
        return 1;
    }

    CountingRelay plainRelay (plain.port()), tlsRelay (tls.port());
    const auto plainAddress = "http://127.0.0.1:" + juce::String (plainRelay.port()) + "/";
    const auto tlsAddress = "https://localhost:" + juce::String (tlsRelay.port()) + "/";

    tevra::net::ProbeSettings trusting;
    trusting.certificateAuthorities = tls.certificate();

    std::printf ("%d s per scenario, a probe every 500 ms; bytes are TCP payload through the relay\n", seconds);

    measure ("http, 300 KiB page (test server)", "new connection", seconds, plainRelay,
             [&] { return tevra::net::answersWithBody (plainAddress); });
    {
        tevra::net::ProbeConnection kept;
        measure ("http, 300 KiB page (test server)", "kept connection", seconds, plainRelay, [&] { return kept.probe (plainAddress); });
    }
    measure ("https, 2-byte page", "new connection", seconds, tlsRelay,
             [&] { return tevra::net::answersWithBody (tlsAddress, nullptr, trusting); });
    {
        tevra::net::ProbeConnection kept (nullptr, trusting);
        measure ("https, 2-byte page", "kept connection", seconds, tlsRelay, [&] { return kept.probe (tlsAddress); });
    }

    return 0;
}
