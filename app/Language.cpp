#include "app/Language.h"

#include <juce_core/juce_core.h>

namespace tevra
{
namespace
{
std::string current = Language::chinese;

// A text as JUCE's translation format writes it between its quotes (it knows no backslash
// of its own, and none of our texts has one).
juce::String quoted (const char* text)
{
    return "\"" + juce::String::fromUTF8 (text).replace ("\"", "\\\"").replace ("\n", "\\n") + "\"";
}
} // namespace

std::string chooseLanguage (const EnvironmentLookup& environment)
{
    return i18n::chooseLanguage (environment, Language::chinese);
}

std::string chooseLanguage()
{
    return i18n::chooseLanguage (Language::chinese);
}

void useLanguage (const std::string& language)
{
    current = language;

    if (language == Language::chinese || i18n::languages().empty())
    {
        juce::LocalisedStrings::setCurrentMappings (nullptr);
        return;
    }

    // The catalogue holds tevra-flash's texts too; the window only ever asks for its own.
    juce::String text = "language: " + juce::String (language) + "\n";
    i18n::forEachTranslation (language, [&text] (const char* key, const char* translation)
    {
        text << quoted (key) << " = " << quoted (translation) << "\n";
    });
    juce::LocalisedStrings::setCurrentMappings (new juce::LocalisedStrings (text, false));
}

const std::string& windowLanguage()
{
    return current;
}
} // namespace tevra
