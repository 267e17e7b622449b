// Where the device layer's diagnostic lines go. Library code never prints: it hands each line to
// the caller's function, and the default writes it where the window has always written it.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace tevra
{
enum class LogChannel
{
    output,  // standard output by default
    error,   // standard error by default
};

// One line, with its newline.
using LogFunction = std::function<void (LogChannel, const std::string& line)>;

inline void writeToStandardStreams (LogChannel channel, const std::string& line)
{
    auto* stream = channel == LogChannel::error ? stderr : stdout;
    std::fputs (line.c_str(), stream);
    std::fflush (stream);
}

inline void logLine (const LogFunction& log, LogChannel channel, const std::string& line)
{
    if (log)
        log (channel, line);
    else
        writeToStandardStreams (channel, line);
}
} // namespace tevra
