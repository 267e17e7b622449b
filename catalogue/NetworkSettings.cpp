#include "catalogue/NetworkSettings.h"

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

    while (base.endsWithChar ('/'))
        base = base.dropLastCharacters (1);

    return base;
}

juce::String catalogueQueryAddress()
{
    return catalogueBaseAddress() + "/api/v2/firmwares";
}

juce::URL::InputStreamOptions requestOptions (int* statusCode)
{
    return juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
        .withConnectionTimeoutMs (connectionTimeoutMs)
        .withNumRedirectsToFollow (maxRedirects)
        .withStatusCode (statusCode);
}
} // namespace tevra::net
