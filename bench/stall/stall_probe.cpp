// stall_probe: the longest message-thread stalls of a running TevraProgrammer, measured from
// outside through the X server (see XdndStallProbe.h).
//
//   stall_probe [--display :N] [--title TITLE] [--seconds S] [--find-timeout S]
//
// Runs for S seconds (0, the default: until SIGINT or SIGTERM), then prints the figures.
#include "XdndStallProbe.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace
{
// Written by the signal handler and polled by the probe's loop, which receives it by reference.
std::atomic<bool> stopRequested { false };

// Just sets the flag; the loop then ends normally and main still prints the figures.
void onSignal (int) { stopRequested = true; }

const char* const usage =
    "usage: stall_probe [--display :N] [--title TITLE] [--seconds S] [--find-timeout S]\n"
    "  --display       X display (default: $DISPLAY)\n"
    "  --title         title of the window to probe (default: TEVRA-Prog-Demo)\n"
    "  --seconds       measure for S seconds; 0 (default) until SIGINT/SIGTERM\n"
    "  --find-timeout  wait this long for the window to appear (default 30)\n";
} // namespace

int main (int argc, char** argv)
{
    std::string display, title = "TEVRA-Prog-Demo";
    double seconds = 0, findTimeout = 30;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        // A known option without a value as the last argument falls through to the usage text and
        // exit status 2.
        const bool hasValue = i + 1 < argc;
        if (a == "--display" && hasValue) display = argv[++i];
        else if (a == "--title" && hasValue) title = argv[++i];
        else if (a == "--seconds" && hasValue) seconds = std::atof (argv[++i]);
        else if (a == "--find-timeout" && hasValue) findTimeout = std::atof (argv[++i]);
        else
        {
            std::fputs (usage, a == "-h" || a == "--help" ? stdout : stderr);
            return a == "-h" || a == "--help" ? 0 : 2;
        }
    }

    // Installed before the probe exists, so from here on a signal sets the flag instead of ending
    // the process.
    std::signal (SIGINT, onSignal);
    std::signal (SIGTERM, onSignal);
    try
    {
        // Multiplied before the conversion to whole milliseconds, so fractions count: 0.5 becomes
        // 500.
        stall::XdndStallProbe probe (display, title, std::chrono::milliseconds (long (findTimeout * 1000)));
        // The default of 0 seconds becomes a zero limit, which leaves stopRequested as the only
        // way out of the loop.
        const auto f = probe.run (stopRequested, std::chrono::milliseconds (long (seconds * 1000)));
        // Without a reply the whole run would be one long gap, which would look like a stall even
        // if the window never answers drags, so it is reported as an error.
        if (f.answers == 0)
        {
            std::fprintf (stderr, "stall_probe: no answer from the window in %.1f s\n", f.seconds);
            return 1;
        }
        std::printf ("duration %.1f s  max gap %.0f ms  p99 %.0f ms  gaps > 250 ms %zu  (answers %zu of %zu positions;"
                     " longest:",
                     f.seconds, f.maxGapMs, f.p99GapMs, f.gapsOver250, f.answers, f.sent);
        for (const auto gap : f.longestGapsMs)
            std::printf (" %.0f", gap);
        std::printf (" ms)\n");
        // The open gap is already part of the maximum; this line tells that the stall had not
        // ended, so its real length may be greater.
        if (f.openGapMs > 250.0)
            std::printf ("still blocked at the end, for %.0f ms so far\n", f.openGapMs);
        return 0;
    }
    catch (const std::exception& e)
    {
        std::fprintf (stderr, "stall_probe: %s\n", e.what());
        return 1;
    }
}
