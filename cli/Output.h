// Output helpers of tevra-flash: JSON objects one a line, sizes and durations for people, and
// the progress display (an updating line on a terminal, plain lines otherwise, or JSON events).
#pragma once

#include "Messages.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace tevra::cli
{
// A JSON value already written out.
struct Json
{
    std::string text;

    static Json string (const std::string& value);
    static Json number (uint64_t value);
    static Json number (double value);
    static Json boolean (bool value);
    static Json null() { return { "null" }; }
    static Json object (std::initializer_list<std::pair<const char*, Json>> members);
    static Json object (const std::vector<std::pair<std::string, Json>>& members);
    static Json array (const std::vector<Json>& items);
};

// Writes the object and a newline to out, then flushes, so a reader gets each event at once.
void printLine (std::FILE* out, const Json& object);

// "1.5 MiB", "812 KiB", "96 B".
std::string sizeText (double bytes);
// "2 min 05 s", "12 s".
std::string durationText (double seconds);

// How progress is shown.
enum class ProgressStyle
{
    terminal,  // one line, rewritten in place (\r) at most ten times a second
    plain,     // a line at the start, about every ten seconds, and at the end
    json,      // {"event":"progress",...} on standard output when the whole percent changes
};

class Progress
{
public:
    Progress (ProgressStyle style, const Messages& text, std::string device);

    // Bytes done of total; the first call starts the clock.
    void update (uint64_t done, uint64_t total);
    // Ends the updating line, if any.
    void finish();

private:
    std::string line (uint64_t done, uint64_t total, double elapsed) const;

    using Clock = std::chrono::steady_clock;

    ProgressStyle style;
    const Messages& text;
    std::string device;
    Clock::time_point started, lastShown;
    bool running = false, lineOpen = false;
    int lastPercent = -1;
};
} // namespace tevra::cli
