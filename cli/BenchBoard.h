// What tevra-flash watch shows of its bench: on a terminal a block on standard error, redrawn in
// place, with the running count and one line per port (bus path, serial, phase, percent, the
// port's last outcome); lines said while it is up go above it. Without a terminal the block is
// not drawn and each event is a line of its own (say). Any thread.
#pragma once

#include "WatchText.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace tevra::cli
{
struct PortLine
{
    enum class Phase
    {
        queued,      // waiting for a free job (--jobs)
        reaching,    // found again, switched into DFU mode
        writing,
        restarting,  // written, waiting for its restart
        written,
        failed,      // failed or refused: cause says why
        stopped,
        already,     // already written with this file: left alone
        empty,       // its unit was unplugged
    };

    std::string busPath, serial;
    Phase phase = Phase::empty;
    int percent = -1;      // while writing
    std::string cause;     // failed: why
    std::string last;      // the port's last outcome, "written TP1AA5000017"

    bool done() const { return phase == Phase::written || phase == Phase::failed || phase == Phase::already; }
};

// The port's line for a terminal `columns` wide, never wider.
std::string portLineText (const WatchMessages& text, const PortLine& line, size_t columns);

// Bus paths in the order of their numbers: 1-2 before 1-10, 1-4 before 1-4.1.
bool busPathBefore (const std::string& a, const std::string& b);

class BenchBoard
{
public:
    BenchBoard (const WatchMessages& text, bool live);

    bool isLive() const noexcept { return live; }

    // The port's line, added when it is new; redrawn at once.
    void set (const PortLine& line);
    // The percent of the port's write; redrawn at most ten times a second.
    void percent (const std::string& busPath, int percent);
    // The phase of the port's write, as its session reports it.
    void phase (const std::string& busPath, PortLine::Phase phase);
    void counts (unsigned written, unsigned failed, unsigned already);

    // A whole line (with its newline): above the block on a terminal, as it is elsewhere.
    void say (std::FILE* stream, const std::string& line);

private:
    void drawLocked();

    const WatchMessages& text;
    const bool live;
    std::mutex lock;
    std::string countLine;
    std::vector<PortLine> ports;  // in bus-path order
    size_t drawnLines = 0;
    std::chrono::steady_clock::time_point lastDrawn;
};
} // namespace tevra::cli
