// The window's texts are written in Chinese, exactly as the Chinese window shows them, and each
// goes through TRANS: with a translation installed at start-up (app/Language.h) the window shows
// its text, otherwise the Chinese text itself.
#pragma once

#include <juce_core/juce_core.h>

namespace tevra
{
inline juce::String tr (const char* chinese)
{
    return TRANS (juce::String::fromUTF8 (chinese));
}

// A text with a value in it: the pattern is translated, then "%1" is replaced by the value.
inline juce::String tr (const char* chinesePattern, const juce::String& value)
{
    return tr (chinesePattern).replace ("%1", value);
}

// True when the window speaks a translation rather than Chinese: some English texts need more
// room than the Chinese ones they replace.
inline bool windowTranslated()
{
    return juce::LocalisedStrings::getCurrentMappings() != nullptr;
}
} // namespace tevra
