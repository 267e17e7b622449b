// The window's language: Chinese, the language it was written in, or English through JUCE's
// translation mechanism (the English translation file in resources/, built into the program).
#pragma once

#include <functional>

namespace tevra
{
enum class Language
{
    chinese,
    english,
};

// Reads one environment variable: its value, or null when it is not set.
using EnvironmentLookup = std::function<const char* (const char* name)>;

// The first of LANGUAGE (its first entry: it is a colon list), LC_ALL, LC_MESSAGES and LANG
// that is set and not empty decides: Chinese when it starts with "zh", or when it is C, C.<codeset>
// or POSIX (the locale of a system set up without one, where the window stays as it always was),
// and also when none is set; English otherwise.
Language chooseLanguage (const EnvironmentLookup& environment);

// The same for this process's environment.
Language chooseLanguage();

// Makes TRANS give the language's texts from now on: for English the built-in translation is
// installed, for Chinese none (the texts are the keys themselves). Call before any window is made.
void useLanguage (Language language);
} // namespace tevra
