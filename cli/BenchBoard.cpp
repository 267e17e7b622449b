#include "BenchBoard.h"

#include "Context.h"
#include "Output.h"

#include <algorithm>
#include <cctype>
#include <unistd.h>

namespace tevra::cli
{
namespace
{
std::string padded (std::string text, size_t width)
{
    // Wide characters take two cells; the pad only has to line up the ASCII a port gives.
    if (text.size() < width)
        text.append (width - text.size(), ' ');
    return text;
}
} // namespace

std::string portLineText (const WatchMessages& text, const PortLine& line, size_t columns)
{
    std::string out = padded (line.busPath, 9) + padded (line.serial.empty() ? std::string ("-") : terminalText (line.serial), 16);

    if (line.phase == PortLine::Phase::empty)
        out += text.empty;
    else
    {
        std::string phase = text.phases[static_cast<int> (line.phase)];
        if (line.phase == PortLine::Phase::failed && ! line.cause.empty())
            phase += ": " + line.cause;
        out += line.phase == PortLine::Phase::writing ? padded (phase, 12) : phase;
        if (line.phase == PortLine::Phase::writing && line.percent >= 0)
        {
            char percent[8];
            std::snprintf (percent, sizeof (percent), "%3d%%", line.percent);
            out += percent;
        }
    }

    if (line.done())
        out += std::string ("  ") + text.next;
    else if (! line.last.empty())
        out += "  " + format (text.lastOutcome, line.last);

    return fitToColumns (out, columns);
}

bool busPathBefore (const std::string& a, const std::string& b)
{
    // Number by number; a path that is the start of the other goes first.
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size())
    {
        if (std::isdigit (static_cast<unsigned char> (a[i])) && std::isdigit (static_cast<unsigned char> (b[j])))
        {
            size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit (static_cast<unsigned char> (a[ei])))
                ++ei;
            while (ej < b.size() && std::isdigit (static_cast<unsigned char> (b[ej])))
                ++ej;
            const auto na = std::stoul (a.substr (i, ei - i)), nb = std::stoul (b.substr (j, ej - j));
            if (na != nb)
                return na < nb;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

BenchBoard::BenchBoard (const WatchMessages& t, bool isLive) : text (t), live (isLive) {}

void BenchBoard::drawLocked()
{
    if (! live)
        return;

    std::string out;
    if (drawnLines > 0)
        out += "\033[" + std::to_string (drawnLines) + "A";

    const auto columns = terminalColumns (STDERR_FILENO);
    out += "\r\033[K" + fitToColumns (countLine, columns) + "\n";
    for (auto& port : ports)
        out += "\r\033[K" + portLineText (text, port, columns) + "\n";

    drawnLines = ports.size() + 1;
    lastDrawn = std::chrono::steady_clock::now();
    std::fputs (out.c_str(), stderr);
    std::fflush (stderr);
}

void BenchBoard::set (const PortLine& line)
{
    const std::lock_guard<std::mutex> guard (lock);
    auto at = std::find_if (ports.begin(), ports.end(), [&] (const PortLine& p) { return p.busPath == line.busPath; });
    if (at == ports.end())
        at = ports.insert (std::upper_bound (ports.begin(), ports.end(), line,
                                             [] (const PortLine& a, const PortLine& b) { return busPathBefore (a.busPath, b.busPath); }),
                           line);
    else
        *at = line;
    drawLocked();
}

void BenchBoard::percent (const std::string& busPath, int value)
{
    const std::lock_guard<std::mutex> guard (lock);
    for (auto& port : ports)
        if (port.busPath == busPath && port.percent != value)
        {
            port.percent = value;
            if (value == 100 || std::chrono::steady_clock::now() - lastDrawn >= std::chrono::milliseconds (100))
                drawLocked();
        }
}

void BenchBoard::phase (const std::string& busPath, PortLine::Phase value)
{
    const std::lock_guard<std::mutex> guard (lock);
    for (auto& port : ports)
        if (port.busPath == busPath)
        {
            port.phase = value;
            drawLocked();
        }
}

void BenchBoard::counts (unsigned written, unsigned failed, unsigned already)
{
    const std::lock_guard<std::mutex> guard (lock);
    countLine = format (text.counts, std::to_string (written), std::to_string (failed), std::to_string (already));
    drawLocked();
}

void BenchBoard::say (std::FILE* stream, const std::string& line)
{
    const std::lock_guard<std::mutex> guard (lock);

    if (live && drawnLines > 0 && ::isatty (::fileno (stream)))
    {
        std::fprintf (stderr, "\033[%zuA\r\033[J", drawnLines);
        std::fflush (stderr);
        drawnLines = 0;
    }

    std::fputs (line.c_str(), stream);
    std::fflush (stream);
    if (drawnLines == 0)
        drawLocked();
}
} // namespace tevra::cli
