// The translation catalogue both front ends share: gettext's .po files in po/, one a language,
// compiled by msgfmt at build time and built into the programs (no file is looked up at run
// time). The window's texts are written in Chinese and tevra-flash's in English: each is its
// own msgid, and a language's file translates both.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Marks a text for the template (po/tevra-programmer.pot); it is translated where it is shown.
#define N_(text) text

namespace tevra::i18n
{
// Reads one environment variable: its value, or null when it is not set.
using EnvironmentLookup = std::function<const char* (const char* name)>;

// The languages built in, as po/LINGUAS names them ("de", "en", "zh_CN").
std::vector<std::string> languages();

// The language of a run. The first of LANGUAGE, LC_ALL, LC_MESSAGES and LANG that is set and
// not empty decides; LANGUAGE is a colon list, and its first entry that names a built-in
// language wins (an empty first entry leaves it to the others). A locale names a built-in
// language by itself ("de_DE.UTF-8" is "de") or by its language ("zh_TW" is "zh_CN"); one that
// names none is English. C, C.<codeset> and POSIX, and no variable at all, give plainLanguage:
// the one thing the two front ends choose differently.
std::string chooseLanguage (const EnvironmentLookup& environment, const std::string& plainLanguage);

// The same for this process's environment.
std::string chooseLanguage (const std::string& plainLanguage);

// True for a Chinese language ("zh_CN"): its texts use full-width brackets.
bool isChinese (const std::string& language);

// The text in the language, or the text itself when the language's file does not translate it.
const char* translate (const std::string& language, const char* text);

// Every text the language's file translates, with its translation.
void forEachTranslation (const std::string& language,
                         const std::function<void (const char* text, const char* translation)>& visit);
} // namespace tevra::i18n
