/*
 * Tests how the window's language is chosen, whether the built-in catalogues cover the window's
 * Chinese texts, and whether an installed translation reaches tr and the dialog. The choice runs
 * on a map that stands in for the process environment, and the catalogues are read directly
 * through tevra::i18n, with no language installed. The other tests install one with UsingLanguage.
 * That setting is shared by the whole process, so each of them must put Chinese back, or a later
 * test that expects untranslated texts would fail.
 */
#include "JuceTestSupport.h"
#include "app/Language.h"
#include "app/ScreenLog.h"
#include "app/Settings.h"
#include "../dialog/ProgramDialogAccess.h"
#include "ui/Texts.h"
#include "i18n/Catalogue.h"
#include "device/Models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace
{
namespace Language = tevra::Language;

// A name missing from the map reads as an unset variable (null), while an empty value is handed on
// as "", so the rows can test both. The pointers lead into the map's own strings, which outlive
// the call.
std::string languageOf (const std::map<std::string, std::string>& environment)
{
    return tevra::chooseLanguage ([&environment] (const char* name) -> const char*
    {
        const auto found = environment.find (name);
        return found == environment.end() ? nullptr : found->second.c_str();
    });
}

// Punctuation counts as well: a full-width bracket (0xff08) or an ideographic full stop (0x3002)
// left in a translation is found, while a German umlaut (0xfc) is not.
bool hasChinese (const juce::String& text)
{
    for (auto c : text)
        if ((c >= 0x3000 && c <= 0x9fff) || (c >= 0xff00 && c <= 0xffef))   // CJK, full-width forms
            return true;
    return false;
}

// The translation in effect for one test, none again afterwards.
struct UsingLanguage
{
    explicit UsingLanguage (const std::string& language) { tevra::useLanguage (language); }
    // In the destructor, so that it also happens when a test returns early. It sets Chinese, not
    // the language that was in effect before, so these objects must not be nested.
    ~UsingLanguage() { tevra::useLanguage (Language::chinese); }
};
} // namespace

TEST (WindowLanguage, TheFirstSetLocaleVariableChooses)
{
    const auto zh = Language::chinese;
    const auto en = Language::english;
    const std::string de = "de";
    // Several rows set variables that disagree, so that the wrong one winning changes the result.
    // "fr_FR:de_DE:en" must pass over French and stop at German, before English. "Ca_ES.UTF-8"
    // must give English: taken for the C locale, it would give Chinese.
    const struct
    {
        const char* what;
        std::map<std::string, std::string> environment;
        std::string expected;
    } cases[] = {
        { "nothing set", {}, zh },
        { "all empty", { { "LANGUAGE", "" }, { "LC_ALL", "" }, { "LC_MESSAGES", "" }, { "LANG", "" } }, zh },
        { "Chinese LANG", { { "LANG", "zh_CN.UTF-8" } }, zh },
        { "Taiwanese LANG", { { "LANG", "zh_TW.UTF-8" } }, zh },
        { "English LANG", { { "LANG", "en_US.UTF-8" } }, en },
        { "German LANG", { { "LANG", "de_DE.UTF-8" } }, de },
        { "Austrian LANG", { { "LANG", "de_AT.UTF-8@euro" } }, de },
        { "German LANGUAGE over a Chinese LANG", { { "LANGUAGE", "de" }, { "LANG", "zh_CN.UTF-8" } }, de },
        { "LANGUAGE's first language that is built in", { { "LANGUAGE", "fr_FR:de_DE:en" }, { "LANG", "zh_CN.UTF-8" } }, de },
        { "a LANGUAGE of no built-in language", { { "LANGUAGE", "fr:ja" }, { "LANG", "zh_CN.UTF-8" } }, en },
        { "Japanese LANG", { { "LANG", "ja_JP.UTF-8" } }, en },
        { "C", { { "LANG", "C" } }, zh },
        { "C.UTF-8", { { "LANG", "C.UTF-8" } }, zh },
        { "C.utf8", { { "LANG", "C.utf8" } }, zh },
        { "POSIX", { { "LC_ALL", "POSIX" } }, zh },
        { "LANGUAGE before LC_ALL", { { "LANGUAGE", "en_GB:zh_CN" }, { "LC_ALL", "zh_CN.UTF-8" } }, en },
        { "LANGUAGE's first entry", { { "LANGUAGE", "zh_CN:en_US" }, { "LANG", "en_US.UTF-8" } }, zh },
        { "LANGUAGE's empty first entry", { { "LANGUAGE", ":de" }, { "LANG", "zh_CN.UTF-8" } }, zh },
        { "empty LANGUAGE is not set", { { "LANGUAGE", "" }, { "LANG", "en_US.UTF-8" } }, en },
        { "LC_ALL before LC_MESSAGES", { { "LC_ALL", "en_US.UTF-8" }, { "LC_MESSAGES", "zh_CN.UTF-8" } }, en },
        { "LC_MESSAGES before LANG", { { "LC_MESSAGES", "zh_CN.UTF-8" }, { "LANG", "en_US.UTF-8" } }, zh },
        { "a C LC_ALL over an English LANG", { { "LC_ALL", "C.UTF-8" }, { "LANG", "en_US.UTF-8" } }, zh },
        { "an English LANG under an empty LC_ALL", { { "LC_ALL", "" }, { "LANG", "en_US.UTF-8" } }, en },
        { "a name that only begins with C", { { "LANG", "Ca_ES.UTF-8" } }, en },
    };

    for (const auto& c : cases)
        EXPECT_EQ (languageOf (c.environment), c.expected) << c.what;
}

// Every language of the catalogue translates each of the window's texts (the Chinese ones) into
// a text that keeps its values and its blank lines and has no Chinese left in it.
TEST (WindowLanguage, EveryTranslationOfTheWindowIsWhole)
{
    const auto languages = tevra::i18n::languages();
    // Without these two checks, a language left out of the build would go unnoticed, since the
    // loop below visits only the ones that are there.
    ASSERT_NE (std::find (languages.begin(), languages.end(), Language::chinese), languages.end());
    ASSERT_NE (std::find (languages.begin(), languages.end(), Language::english), languages.end());

    for (const auto& language : languages)
    {
        // The Chinese catalogue may rightly have Chinese translations, which the checks below
        // would refuse.
        if (tevra::i18n::isChinese (language))
            continue;
        int entries = 0;
        tevra::i18n::forEachTranslation (language, [&] (const char* key, const char* translation)
        {
            const auto chinese = juce::String::fromUTF8 (key);
            // The same file also holds tevra-flash's English texts; they are left out of the
            // checks and the count. The return ends only this entry's visit.
            if (! hasChinese (chinese))
                return;
            ++entries;
            const auto text = juce::String::fromUTF8 (translation);
            SCOPED_TRACE (language + ": " + key);
            EXPECT_FALSE (hasChinese (text));
            // Compared in both directions: a translation that drops a value fails, and so does one
            // with a value the Chinese text lacks. Only presence is compared, not how often or in
            // which order they come.
            for (const char* value : { "%1", "%2", "%3", "%4", "%5", "%6", "%7" })
                EXPECT_EQ (chinese.contains (value), text.contains (value)) << value;
            EXPECT_EQ (chinese.contains ("\n\n"), text.contains ("\n\n"));
        });
        // A catalogue that is missing or unreadable visits nothing, and every check above would
        // then pass without having run.
        EXPECT_GT (entries, 70) << language;
    }
}

// The target list shows the model table's labels, which no source hands to tr() as a literal:
// each language must still have them, or a translated window lists them in Chinese.
TEST (WindowLanguage, TheModelTablesLabelsAreTranslated)
{
    for (const auto& language : tevra::i18n::languages())
    {
        if (tevra::i18n::isChinese (language))
            continue;
        for (const auto& model : tevra::models)
            for (const auto& target : model.targets)
            {
                SCOPED_TRACE (language + ": " + target.label);
                // translate returns the label itself when the catalogue lacks it, so a missing
                // entry shows up here as Chinese text. A label without Chinese passes either way.
                EXPECT_FALSE (hasChinese (juce::String::fromUTF8 (tevra::i18n::translate (language, target.label))));
            }
    }
}

// The window's language as JUCE sees it: what useLanguage installs is what TRANS gives.
TEST (WindowLanguage, GermanIsOneMoreFileOfTheCatalogue)
{
    // Needs a name: an unnamed object would be destroyed at the end of this line and the checks
    // would run in Chinese.
    UsingLanguage german ("de");
    EXPECT_TRUE (tevra::windowTranslated());
    EXPECT_EQ (tevra::windowLanguage(), "de");
    EXPECT_EQ (tevra::tr (u8"设备未连接"), "Kein Instrument angeschlossen");
    // The German text has a single line break more than the Chinese one, but keeps the blank line.
    // It goes through fromUTF8 because of its umlauts.
    EXPECT_EQ (tevra::tr (u8"升级过程中请勿操作设备，请勿断开设备连接或关闭电源，\n\n否则可能会导致升级失败！"),
               juce::String::fromUTF8 ("Das Instrument während des Updates nicht bedienen,\nausstecken oder ausschalten,\n\nsonst kann das Update fehlschlagen!"));
    EXPECT_EQ (tevra::tr (u8"升级服务器返回错误（HTTP %1）", "503"), "Der Katalogdienst meldet einen Fehler (HTTP 503)");
}

TEST (WindowLanguage, TextsAreChineseUntilTheTranslationIsInstalled)
{
    EXPECT_EQ (tevra::tr (u8"设备未连接"), juce::String::fromUTF8 (u8"设备未连接"));
    EXPECT_FALSE (tevra::windowTranslated());
    {
        // The inner block ends the translation before the last check, which shows that the Chinese
        // texts come back and still get their value filled in.
        UsingLanguage english (Language::english);
        EXPECT_TRUE (tevra::windowTranslated());
        EXPECT_EQ (tevra::tr (u8"设备未连接"), "No instrument attached");
        EXPECT_EQ (tevra::tr (u8"升级服务器返回错误（HTTP %1）", "503"), "The catalogue service answered with an error (HTTP 503)");
    }
    EXPECT_EQ (tevra::tr (u8"升级服务器返回错误（HTTP %1）", "503"), juce::String::fromUTF8 (u8"升级服务器返回错误（HTTP 503）"));
}

// Every text the dialog has made, shown or hidden, is English, or German (the pages and boxes
// that follow are read by the end-to-end walks through the English and the German screens).
TEST (WindowLanguage, TheTranslatedDialogHasNoChineseText)
{
    // noInstrument is a text the dialog must contain in that language.
    const struct { std::string language; const char* noInstrument; } cases[] = {
        { Language::english, "No instrument attached" },
        { "de", "Kein Instrument angeschlossen" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.language);
        // Installed before the dialog is built, as the dialog makes its texts while it is
        // constructed. Locals go in reverse order, so the dialog is destroyed first, then the
        // properties it points to, and the language is reset last.
        UsingLanguage language (c.language);
        TempConfigHome config;
        juce::ApplicationProperties properties;
        properties.setStorageParameters (makeSettingsOptions());
        ProgramDialog dialog (&properties);
        // Answers with an empty optional, neither true nor false, so the result does not hang on
        // the network of the machine running the test.
        inside (dialog).networkStatus = [] { return std::optional<bool>(); };

        // Reaches the dialog's direct children only; a component hidden deeper down stays hidden.
        for (auto* child : dialog.getChildren())
            child->setVisible (true);

        const auto texts = tevra::readableTexts (dialog);
        // Also proves that texts were read at all: with an empty list, the loop below would pass
        // without checking anything.
        EXPECT_TRUE (texts.contains (c.noInstrument)) << texts.joinIntoString ("\n");
        for (auto& text : texts)
            EXPECT_FALSE (hasChinese (text)) << text;
    }
}
