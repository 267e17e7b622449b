#include "app/Language.h"

#include "TevraBinaryData.h"

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace tevra
{
namespace
{
// LANGUAGE lists languages in order of preference; its first entry is the user's language.
std::string firstEntry (const char* list)
{
    const std::string all (list);
    const auto colon = all.find (':');
    return colon == std::string::npos ? all : all.substr (0, colon);
}

bool isPlainLocale (const std::string& name)
{
    return name == "C" || name == "POSIX" || name.rfind ("C.", 0) == 0;
}
} // namespace

Language chooseLanguage (const EnvironmentLookup& environment)
{
    for (const char* name : { "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG" })
    {
        const char* value = environment (name);

        if (value == nullptr)
            continue;

        const auto locale = std::strcmp (name, "LANGUAGE") == 0 ? firstEntry (value) : std::string (value);

        if (locale.empty())
            continue;

        return locale.rfind ("zh", 0) == 0 || isPlainLocale (locale) ? Language::chinese : Language::english;
    }

    return Language::chinese;
}

Language chooseLanguage()
{
    return chooseLanguage ([] (const char* name) { return static_cast<const char*> (std::getenv (name)); });
}

void useLanguage (Language language)
{
    if (language == Language::chinese)
    {
        juce::LocalisedStrings::setCurrentMappings (nullptr);
        return;
    }

    const auto text = juce::String::fromUTF8 (TevraBinaryData::englishtranslation_txt, TevraBinaryData::englishtranslation_txtSize);
    juce::LocalisedStrings::setCurrentMappings (new juce::LocalisedStrings (text, false));
}
} // namespace tevra
