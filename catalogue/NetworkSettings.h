#pragma once

#include <juce_core/juce_core.h>
#include <functional>

// Where the updater goes on the network, and the one way it makes requests.
namespace tevra::net
{
// Every request gives up connecting after this long; redirects followed in a row at most.
constexpr int connectionTimeoutMs = 10000;
constexpr int maxRedirects = 5;

// The probe's address: TEVRA_PROBE_URL from the environment, else the build's setting.
juce::String probeAddress();

// Where a line goes that the network code has to say without being asked (no newline at its end).
using LogLine = std::function<void (const juce::String&)>;

// Writes the line and a newline to standard error.
void printToStandardError (const juce::String& line);

// The catalogue service's base address (scheme and host, no path): TEVRA_CATALOGUE_URL
// from the environment when it is https, or http to this machine (127.0.0.1, ::1, localhost);
// else the build's setting, and a line to log says why (once for each refused value in the
// process: a refused override is also reported to standard error when the program starts).
// Trailing slashes are dropped.
juce::String catalogueBaseAddress (const LogLine& log = printToStandardError);

// Whether address is (or starts with) the build's catalogue setting while that is a placeholder:
// a host under ".invalid", which no resolver ever answers (the default until the maker's host is set).
bool isPlaceholderCatalogue (const juce::String& address);

// The catalogue query's address without parameters: the base address + "/api/v2/firmwares".
juce::String catalogueQueryAddress (const LogLine& log = printToStandardError);
} // namespace tevra::net
