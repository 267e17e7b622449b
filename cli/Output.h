// Output helpers of tevra-flash: JSON events one a line, sizes and durations for people, and
// the progress display (an updating line on a terminal, plain lines otherwise, or JSON events).
#pragma once

#include "Messages.h"

#include "device/TerminalText.h"

#include <juce_core/juce_core.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tevra::cli
{
// Builders of the JSON events, as values whose objects keep their members in the order given.
namespace json
{
using Value = nlohmann::ordered_json;

// A string of the text as it came: a device's need not be UTF-8, and printLine writes what is
// not (a stray byte, a sequence cut short) as U+FFFD.
Value text (const std::string& utf8);
Value integer (int64_t value);
// Seconds to the millisecond.
Value seconds (double value);
// A member of an object; its value is moved into the object, never copied (mutable: the
// elements of an initializer list are const).
struct Member
{
    Member (const char* k, Value v) : key (k), value (std::move (v)) {}
    const char* key;
    mutable Value value;
};
Value object (std::initializer_list<Member> members);
Value array (std::vector<Value> items);
} // namespace json

// Every text from outside that is printed for people goes through terminalText.
using tevra::terminalText;

// Writes the value on one line of standard output, then flushes, so a reader gets each event at
// once. Lines of several threads never mix. Only ASCII is written: the rest of Unicode as \uXXXX
// escapes, as are the controls JSON has no short escape for; ": " and ", " between members.
void printLine (const json::Value& value);

// "1.5 MiB", "812 KiB", "96 B".
std::string sizeText (double bytes);
// "2 min 05 s", "12 s".
std::string durationText (double seconds);

// The width of the terminal on fd: its window size, else COLUMNS, else 80.
size_t terminalColumns (int fd);

// text cut to fit columns - 1 cells, so that it never wraps (a wrapped line cannot be redrawn in
// place). Each character beyond ASCII counts as two cells (Chinese does): a line may end early,
// never late. A control character (a device's text may hold one) is shown as "?".
std::string fitToColumns (const std::string& text, size_t columns);

// The progress line of a write for a terminal columns wide: the percent and the byte counts, then
// rate and time left (elapsed seconds: only once there is something to divide); what does not
// fit is dropped, rate first, then the counts, and the rest cut.
std::string progressText (const Messages& text, uint64_t done, uint64_t total, double elapsed, size_t columns);

// How progress is shown.
enum class ProgressStyle
{
    terminal,  // one line, rewritten in place (\r) at most ten times a second
    plain,     // a line at the start, about every ten seconds, and at the end
    json,      // {"event":"progress",...} on standard output when the whole percent changes
};

// The progress of several writes at once on a terminal: one line each, a block on standard
// error redrawn in place (ANSI cursor movement), and other lines written above the block. Any
// thread.
class ProgressBoard
{
public:
    explicit ProgressBoard (size_t lines);

    // Line `index` of the block says text; redrawn at most ten times a second unless now.
    void set (size_t index, std::string text, bool now);
    // A whole line (with its newline) above the block; a stream that is not the terminal takes
    // it as it is.
    void say (std::FILE* stream, const std::string& line);

private:
    void drawLocked();

    std::mutex lock;
    std::vector<std::string> lines;
    size_t drawnLines = 0;  // of the block, on the screen now, the cursor below them
    std::chrono::steady_clock::time_point lastDrawn;
};

class Progress
{
public:
    Progress (ProgressStyle style, const Messages& text, std::string device);
    // One of several at once: plain lines start with the label; on a terminal it is line
    // `index` of the board, after the label.
    Progress (ProgressStyle style, const Messages& text, std::string device, std::string label,
              ProgressBoard* board, size_t index);

    // Bytes done of total; the first call starts the clock.
    void update (uint64_t done, uint64_t total);
    // Ends the updating line, if any.
    void finish();

private:
    std::string line (uint64_t done, uint64_t total, double elapsed, size_t columns) const;

    using Clock = std::chrono::steady_clock;

    ProgressStyle style;
    const Messages& text;
    std::string device;
    std::string label;
    ProgressBoard* board = nullptr;
    size_t boardIndex = 0;
    Clock::time_point started, lastShown;
    bool running = false, lineOpen = false;
    int lastPercent = -1;
};
} // namespace tevra::cli
