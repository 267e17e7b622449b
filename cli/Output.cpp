#include "Output.h"

#include <cmath>
#include <cstdio>

namespace tevra::cli
{
namespace json
{
juce::var text (const std::string& utf8)
{
    return juce::String::fromUTF8 (utf8.data(), static_cast<int> (utf8.size()));
}

juce::var integer (int64_t value)
{
    return static_cast<juce::int64> (value);
}

juce::var seconds (double value)
{
    return std::isfinite (value) ? std::round (value * 1000.0) / 1000.0 : 0.0;
}

juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto* object = new juce::DynamicObject();
    for (auto& member : members)
        object->setProperty (member.first, member.second);
    return object;
}

juce::var array (const std::vector<juce::var>& items)
{
    juce::Array<juce::var> list;
    for (auto& item : items)
        list.add (item);
    return list;
}
} // namespace json

void printLine (const juce::var& value)
{
    const auto written = juce::JSON::toString (value, true).toStdString();

    // juce::JSON writes a BEL character (a serial number or a version may hold one) as \a, which
    // JSON does not know. Outside strings it writes no backslash, so each one starts an escape.
    std::string line;
    line.reserve (written.size() + 1);

    for (size_t i = 0; i < written.size(); ++i)
    {
        if (written[i] == '\\' && i + 1 < written.size())
        {
            line += written[i + 1] == 'a' ? std::string ("\\u0007") : written.substr (i, 2);
            ++i;
            continue;
        }

        line += written[i];
    }

    line += '\n';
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
    const auto whole = static_cast<long> (std::lround (std::max (seconds, 0.0)));
    char text[32];

    if (whole >= 60)
        std::snprintf (text, sizeof (text), "%ld min %02ld s", whole / 60, whole % 60);
    else
        std::snprintf (text, sizeof (text), "%ld s", whole);

    return text;
}

Progress::Progress (ProgressStyle s, const Messages& t, std::string d) : style (s), text (t), device (std::move (d)) {}

std::string Progress::line (uint64_t done, uint64_t total, double elapsed) const
{
    const int percent = total > 0 ? static_cast<int> (done * 100 / total) : 0;
    char head[160];
    std::snprintf (head, sizeof (head), text.progressLine, percent, sizeText (static_cast<double> (done)).c_str(),
                   sizeText (static_cast<double> (total)).c_str());
    std::string out = head;

    // A rate only once there is something to divide.
    if (elapsed >= 0.5 && done > 0)
    {
        const double rate = static_cast<double> (done) / elapsed;
        char tail[160];
        std::snprintf (tail, sizeof (tail), text.rateAndLeft, sizeText (rate).c_str(),
                       durationText (static_cast<double> (total - done) / rate).c_str());
        out += tail;
    }

    return out;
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
            if (end ? lastPercent == 100 : now - lastShown < std::chrono::milliseconds (100))
                return;
            lastPercent = percent;
            lastShown = now;
            // Padded so that a shorter line covers the longer one before it.
            std::fprintf (stderr, "\r%-72s", line (done, total, elapsed).c_str());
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
            std::fprintf (stderr, "%s\n", line (done, total, elapsed).c_str());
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
