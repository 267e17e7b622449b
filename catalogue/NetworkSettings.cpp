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

juce::String catalogueBaseAddress()
{
    auto base = settingOrDefault ("TEVRA_CATALOGUE_URL", TEVRA_DEFAULT_CATALOGUE_URL);

    // The override chooses where the catalogue, and so the firmware, comes from: it gets the
    // same rule as a file address. Said once for each refused value, not at every query.
    if (base != TEVRA_DEFAULT_CATALOGUE_URL && ! catalogue::isAcceptableFileAddress (base))
    {
        static std::mutex lock;
        static juce::String reported;
        const std::lock_guard<std::mutex> guard (lock);

        if (base != reported)
        {
            reported = base;
            std::fprintf (stderr, "TEVRA_CATALOGUE_URL refused (only https, or http to 127.0.0.1, ::1 or localhost): %s; "
                                  "using %s\n", base.toRawUTF8(), TEVRA_DEFAULT_CATALOGUE_URL);
            std::fflush (stderr);
        }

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

juce::String catalogueQueryAddress()
{
    return catalogueBaseAddress() + "/api/v2/firmwares";
}
} // namespace tevra::net
