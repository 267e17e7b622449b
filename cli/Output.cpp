#include "Output.h"

#include "device/TerminalText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tevra::cli
{
namespace json
{
Value text (const std::string& utf8)
{
    return utf8;
}

Value integer (int64_t value)
{
    return value;
}

Value seconds (double value)
{
    const auto rounded = std::round (value * 1000.0) / 1000.0;
    return std::isfinite (rounded) ? rounded : std::isfinite (value) ? value : 0.0;
}

Value object (std::initializer_list<Member> members)
{
    auto object = Value::object();
    for (auto& member : members)
        object[member.key] = std::move (member.value);
    return object;
}

Value array (std::vector<Value> items)
{
    auto array = Value::array();
    array.get_ref<Value::array_t&>() = std::move (items);
    return array;
}
} // namespace json

namespace
{
// nlohmann-json's escaping and numbers, with the spaces after ':' and ',' that tevra-flash has
// always printed.
void appendJson (std::string& out, const json::Value& value)
{
    const auto scalar = [&out] (const json::Value& v) { out += v.dump (-1, ' ', true, json::Value::error_handler_t::replace); };

    if (value.is_object())
    {
        out += '{';
        for (auto member = value.begin(); member != value.end(); ++member)
        {
            if (member != value.begin())
                out += ", ";
            scalar (member.key());
            out += ": ";
            appendJson (out, member.value());
        }
        out += '}';
    }
    else if (value.is_array())
    {
        out += '[';
        for (auto item = value.begin(); item != value.end(); ++item)
        {
            if (item != value.begin())
                out += ", ";
            appendJson (out, *item);
        }
        out += ']';
    }
    else
    {
        scalar (value);
    }
}
} // namespace

void printLine (const json::Value& value)
{
    std::string line;
    appendJson (line, value);
    line += '\n';

    static std::mutex printing;
    const std::lock_guard<std::mutex> guard (printing);
    std::fputs (line.c_str(), stdout);
    std::fflush (stdout);
}

std::string sizeText (double bytes)
{
    static const char* const units[] = { "B", "KiB", "MiB", "GiB" };
    int unit = 0;

    while (bytes >= 1024.0 && unit < 3)
    {
        bytes /= 1024.0;
        ++unit;
    }

    char text[32];
    std::snprintf (text, sizeof (text), unit == 0 || bytes >= 100 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string durationText (double seconds)
{
    // A journal's figure is anyone's: beyond a few decades it says nothing more, and lround
    // would overflow.
    const double shown = seconds > 0 ? std::min (seconds, 1e9) : 0.0;
    const auto whole = static_cast<long> (std::lround (shown));
    char text[32];

    if (whole >= 60)
        std::snprintf (text, sizeof (text), "%ld min %02ld s", whole / 60, whole % 60);
    else
        std::snprintf (text, sizeof (text), "%ld s", whole);

    return text;
}

size_t terminalColumns (int fd)
{
    winsize size {};
    if (::ioctl (fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
        return size.ws_col;

    if (const char* columns = std::getenv ("COLUMNS"); columns != nullptr)
        if (const long value = std::strtol (columns, nullptr, 10); value > 1 && value < 10000)
            return static_cast<size_t> (value);

    return 80;
}

std::string fitToColumns (const std::string& text, size_t columns)
{
    std::string out;
    size_t used = 0;

    for (size_t at = 0; at < text.size();)
    {
        const auto lead = static_cast<unsigned char> (text[at]);
        const size_t length = std::min<size_t> (lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1,
                                                text.size() - at);
        const size_t width = lead < 0x80 ? 1 : 2;

        if (used + width > columns - 1)
            break;

        if (lead < 0x20 || lead == 0x7F)
            out += '?';
        else
            out.append (text, at, length);

        used += width;
        at += length;
    }

    return out;
}

std::string progressText (const Messages& text, uint64_t done, uint64_t total, double elapsed, size_t columns)
{
    const int percent = total > 0 ? static_cast<int> (done * 100 / total) : 0;
    char head[160];
    std::snprintf (head, sizeof (head), text.progressLine, percent, sizeText (static_cast<double> (done)).c_str(),
                   sizeText (static_cast<double> (total)).c_str());

    std::string tail;
    if (elapsed >= 0.5 && done > 0)
    {
        const double rate = static_cast<double> (done) / elapsed;
        char line[160];
        std::snprintf (line, sizeof (line), text.rateAndLeft, sizeText (rate).c_str(),
                       durationText (static_cast<double> (total - done) / rate).c_str());
        tail = line;
    }

    const auto fits = [columns] (const std::string& line) { return fitToColumns (line, columns) == line; };

    if (fits (head + tail))
        return head + tail;
    if (fits (head))
        return head;

    char percentOnly[16];
    std::snprintf (percentOnly, sizeof (percentOnly), "%3d%%", percent);
    return fitToColumns (percentOnly, columns);
}

ProgressBoard::ProgressBoard (size_t count) : lines (count) {}

void ProgressBoard::drawLocked()
{
    std::string out;

    // Up to the block's first line, then every line cleared and written again.
    if (drawnLines > 0)
        out += "\033[" + std::to_string (drawnLines) + "A";

    // Measured at each drawing: the terminal may have been resized since.
    const auto columns = terminalColumns (STDERR_FILENO);
    for (auto& line : lines)
        out += "\r\033[K" + fitToColumns (line, columns) + "\n";

    drawnLines = lines.size();
    lastDrawn = std::chrono::steady_clock::now();
    std::fputs (out.c_str(), stderr);
    std::fflush (stderr);
}

void ProgressBoard::set (size_t index, std::string text, bool now)
{
    const std::lock_guard<std::mutex> guard (lock);

    if (index >= lines.size())
        return;

    lines[index] = std::move (text);

    if (now || drawnLines == 0 || std::chrono::steady_clock::now() - lastDrawn >= std::chrono::milliseconds (100))
        drawLocked();
}

void ProgressBoard::say (std::FILE* stream, const std::string& line)
{
    const std::lock_guard<std::mutex> guard (lock);

    if (! ::isatty (::fileno (stream)))
    {
        std::fputs (line.c_str(), stream);
        std::fflush (stream);
        return;
    }

    // The block is cleared, the line takes its place and the block comes again below it.
    if (drawnLines > 0)
    {
        std::fprintf (stderr, "\033[%zuA\r\033[J", drawnLines);
        std::fflush (stderr);
        drawnLines = 0;
    }

    std::fputs (line.c_str(), stream);
    std::fflush (stream);
    drawLocked();
}

Progress::Progress (ProgressStyle s, const Messages& t, std::string d) : style (s), text (t), device (std::move (d)) {}

Progress::Progress (ProgressStyle s, const Messages& t, std::string d, std::string l, ProgressBoard* b, size_t index)
    : style (s), text (t), device (std::move (d)), label (std::move (l)), board (b), boardIndex (index)
{
}

std::string Progress::line (uint64_t done, uint64_t total, double elapsed, size_t columns) const
{
    return progressText (text, done, total, elapsed, columns);
}

void Progress::update (uint64_t done, uint64_t total)
{
    const auto now = Clock::now();

    if (! running)
    {
        running = true;
        started = now;
        lastShown = now - std::chrono::hours (1);
    }

    const double elapsed = std::chrono::duration<double> (now - started).count();
    const int percent = total > 0 ? static_cast<int> (done * 100 / total) : 0;
    const bool end = done >= total;

    switch (style)
    {
        case ProgressStyle::json:
            if (percent == lastPercent)
                return;
            lastPercent = percent;
            printLine (json::object ({ { "event", "progress" },
                                       { "device", json::text (device) },
                                       { "bytes", json::integer (static_cast<int64_t> (done)) },
                                       { "total", json::integer (static_cast<int64_t> (total)) },
                                       { "percent", percent },
                                       { "seconds", json::seconds (elapsed) } }));
            return;

        case ProgressStyle::terminal:
            if (board != nullptr)
            {
                if (end && lastPercent == 100)
                    return;
                lastPercent = percent;
                // The board cuts the line to the terminal; the label goes first.
                board->set (boardIndex, label + line (done, total, elapsed, 10000), end);
                return;
            }
            if (end ? lastPercent == 100 : now - lastShown < std::chrono::milliseconds (100))
                return;
            lastPercent = percent;
            lastShown = now;
            // Back to the line's start, the new text, and the rest of the old one cleared: the line
            // is cut to the terminal's width, so it never wraps and stays one line.
            std::fprintf (stderr, "\r%s\033[K", line (done, total, elapsed, terminalColumns (STDERR_FILENO)).c_str());
            std::fflush (stderr);
            lineOpen = true;
            return;

        case ProgressStyle::plain:
            if (! end && now - lastShown < std::chrono::seconds (10))
                return;
            if (end && lastPercent == 100)
                return;
            lastShown = now;
            lastPercent = percent;
            std::fprintf (stderr, "%s%s\n", label.c_str(), line (done, total, elapsed, 10000).c_str());
            std::fflush (stderr);
            return;
    }
}

void Progress::finish()
{
    if (lineOpen)
    {
        std::fputc ('\n', stderr);
        std::fflush (stderr);
        lineOpen = false;
    }
}
} // namespace tevra::cli
