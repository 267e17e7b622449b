#include "catalogue/CatalogueRules.h"
#include "catalogue/NetworkSettings.h"
#include "CatalogueServer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace tevra::catalogue;

namespace
{
juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }
} // namespace

TEST (CatalogueRules, RequestTableMatchesModelAndIndexExactly)
{
    struct Case
    {
        const char* model;
        int index;
        int kind; // 0: no request
        const char* code;
        const char* pid;
    };

    const Case cases[] = {
        { "Plimo", 0, 1, "KR5T", "0x1A87" },
        { "Plimo", 1, 2, "KR5T_Sound", "0x1A87" },
        { "Tarvo Pro", 0, 3, "PX17", "0x1AA6" },
        { "Tarvo Pro", 1, 4, "PX17_Sound", "0x1AA6" },
        { "plimo", 0, 0, "", "" },
        { "TARVO PRO", 1, 0, "", "" },
        { "Tarvo Pro ", 0, 0, "", "" },
        { "", 0, 0, "", "" },
        { "Plimo", -1, 0, "", "" },
        { "Plimo", 2, 0, "", "" },
        { "Tarvo Pro", 2, 0, "", "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.model) + " / " + juce::String (c.index));
        const auto request = chooseRequest (c.model, c.index);

        if (c.kind == 0)
        {
            EXPECT_FALSE (request.has_value());
            continue;
        }

        ASSERT_TRUE (request.has_value());
        EXPECT_EQ (request->kind, c.kind);
        EXPECT_EQ (request->model, c.code);
        EXPECT_EQ (request->pid, c.pid);
        EXPECT_EQ (request->vid, "0x1ACC");
    }
}

TEST (CatalogueRules, QueryCarriesModelPidVidInThatOrder)
{
    const auto url = queryUrl ("https://catalogue.example/api/v2/firmwares", *chooseRequest ("Tarvo Pro", 1));
    EXPECT_EQ (url.toString (true), "https://catalogue.example/api/v2/firmwares?model=PX17_Sound&pid=0x1AA6&vid=0x1ACC");
}

TEST (CatalogueRules, AnswerParsing)
{
    struct Case
    {
        juce::String text;
        AnswerProblem problem;
        const char* version;
        const char* url;
    };

    const Case cases[] = {
        { R"([{"id":1,"version":"2.1","firmware":{"url":"https://cdn.example/a.bin"}}])", AnswerProblem::none, "2.1", "https://cdn.example/a.bin" },
        { R"([{"version":2,"firmware":{"url":"u"}}])", AnswerProblem::none, "2", "u" },
        { R"([{"version":"1","firmware":{"url":"first"}},{"version":"9","firmware":{"url":"second"}}])", AnswerProblem::none, "1", "first" },
        { R"([{"firmware":{"url":"u"}}])", AnswerProblem::none, "", "u" },
        { R"([{"version":"3"}])", AnswerProblem::none, "3", "" },
        { R"([{"version":"3","firmware":"https://x/y.bin"}])", AnswerProblem::none, "3", "" },
        { R"([{"version":"3","firmware":{"id":4}}])", AnswerProblem::none, "3", "" },
        { "[42]", AnswerProblem::none, "", "" },
        { R"(["[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])", AnswerProblem::none, "", "" },
        { "[]", AnswerProblem::empty, "", "" },
        { " [ ] ", AnswerProblem::empty, "", "" },
        { R"({"version":"2.1","firmware":{"url":"u"}})", AnswerProblem::unreadable, "", "" },
        { "", AnswerProblem::unreadable, "", "" },
        { "not json", AnswerProblem::unreadable, "", "" },
        { R"([{"version":"2.1","firmware":{"url":)", AnswerProblem::unreadable, "", "" },
        { "\"text\"", AnswerProblem::unreadable, "", "" },
        { juce::String::repeatedString ("[", 100000), AnswerProblem::unreadable, "", "" },
        { "['\"'," + juce::String::repeatedString ("[", 100000), AnswerProblem::unreadable, "", "" },
        // Numbers JUCE's parser reads without overflow, and the ones it would overflow on.
        { R"([{"id":-999999999999999999,"size":1.12345678901234567890123,"n":1e-123456789,"version":"1"}])", AnswerProblem::none, "1", "" },
        { R"([{"id": - 7, "version":"1"}])", AnswerProblem::none, "1", "" },
        { R"([{"id":1111111111111111111,"version":"1"}])", AnswerProblem::unreadable, "", "" },
        { R"([{"id":-1111111111111111111.5}])", AnswerProblem::unreadable, "", "" },
        { R"([{"n":1e1234567890}])", AnswerProblem::unreadable, "", "" },
        { R"([{"n":1E+0000000001}])", AnswerProblem::unreadable, "", "" },
        { R"([{"id":-x1111111111111}])", AnswerProblem::unreadable, "", "" },
        { R"([{"id":-"1"}])", AnswerProblem::unreadable, "", "" },
        { "[-", AnswerProblem::unreadable, "", "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text.substring (0, 80));
        const auto parsed = parseAnswer (c.text);
        EXPECT_EQ (parsed.problem, c.problem);
        EXPECT_EQ (parsed.entry.version, c.version);
        EXPECT_EQ (parsed.entry.url, c.url);
    }
}

TEST (CatalogueRules, FileAddressAcceptance)
{
    struct Case
    {
        const char* address;
        bool accepted;
    };

    const Case cases[] = {
        { "https://cdn.example.com/fw/KR5T_2.1.bin", true },
        { "HTTPS://cdn.example.com/f.bin", true },
        { "https://cdn.example.com:8443/f.bin?sig=a%2Bb&x=1#part", true },
        { "https://user@cdn.example.com/f.bin", true },
        { "http://127.0.0.1:8080/files/KR5T.bin", true },
        { "http://localhost/f.bin", true },
        { "http://LocalHost:9/f.bin", true },
        { "http://[::1]:9000/f.bin", true },
        { "http://example.com@127.0.0.1/f.bin", true },
        { "http://example.com/f.bin", false },
        { "http://127.0.0.2/f.bin", false },
        { "http://127.0.0.1.example.com/f.bin", false },
        { "http://localhost@example.com/f.bin", false },
        { "http://localhost.example.com/f.bin", false },
        { "http://[::1/f.bin", false },
        { "file:///etc/passwd", false },
        { "file://localhost/etc/passwd", false },
        { "ftp://127.0.0.1/f.bin", false },
        { "javascript:alert(1)", false },
        { "//cdn.example.com/f.bin", false },
        { "/files/KR5T.bin", false },
        { "", false },
        { "https://", false },
        { "https:///f.bin", false },
        { "https://cdn.example.com/a b.bin", false },
        { "https://cdn.example.com\\@127.0.0.1/f.bin", false },
        { "https://cdn.example.com/f.bin\n", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (isAcceptableFileAddress (c.address), c.accepted) << c.address;
}

TEST (CatalogueRules, RedirectAcceptance)
{
    struct Case
    {
        const char* from;
        const char* to;
        bool accepted;
    };

    const Case cases[] = {
        { "https://cdn.example.com/a.bin", "https://mirror.example.net/a.bin", true },
        { "http://127.0.0.1:8080/a.bin", "https://cdn.example.com/a.bin", true },
        { "http://127.0.0.1:8080/a.bin", "http://localhost:8081/a.bin", true },
        { "http://[::1]:8080/a.bin", "http://127.0.0.1/a.bin", true },
        { "https://127.0.0.1/a.bin", "http://127.0.0.1/a.bin", true },
        // Plain http only from this machine to this machine.
        { "https://cdn.example.com/a.bin", "http://cdn.example.com/a.bin", false },
        { "https://cdn.example.com/a.bin", "http://127.0.0.1/a.bin", false },
        { "http://127.0.0.1:8080/a.bin", "http://127.0.0.2/a.bin", false },
        { "http://127.0.0.1:8080/a.bin", "http://example.com/a.bin", false },
        { "http://localhost/a.bin", "http://localhost.example.com/a.bin", false },
        // Other schemes and malformed targets, wherever from.
        { "https://cdn.example.com/a.bin", "ftp://cdn.example.com/a.bin", false },
        { "http://127.0.0.1/a.bin", "ftp://127.0.0.1/a.bin", false },
        { "http://127.0.0.1/a.bin", "file:///etc/passwd", false },
        { "https://cdn.example.com/a.bin", "https://", false },
        { "https://cdn.example.com/a.bin", "https://cdn.example.com/a b.bin", false },
        { "https://cdn.example.com/a.bin", "/relative.bin", false },
        // An origin the rule would not have asked is no origin.
        { "not an address", "https://cdn.example.com/a.bin", false },
        { "https:/x://127.0.0.1/a.bin", "http://127.0.0.1/a.bin", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (isAcceptableRedirect (c.from, c.to), c.accepted) << c.from << " -> " << c.to;
}

TEST (CatalogueRules, AnswerBodiesThatAreNoText)
{
    struct Case
    {
        std::string bytes;
        AnswerProblem problem;
    };

    const std::string entry = R"([{"version":"2.1","firmware":{"url":"https://cdn.example/a.bin"}}])";
    const Case cases[] = {
        { entry, AnswerProblem::none },
        { std::string (R"([{"version":")") + "\xe7\x89\x88" + R"(","firmware":{"url":"u"}}])", AnswerProblem::none },
        { entry + "\xe7", AnswerProblem::unreadable },          // cut off inside a character
        { entry + "\xe7\x89", AnswerProblem::unreadable },
        { std::string ("[\"\xff\"]"), AnswerProblem::unreadable },
        { entry + std::string (1, '\0') + "junk", AnswerProblem::unreadable },
        { entry + std::string (maxAnswerBytes, ' '), AnswerProblem::unreadable },
        { "", AnswerProblem::unreadable },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bytes.substr (0, 80));
        // A copy of exactly its size, so that a read past the end shows under the sanitizers.
        std::unique_ptr<char[]> exact (new char[c.bytes.size() + 1]);
        std::memcpy (exact.get(), c.bytes.data(), c.bytes.size());
        EXPECT_EQ (parseAnswerBody (exact.get(), c.bytes.size()).problem, c.problem);
    }
}

TEST (CatalogueRules, IntegrityFields)
{
    const juce::String sha = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
    const juce::String md5 = "098f6bcd4621d373cade4e832627b4f6";

    struct Case
    {
        juce::String entryKeys, firmwareKeys;
        std::vector<juce::uint64> sizes;
        int sha256s, md5s;
        bool unusable;
    };

    const Case cases[] = {
        { "", "", {}, 0, 0, false },
        { R"("size": 4)", "", { 4 }, 0, 0, false },
        { "", R"("size": 4)", { 4 }, 0, 0, false },
        { R"("size": "4")", R"("size": 4.0)", { 4, 4 }, 0, 0, false },
        { R"("size": 300000000000)", "", { 300000000000ull }, 0, 0, false },
        { R"("sha256": ")" + sha + "\"", R"("md5": ")" + md5 + "\"", {}, 1, 1, false },
        { "", R"("sha256": ")" + sha + R"(", "md5": ")" + md5 + "\"", {}, 1, 1, false },
        // Missing, null or empty says nothing.
        { R"("size": null, "sha256": null, "md5": "")", R"("size": "")", {}, 0, 0, false },
        // Anything else cannot be checked.
        { R"("size": -1)", "", {}, 0, 0, true },
        { R"("size": 4.5)", "", {}, 0, 0, true },
        { R"("size": "4 bytes")", "", {}, 0, 0, true },
        { R"("size": true)", "", {}, 0, 0, true },
        { "", R"("size": [4])", {}, 0, 0, true },
        { R"("sha256": ")" + sha.dropLastCharacters (1) + "\"", "", {}, 0, 0, true },
        { R"("sha256": ")" + md5 + "\"", "", {}, 0, 0, true },
        { "", R"("md5": ")" + md5.replace ("0", "g") + "\"", {}, 0, 0, true },
        { "", R"("md5": 98)", {}, 0, 0, true },
    };

    for (const auto& c : cases)
    {
        const auto text = "[{" + c.entryKeys + (c.entryKeys.isEmpty() ? "" : ",") + R"("firmware": {"url": "u")"
                        + (c.firmwareKeys.isEmpty() ? "" : ",") + c.firmwareKeys + "}}]";
        SCOPED_TRACE (text);
        const auto parsed = parseAnswer (text);
        ASSERT_EQ (parsed.problem, AnswerProblem::none);
        const auto& integrity = parsed.entry.integrity;
        EXPECT_EQ (integrity.sizes, c.sizes);
        EXPECT_EQ (integrity.sha256.size(), c.sha256s);
        EXPECT_EQ (integrity.md5.size(), c.md5s);
        EXPECT_EQ (integrity.unusable, c.unusable);
        EXPECT_EQ (integrity.isEmpty(), c.sizes.empty() && c.sha256s == 0 && c.md5s == 0 && ! c.unusable);
    }
}

TEST (CatalogueRules, FilesAreCheckedAgainstEveryIntegrityField)
{
    // "test": known digests from the SHA-256 and MD5 references' own examples.
    const char* file = "test";
    const juce::String sha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    const juce::String md5 = "098f6bcd4621d373cade4e832627b4f6";

    struct Case
    {
        const char* name;
        Integrity integrity;
        bool matches;
    };

    const Case cases[] = {
        { "none", {}, true },
        { "size", { { 4 }, {}, {} }, true },
        { "all", { { 4, 4 }, { sha, sha }, { md5 } }, true },
        { "wrong size", { { 5 }, { sha }, { md5 } }, false },
        { "sizes disagree", { { 4, 5 }, {}, {} }, false },
        { "wrong sha256", { {}, { sha.replace ("9f", "9e") }, {} }, false },
        { "one of two sha256 wrong", { {}, { sha, md5 + md5 }, {} }, false },
        { "wrong md5", { { 4 }, { sha }, { md5.replace ("09", "08") } }, false },
        { "unusable", { {}, {}, {}, true }, false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (matchesIntegrity (c.integrity, file, 4), c.matches) << c.name;
}

TEST (CatalogueRules, DisplayNamesKeepTheirLeadingSpace)
{
    EXPECT_EQ (displayFileName (1, "2.1"), " KR5T_2.1.bin");
    EXPECT_EQ (displayFileName (3, "22"), " PX17_22.bin");
    EXPECT_EQ (displayFileName (1, ""), " KR5T_.bin");
    EXPECT_EQ (displayFileName (2, "2.1"), "");
    EXPECT_EQ (displayFileName (4, "2.1"), "");
    EXPECT_EQ (displayFileName (0, "2.1"), "");
}

TEST (CatalogueRules, FailureMessagesAreShortChinese)
{
    EXPECT_EQ (message::serverError (404), utf8 (u8"升级服务器返回错误（HTTP 404）"));

    EXPECT_EQ (message::checksumFailed(), utf8 (u8"升级文件校验失败"));

    for (const auto& text : { message::noConnection(), message::serverError (500), message::unreadableAnswer(),
                              message::noFile(), message::refusedAddress(), message::downloadFailed(),
                              message::fileTooLarge(), message::checksumFailed() })
    {
        EXPECT_TRUE (text.isNotEmpty());
        EXPECT_LE (text.length(), 20) << text;
    }
}

TEST (NetworkSettings, AddressesComeFromTheEnvironmentOrTheBuild)
{
    {
        ScopedEnvironment probe ("TEVRA_PROBE_URL", "http://127.0.0.1:1/");
        ScopedEnvironment catalogue ("TEVRA_CATALOGUE_URL", "http://127.0.0.1:2//");
        EXPECT_EQ (tevra::net::probeAddress(), "http://127.0.0.1:1/");
        EXPECT_EQ (tevra::net::catalogueQueryAddress(), "http://127.0.0.1:2/api/v2/firmwares");
    }

    ScopedEnvironment probe ("TEVRA_PROBE_URL", "");
    ScopedEnvironment catalogue ("TEVRA_CATALOGUE_URL", "");
    EXPECT_EQ (tevra::net::probeAddress(), TEVRA_DEFAULT_PROBE_URL);
    EXPECT_TRUE (tevra::net::catalogueQueryAddress().endsWith ("/api/v2/firmwares"));
    EXPECT_TRUE (tevra::net::catalogueQueryAddress().startsWith (juce::String (TEVRA_DEFAULT_CATALOGUE_URL).trimCharactersAtEnd ("/")));
}

TEST (NetworkSettings, CatalogueOverrideMustBeHttpsOrThisMachine)
{
    struct Case
    {
        const char* value;
        bool accepted;
    };

    const Case cases[] = {
        { "https://catalogue.example.com", true },
        { "https://catalogue.example.com:8443/", true },
        { "http://127.0.0.1:8080", true },
        { "http://localhost", true },
        { "http://[::1]:9", true },
        { "http://catalogue.example.com", false },
        { "http://127.0.0.2:8080", false },
        { "ftp://catalogue.example.com", false },
        { "file:///tmp/catalogue", false },
        { "catalogue.example.com", false },
    };

    const auto builtIn = juce::String (TEVRA_DEFAULT_CATALOGUE_URL).trimCharactersAtEnd ("/") + "/api/v2/firmwares";

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.value);
        ScopedEnvironment catalogue ("TEVRA_CATALOGUE_URL", c.value);

        testing::internal::CaptureStderr();
        const auto address = tevra::net::catalogueQueryAddress();
        const auto again = tevra::net::catalogueQueryAddress();
        const auto said = testing::internal::GetCapturedStderr();

        EXPECT_EQ (address, c.accepted ? juce::String (c.value).trimCharactersAtEnd ("/") + "/api/v2/firmwares" : builtIn);
        EXPECT_EQ (again, address);

        // One line for a refused value, however often it is read.
        if (c.accepted)
            EXPECT_EQ (said, "");
        else
            EXPECT_EQ (said, std::string ("TEVRA_CATALOGUE_URL refused (only https, or http to 127.0.0.1, ::1 or localhost): ")
                                 + c.value + "; using " + TEVRA_DEFAULT_CATALOGUE_URL + "\n");
    }
}

TEST (NetworkSettings, ARefusedOverrideIsSaidToTheLogGiven)
{
    ScopedEnvironment catalogue ("TEVRA_CATALOGUE_URL", "http://log.example.com");
    juce::StringArray lines;

    testing::internal::CaptureStderr();
    tevra::net::catalogueQueryAddress ([&] (const juce::String& line) { lines.add (line); });
    const auto said = testing::internal::GetCapturedStderr();

    EXPECT_EQ (said, "");
    EXPECT_EQ (lines, juce::StringArray (juce::String ("TEVRA_CATALOGUE_URL refused (only https, or http to 127.0.0.1, ::1 or localhost): "
                                                       "http://log.example.com; using ") + TEVRA_DEFAULT_CATALOGUE_URL));
}
