// Text tevra-flash did not choose (the journal's records, the catalogue's addresses and versions)
// reaches a terminal with everything a terminal would obey shown escaped, and reaches a --json
// reader exactly, through the built program.

#include "CliFixture.h"
#include "device/TerminalText.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{
std::string hex (const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes)
        out += { digits[b >> 4], digits[b & 15] };
    return out;
}

class CliOutsideText : public CliTest
{
protected:
    // The catalogue server with only its own options: every file it serves is its generated one.
    void startServer (const std::vector<std::string>& arguments) { CliTest::startServer ({}, arguments); }

    // Each value of each record of `history --json` as a reader outside JUCE decodes it (strict
    // JSON: a control character or an unknown escape fails), as the hexadecimal of its UTF-8.
    std::vector<std::map<std::string, std::string>> strictHistory (const std::string& output)
    {
        const auto path = scratchDir() + "/history.json";
        std::ofstream (path, std::ios::binary) << output;

        const char* const strict = "import json, sys\n"
                                   "lines = open (sys.argv[1], encoding = 'utf-8').read().splitlines()\n"
                                   "assert len (lines) == 1\n"
                                   "for record in json.loads (lines[0])['history']:\n"
                                   "    for key, value in record.items():\n"
                                   "        if isinstance (value, str): print (key, value.encode().hex())\n"
                                   "    print ('--')\n";
        Child reader ({ "/usr/bin/python3", "-c", strict, path }, {});
        EXPECT_EQ (reader.wait (120s), 0) << output << reader.err();

        std::vector<std::map<std::string, std::string>> records (1);
        std::istringstream lines (reader.out());
        for (std::string line; std::getline (lines, line);)
        {
            if (line == "--")
                records.emplace_back();
            else
                records.back()[line.substr (0, line.find (' '))] = line.substr (line.find (' ') + 1);
        }
        records.pop_back();
        return records;
    }

    // Journal lines as the program writes them: controls as \u00XX, all else as it is, so that
    // a byte that is not UTF-8 reaches the reader too.
    void writeJournal (const std::vector<std::map<std::string, std::string>>& records)
    {
        const auto folder = scratchDir() + "/state/TevraProgrammer";
        ::mkdir ((scratchDir() + "/state").c_str(), 0700);
        ::mkdir (folder.c_str(), 0700);
        std::ofstream journal (folder + "/writes.jsonl", std::ios::binary);

        for (auto& record : records)
        {
            std::string line = "{\"size\":4096,\"code\":0,\"seconds\":1.5";
            for (auto& [key, value] : record)
            {
                line += ",\"" + key + "\":\"";
                for (const unsigned char ch : value)
                {
                    char escape[8];
                    std::snprintf (escape, sizeof (escape), "\\u%04x", ch);
                    line += ch < 0x20 || ch == 0x7f ? std::string (escape)
                          : ch == '"' || ch == '\\' ? std::string ("\\") + static_cast<char> (ch)
                                                    : std::string (1, static_cast<char> (ch));
                }
                line += "\"";
            }
            journal << line << "}\n";
        }
    }
};

std::string describe (const std::string& text)
{
    return "\"" + tevra::terminalText (text) + "\"";
}

// Nothing on any line that a terminal would obey: each line is what escaping it gives.
void expectSafeLines (const std::string& said)
{
    std::istringstream lines (said);
    for (std::string line; std::getline (lines, line);)
        EXPECT_EQ (tevra::terminalText (line), line) << describe (said);
}

// Every control character, the bidirectional controls, Chinese and a character beyond the
// Basic Multilingual Plane.
std::string everyHazard()
{
    std::string text;
    for (int c = 0; c < 0x20; ++c)
        text += static_cast<char> (c);
    text += "\x7f";
    for (int c = 0x80; c < 0xa0; ++c)
        text += { static_cast<char> (0xc2), static_cast<char> (c) };
    for (const char* mark : { "\xe2\x80\xaa", "\xe2\x80\xab", "\xe2\x80\xac", "\xe2\x80\xad", "\xe2\x80\xae", "\xe2\x81\xa6",
                              "\xe2\x81\xa7", "\xe2\x81\xa8", "\xe2\x81\xa9", "\xe2\x80\x8e", "\xe2\x80\x8f", "\xd8\x9c" })
        text += mark;
    return text + u8"固件 \U0001F3B9";
}
} // namespace

TEST_F (CliOutsideText, HistoryShowsTheJournalsTextsEscapedAndJsonGivesThemExactly)
{
    const std::map<std::string, std::string> hostile {
        { "time", "2026-03-02T10:15:30.123Z" }, { "frontEnd", "tevra-flash" }, { "model", "Plimo" },
        { "serial", "PL\x1b]0;X\a\xc2\x9b" "2J" }, { "busPath", "1-1" }, { "target", "firmware" },
        { "releaseBefore", "0.1\xe2\x81\xa6" }, { "releaseAfter", "0.2" }, { "file", "\xe2\x80\xaenib.exe\xc2\x85.bin" },
        { "sha256", "ab12" }, { "catalogueVersion", "2.1\x1b]0;X\a" }, { "outcome", "failed" }, { "cause", "unplugged" },
        { "detail", "block 3: \x1b[2J\r\n" },
    };
    auto everything = hostile;
    everything["time"] = "2026-03-02T10:16:30.123Z";
    for (const char* key : { "serial", "file", "catalogueVersion", "releaseBefore", "detail" })
        everything[key] = everyHazard();
    everything["outcome"] = "stopped";
    everything["cause"] = "stopped";
    auto notUtf8 = hostile;
    notUtf8["time"] = "2026-03-02T10:17:30.123Z";
    notUtf8["file"] = "bad\xff\xfe.bin";
    notUtf8["serial"] = std::string ("PL\0X", 4);
    writeJournal ({ hostile, everything, notUtf8 });

    const auto text = flash ({ "history" });
    ASSERT_EQ (text.exitCode, 0) << describe (text.out + text.err);
    expectSafeLines (text.out);
    for (const auto* shown : { "1-1 (PL\\x1b]0;X\\x07\\u009b2J)", "\\u202enib.exe\\u0085.bin", "2.1\\x1b]0;X\\x07",
                               "0.1\\u2066", "block 3: \\x1b[2J\\x0d\\x0a", "bad\\xff\\xfe.bin", "1-1 (PL\\x00X)" })
        EXPECT_NE (text.out.find (shown), std::string::npos) << shown << "\n" << describe (text.out);
    EXPECT_NE (text.out.find (tevra::terminalText (everyHazard())), std::string::npos) << describe (text.out);
    EXPECT_NE (text.out.find (u8"固件 \U0001F3B9"), std::string::npos) << describe (text.out);

    // Newest first; every text exactly as the journal holds it, but bytes that are not UTF-8
    // (JSON cannot carry them), which become U+FFFD.
    const auto json = flash ({ "history", "--json" });
    ASSERT_EQ (json.exitCode, 0) << describe (json.out + json.err);
    const auto records = strictHistory (json.out);
    ASSERT_EQ (records.size(), 3u) << describe (json.out);

    for (auto& [key, value] : everything)
        EXPECT_EQ (records[1].at (key), hex (value)) << key;
    for (auto& [key, value] : hostile)
        EXPECT_EQ (records[2].at (key), hex (value)) << key;
    EXPECT_EQ (records[0].at ("serial"), hex (std::string ("PL\0X", 4)));
    EXPECT_EQ (records[0].at ("file"), hex ("bad\xef\xbf\xbd\xef\xbf\xbd.bin"));
}

// An address from the catalogue with a C1 control and a right-to-left override in its host is
// refused; the reason names it escaped, and --json gives it exactly. A version with an escape
// sequence comes the same way.
TEST_F (CliOutsideText, CatalogueTextsReachTheTerminalEscaped)
{
    const std::string host = "ex\xc2\x85" "am\xe2\x80\xaeple.com";
    startServer ({ "--entry-url", "http://" + host + "/files/Plimo.bin" });
    const auto path = scratchDir() + "/fetched.bin";

    const auto refused = flash ({ "fetch", "--model", "Plimo", "--target", "firmware", "-o", path });
    EXPECT_EQ (refused.exitCode, 5) << describe (refused.out + refused.err);
    expectSafeLines (refused.out + refused.err);
    EXPECT_NE (refused.err.find ("http://ex\\u0085am\\u202eple.com"), std::string::npos) << describe (refused.err);

    const auto json = flash ({ "fetch", "--json", "--model", "Plimo", "--target", "firmware", "-o", path });
    EXPECT_EQ (json.exitCode, 5) << describe (json.out + json.err);
    juce::var event;
    ASSERT_TRUE (juce::JSON::parse (juce::String::fromUTF8 (json.out.c_str()), event).wasOk()) << describe (json.out);
    EXPECT_EQ (event["cause"].toString(), "refused-address");
    EXPECT_EQ (event["detail"].toString().toStdString(), "file address: refused http://" + host);

    const std::string version = "2.1\x1b]0;X\a\xe2\x80\xae";
    startServer ({ "--version", version });
    const auto fetched = flash ({ "fetch", "--model", "Plimo", "--target", "firmware", "-o", path });
    ASSERT_EQ (fetched.exitCode, 0) << describe (fetched.out + fetched.err);
    expectSafeLines (fetched.out + fetched.err);
    EXPECT_NE (fetched.out.find ("2.1\\x1b]0;X\\x07\\u202e"), std::string::npos) << describe (fetched.out);

    const auto fetchedJson = flash ({ "fetch", "--json", "--model", "Plimo", "--target", "firmware", "-o", path });
    ASSERT_EQ (fetchedJson.exitCode, 0) << describe (fetchedJson.out + fetchedJson.err);
    ASSERT_TRUE (juce::JSON::parse (juce::String::fromUTF8 (fetchedJson.out.c_str()), event).wasOk()) << describe (fetchedJson.out);
    EXPECT_EQ (event["version"].toString().toStdString(), version);
}
