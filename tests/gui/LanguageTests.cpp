#include "JuceTestSupport.h"
#include "app/Language.h"
#include "app/ScreenLog.h"
#include "app/Settings.h"
#include "dialog/ProgramDialog.h"
#include "ui/Texts.h"
#include "TevraBinaryData.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace
{
using tevra::Language;

Language languageOf (const std::map<std::string, std::string>& environment)
{
    return tevra::chooseLanguage ([&environment] (const char* name) -> const char*
    {
        const auto found = environment.find (name);
        return found == environment.end() ? nullptr : found->second.c_str();
    });
}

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
    explicit UsingLanguage (Language language) { tevra::useLanguage (language); }
    ~UsingLanguage() { tevra::useLanguage (Language::chinese); }
};
} // namespace

TEST (WindowLanguage, TheFirstSetLocaleVariableChooses)
{
    const auto zh = Language::chinese;
    const auto en = Language::english;
    const struct
    {
        const char* what;
        std::map<std::string, std::string> environment;
        Language expected;
    } cases[] = {
        { "nothing set", {}, zh },
        { "all empty", { { "LANGUAGE", "" }, { "LC_ALL", "" }, { "LC_MESSAGES", "" }, { "LANG", "" } }, zh },
        { "Chinese LANG", { { "LANG", "zh_CN.UTF-8" } }, zh },
        { "Taiwanese LANG", { { "LANG", "zh_TW.UTF-8" } }, zh },
        { "English LANG", { { "LANG", "en_US.UTF-8" } }, en },
        { "German LANG", { { "LANG", "de_DE.UTF-8" } }, en },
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

// The file is JUCE's translation format, read as the program reads it: every line is an entry,
// each English text keeps the values of its Chinese one and is English through and through.
TEST (WindowLanguage, TheBuiltInTranslationIsWholeEnglish)
{
    const auto file = juce::String::fromUTF8 (TevraBinaryData::englishtranslation_txt, TevraBinaryData::englishtranslation_txtSize);
    const juce::LocalisedStrings english (file, false);
    EXPECT_EQ (english.getLanguageName(), "English");
    EXPECT_TRUE (english.getCountryCodes().contains ("us"));

    int entries = 0;
    for (auto& line : juce::StringArray::fromLines (file))
    {
        if (! line.startsWithChar ('"'))
            continue;
        ++entries;
        const auto key = line.fromFirstOccurrenceOf ("\"", false, false).upToFirstOccurrenceOf ("\" = \"", false, false)
                             .replace ("\\n", "\n");
        const auto text = english.translate (key, {});
        SCOPED_TRACE (key);
        ASSERT_TRUE (text.isNotEmpty()) << "an entry that JUCE does not read";
        EXPECT_FALSE (hasChinese (text));
        EXPECT_EQ (key.contains ("%1"), text.contains ("%1"));
        EXPECT_EQ (key.contains ("\n\n"), text.contains ("\n\n"));
    }
    EXPECT_GT (entries, 60);
}

TEST (WindowLanguage, TextsAreChineseUntilTheTranslationIsInstalled)
{
    EXPECT_EQ (tevra::tr (u8"设备未连接"), juce::String::fromUTF8 (u8"设备未连接"));
    EXPECT_FALSE (tevra::windowTranslated());
    {
        UsingLanguage english (Language::english);
        EXPECT_TRUE (tevra::windowTranslated());
        EXPECT_EQ (tevra::tr (u8"设备未连接"), "No instrument attached");
        EXPECT_EQ (tevra::tr (u8"设备已重启，当前版本 %1。如需再次升级，请点击“刷新连接”", "2.1"),
                   "Restarted with version 2.1. To update again, click \"Reconnect\"");
    }
    EXPECT_EQ (tevra::tr (u8"设备已重启，当前版本 %1。如需再次升级，请点击“刷新连接”", "2.1"),
               juce::String::fromUTF8 (u8"设备已重启，当前版本 2.1。如需再次升级，请点击“刷新连接”"));
}

// Every text the dialog has made, shown or hidden, is English (the pages and boxes that
// follow are read by the end-to-end walk through the English screens).
TEST (WindowLanguage, TheEnglishDialogHasNoChineseText)
{
    UsingLanguage english (Language::english);
    TempConfigHome config;
    juce::ApplicationProperties properties;
    properties.setStorageParameters (makeSettingsOptions());
    ProgramDialog dialog (&properties);
    dialog.networkStatus = [] { return std::optional<bool>(); };

    for (auto* child : dialog.getChildren())
        child->setVisible (true);

    const auto texts = tevra::readableTexts (dialog);
    EXPECT_TRUE (texts.contains ("No instrument attached")) << texts.joinIntoString ("\n");
    for (auto& text : texts)
        EXPECT_FALSE (hasChinese (text)) << text;
}
