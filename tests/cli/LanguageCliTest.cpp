// tevra-flash's language: the catalogue's choice with English under C and POSIX, LANGUAGE
// honoured, every text from the one catalogue (po/), German included.

#include "CliFixture.h"

namespace
{
// Looks for a lead byte from e4 to e9, which starts the three-byte characters U+4000 to U+9FFF and
// so covers the common Chinese ideographs. German umlauts start with c3 and don't match;
// full-width punctuation, which starts with ef, isn't detected either.
bool hasChinese (const std::string& text)
{
    // Adding to i rather than subtracting from size() keeps texts shorter than two bytes from
    // wrapping the unsigned length. The cast matters where char is signed, as these bytes would
    // then compare as negative.
    for (size_t i = 0; i + 2 < text.size(); ++i)
        if (const auto lead = static_cast<unsigned char> (text[i]); lead >= 0xe4 && lead <= 0xe9)
            return true;
    return false;
}
} // namespace

TEST_F (CliTest, TheLanguageIsTheCataloguesChoiceWithEnglishUnderC)
{
    // The rows pin down precedence: LC_ALL=POSIX beats a German LANG, and LANGUAGE beats LANG. In
    // "fr:de" French is passed over and German taken, although LANG asks for English.
    const struct
    {
        const char* name;
        Environment environment;
        const char* opening;   // the first words of --help
    } cases[] = {
        { "C", { { "LANG", "C" } }, "Examples:" },
        { "POSIX", { { "LC_ALL", "POSIX" }, { "LANG", "de_DE.UTF-8" } }, "Examples:" },
        { "C.UTF-8", { { "LANG", "C.UTF-8" } }, "Examples:" },
        { "nothing set", { { "LANG", "" } }, "Examples:" },
        { "German LANG", { { "LANG", "de_DE.UTF-8" } }, "Beispiele:" },
        { "Swiss German LC_MESSAGES", { { "LC_MESSAGES", "de_CH.UTF-8" } }, "Beispiele:" },
        { "German LANGUAGE over a Chinese LANG", { { "LANGUAGE", "de_DE:zh_CN" }, { "LANG", "zh_CN.UTF-8" } }, "Beispiele:" },
        { "Chinese LANGUAGE over a German LANG", { { "LANGUAGE", "zh_CN" }, { "LANG", "de_DE.UTF-8" } }, u8"示例：" },
        { "LANGUAGE's first built-in language", { { "LANGUAGE", "fr:de" }, { "LANG", "en_US.UTF-8" } }, "Beispiele:" },
        { "a language without a file", { { "LANG", "ja_JP.UTF-8" } }, "Examples:" },
    };

    for (const auto& c : cases)
    {
        const auto run = flash ({ "--help" }, c.environment);
        EXPECT_EQ (run.exitCode, 0) << c.name << "\n" << describe (run);
        // With position 0, rfind can match only at the very start, so this checks how the help
        // begins.
        EXPECT_EQ (run.out.rfind (c.opening, 0), 0u) << c.name << "\n" << describe (run);
    }
}

// German through and through: every command's help, a usage error with its value, the
// instrument messages; no English sentence and no Chinese is left.
TEST_F (CliTest, InGermanEveryTextIsGerman)
{
    const Environment german { { "LANG", "de_DE.UTF-8" } };

    for (const char* command : { "list", "fetch", "write", "history" })
    {
        const auto run = flash ({ command, "--help" }, german);
        EXPECT_EQ (run.exitCode, 0) << command << "\n" << describe (run);
        EXPECT_EQ (run.out.rfind (std::string ("Aufruf: tevra-flash ") + command, 0), 0u) << describe (run);
        EXPECT_FALSE (hasChinese (run.out)) << run.out;
    }

    // No instrument is added and no server started, so list ends with 3 and the faulty command
    // lines must be refused with 2 on their own. The two identical write rows look for two
    // different sentences in the same output.
    const struct
    {
        std::vector<std::string> arguments;
        int exitCode;
        const char* says;
    } cases[] = {
        { { "list" }, 3, "Kein Instrument angeschlossen." },
        { { "list", "--bogus" }, 2, "unbekannte Option: --bogus" },
        { { "fetch", "--model" }, 2, "--model braucht einen Wert" },
        { { "flash-it" }, 2, "unbekannter Befehl: flash-it" },
        { { "fetch", "--model", "Plimo", "--target", "bootloader" }, 2, "unbekanntes Ziel: bootloader (firmware oder soundbank)" },
        { { "write", "--yes" }, 2, "write braucht eine DATEI oder --latest, nicht beides" },
        { { "write", "--yes" }, 2, "Mehr mit 'tevra-flash write --help'." },
    };
    for (const auto& c : cases)
    {
        const auto run = flash (c.arguments, german);
        EXPECT_EQ (run.exitCode, c.exitCode) << describe (run);
        // Both streams are joined, so a row needn't say which of them carries its message.
        EXPECT_NE ((run.out + run.err).find (c.says), std::string::npos) << describe (run);
        EXPECT_EQ ((run.out + run.err).find ("usage"), std::string::npos) << describe (run);
    }
}
