#include "Output.h"

#include <cinttypes>
#include <cmath>

namespace tevra::cli
{
Json Json::string (const std::string& value)
{
    std::string out = "\"";

    for (const unsigned char c : value)
    {
        switch (c)
        {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20)
                {
                    char escaped[8];
                    std::snprintf (escaped, sizeof (escaped), "\\u%04x", c);
                    out += escaped;
                }
                else
                {
                    out += static_cast<char> (c);  // UTF-8 passes through
                }
        }
    }

    return { out + "\"" };
}

Json Json::number (uint64_t value)
{
    return { std::to_string (value) };
}

Json Json::number (double value)
{
    char text[32];
    std::snprintf (text, sizeof (text), "%.3f", std::isfinite (value) ? value : 0.0);
    return { text };
}

Json Json::boolean (bool value)
{
    return { value ? "true" : "false" };
}

Json Json::object (std::initializer_list<std::pair<const char*, Json>> members)
{
    std::vector<std::pair<std::string, Json>> list;
    for (auto& member : members)
        list.emplace_back (member.first, member.second);
    return object (list);
}

Json Json::object (const std::vector<std::pair<std::string, Json>>& members)
{
    std::string out = "{";

    for (auto& member : members)
    {
        if (out.size() > 1)
            out += ",";
        out += string (member.first).text + ":" + member.second.text;
    }

    return { out + "}" };
}

Json Json::array (const std::vector<Json>& items)
{
    std::string out = "[";

    for (auto& item : items)
    {
        if (out.size() > 1)
            out += ",";
        out += item.text;
    }

    return { out + "]" };
}

void printLine (std::FILE* out, const Json& object)
{
    std::fprintf (out, "%s\n", object.text.c_str());
    std::fflush (out);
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
            printLine (stdout, Json::object ({ { "event", Json::string ("progress") },
                                               { "device", Json::string (device) },
                                               { "bytes", Json::number (done) },
                                               { "total", Json::number (total) },
                                               { "percent", Json::number (static_cast<uint64_t> (percent)) },
                                               { "seconds", Json::number (elapsed) } }));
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
