// Measures the message-thread stalls of a running JUCE program from outside, through the X
// server: the program is left unchanged.
//
// JUCE answers each XdndPosition client message with an XdndStatus, and it sends that answer
// from its message thread. The probe opens a drag (XdndEnter, protocol version 3) from a window
// of its own over the program's window and sends a position every 20 ms without waiting for the
// answers; a blocked message thread shows up as a gap between answers as long as the block.
// The drag offers one type nobody accepts, so the program never asks for data and never sees
// a file hovering over it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace stall
{
struct StallFigures
{
    double seconds = 0;      // length of the measurement
    size_t sent = 0;         // positions sent
    size_t answers = 0;      // statuses received
    double maxGapMs = 0;     // longest time without an answer (the open gap at the end included)
    double p99GapMs = 0;     // 99th percentile of the gaps between answers
    size_t gapsOver250 = 0;  // gaps longer than 250 ms
    double openGapMs = 0;    // the gap still open at the end (a block may go on past it)
    std::vector<double> longestGapsMs; // the few longest gaps, longest first
    struct Stall { double startMs, lengthMs; };
    std::vector<Stall> stallsOver250; // where each gap over 250 ms began (ms from the start), in order
};

// Figures from the arrival times of the answers (ms since any fixed point, ascending) and the
// time the measurement ended; the gap still open at the end counts as a gap.
StallFigures summarise (const std::vector<double>& answerTimesMs, double endMs);

class XdndStallProbe
{
public:
    // Connects to the display and waits up to findTimeout for a viewable window with this title
    // (WM_NAME or _NET_WM_NAME). Throws std::runtime_error when either fails.
    XdndStallProbe (const std::string& displayName, const std::string& windowTitle,
                    std::chrono::milliseconds findTimeout);
    ~XdndStallProbe();

    XdndStallProbe (const XdndStallProbe&) = delete;
    XdndStallProbe& operator= (const XdndStallProbe&) = delete;

    // Sends positions and collects answers until stop is set or the limit has passed
    // (a limit of zero: only stop ends it). Call once.
    StallFigures run (const std::atomic<bool>& stop, std::chrono::milliseconds limit);

    static constexpr std::chrono::milliseconds interval { 20 };

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
} // namespace stall
