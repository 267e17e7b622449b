#include "catalogue/NetworkSettings.h"
#include "catalogue/CatalogueRules.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#ifndef TEVRA_DEFAULT_PROBE_URL
 #error "TEVRA_DEFAULT_PROBE_URL must be set by the build"
#endif
#ifndef TEVRA_DEFAULT_CATALOGUE_URL
 #error "TEVRA_DEFAULT_CATALOGUE_URL must be set by the build"
#endif

namespace tevra::net
{
namespace
{
juce::String settingOrDefault (const char* variable, const char* fallback)
{
    auto value = juce::SystemStats::getEnvironmentVariable (variable, {}).trim();
    return value.isNotEmpty() ? value : juce::String (fallback);
}
} // namespace

juce::String probeAddress()
{
    return settingOrDefault ("TEVRA_PROBE_URL", TEVRA_DEFAULT_PROBE_URL);
}

void printToStandardError (const juce::String& line)
{
    std::fprintf (stderr, "%s\n", line.toRawUTF8());
    std::fflush (stderr);
}

juce::String catalogueBaseAddress (const LogLine& log)
{
    auto base = settingOrDefault ("TEVRA_CATALOGUE_URL", TEVRA_DEFAULT_CATALOGUE_URL);

    // The override chooses where the catalogue, and so the firmware, comes from: it gets the
    // same rule as a file address. Said once for each refused value, not at every query.
    if (base != TEVRA_DEFAULT_CATALOGUE_URL && ! catalogue::isAcceptableFileAddress (base))
    {
        static std::mutex lock;
        static juce::String reported;
        bool firstTime = false;

        {
            const std::lock_guard<std::mutex> guard (lock);
            firstTime = base != reported;
            reported = base;
        }

        // Outside the lock: the log may ask for the address itself.
        if (firstTime && log)
            log ("TEVRA_CATALOGUE_URL refused (only https, or http to 127.0.0.1, ::1 or localhost): " + base
                 + "; using " + TEVRA_DEFAULT_CATALOGUE_URL);

        base = TEVRA_DEFAULT_CATALOGUE_URL;
    }

    while (base.endsWithChar ('/'))
        base = base.dropLastCharacters (1);

    return base;
}

namespace
{
// A refused override is reported when the program starts, not only at the first query.
const struct CheckOverrideAtStart
{
    CheckOverrideAtStart()
    {
        if (std::getenv ("TEVRA_CATALOGUE_URL") != nullptr)
            catalogueBaseAddress();
    }
} checkOverrideAtStart;
} // namespace

bool isPlaceholderCatalogue (const juce::String& address)
{
    const juce::String placeholder (TEVRA_DEFAULT_CATALOGUE_URL);
    const auto host = juce::URL (placeholder).getDomain().toLowerCase();
    return (host == "invalid" || host.endsWith (".invalid")) && address.startsWith (placeholder.trimCharactersAtEnd ("/"));
}

juce::String catalogueQueryAddress (const LogLine& log)
{
    return catalogueBaseAddress (log) + "/api/v2/firmwares";
}
} // namespace tevra::net
