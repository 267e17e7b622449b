#pragma once

#include <juce_core/juce_core.h>

// Where the updater goes on the network, and the one way it makes requests.
namespace tevra::net
{
// Every request gives up connecting after this long; JUCE applies the same figure as a
// low-speed limit (100 bytes/s for that long), so a stalled transfer ends too.
constexpr int connectionTimeoutMs = 10000;
constexpr int maxRedirects = 5;

// The probe's address: TEVRA_PROBE_URL from the environment, else the build's setting.
juce::String probeAddress();

// The catalogue service's base address (scheme and host, no path): TEVRA_CATALOGUE_URL
// from the environment, else the build's setting. Trailing slashes are dropped.
juce::String catalogueBaseAddress();

// The catalogue query's address without parameters: the base address + "/api/v2/firmwares".
juce::String catalogueQueryAddress();

// The options of every request: GET with the parameters in the address, no extra headers,
// at most five redirects, and the connection time-out. statusCode may be null.
juce::URL::InputStreamOptions requestOptions (int* statusCode = nullptr);
} // namespace tevra::net
