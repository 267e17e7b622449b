// The window's language: Chinese, the language it was written in, or another language of the
// catalogue (po/, i18n/Catalogue.h) through JUCE's translation mechanism.
#pragma once

#include "i18n/Catalogue.h"

#include <string>

namespace tevra
{
namespace Language
{
// The window's own texts are Chinese: this language needs no translation.
inline const std::string chinese = "zh_CN";
inline const std::string english = "en";
} // namespace Language

using EnvironmentLookup = i18n::EnvironmentLookup;

// The catalogue's choice (i18n::chooseLanguage), with Chinese under C and POSIX and when no
// variable is set: the window of a system set up without a locale stays as it always was.
std::string chooseLanguage (const EnvironmentLookup& environment);

// The same for this process's environment.
std::string chooseLanguage();

// Makes TRANS give the language's texts from now on: for Chinese no translation is installed
// (the texts are the keys themselves), for another language its catalogue's translations of
// the window's texts. Call before any window is made.
void useLanguage (const std::string& language);

// The language last given to useLanguage (Chinese before).
const std::string& windowLanguage();
} // namespace tevra
