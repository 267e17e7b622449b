#pragma once

#include <juce_core/juce_core.h>

// Where the updater goes on the network, and the one way it makes requests.
namespace tevra::net
{
// Every request gives up connecting after this long; redirects followed in a row at most.
constexpr int connectionTimeoutMs = 10000;
constexpr int maxRedirects = 5;

// The probe's address: TEVRA_PROBE_URL from the environment, else the build's setting.
juce::String probeAddress();

// The catalogue service's base address (scheme and host, no path): TEVRA_CATALOGUE_URL
// from the environment when it is https, or http to this machine (127.0.0.1, ::1, localhost);
// else the build's setting, and a line on standard error says why. Trailing slashes are dropped.
juce::String catalogueBaseAddress();

// The catalogue query's address without parameters: the base address + "/api/v2/firmwares".
juce::String catalogueQueryAddress();
} // namespace tevra::net
