#include "catalogue/CatalogueRules.h"
#include "catalogue/NetworkSettings.h"
#include "CatalogueServer.h"

#include <gtest/gtest.h>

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

    for (const auto& text : { message::noConnection(), message::serverError (500), message::unreadableAnswer(),
                              message::noFile(), message::refusedAddress(), message::downloadFailed(),
                              message::fileTooLarge() })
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

TEST (NetworkSettings, CommonRequestOptions)
{
    int status = 0;
    const auto options = tevra::net::requestOptions (&status);
    EXPECT_EQ (options.getParameterHandling(), juce::URL::ParameterHandling::inAddress);
    EXPECT_EQ (options.getConnectionTimeoutMs(), 10000);
    EXPECT_EQ (options.getNumRedirectsToFollow(), 5);
    EXPECT_TRUE (options.getExtraHeaders().isEmpty());
    EXPECT_TRUE (options.getHttpRequestCmd().isEmpty());
    EXPECT_EQ (options.getStatusCode(), &status);
}
