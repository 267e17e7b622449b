// tevra-flash's pieces on their own, without instruments: what the options say, which attached
// instruments a write takes, and how text from outside is shown.

#include "cli/Options.h"
#include "cli/Output.h"
#include "cli/WriteSteps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using tevra::Instrument;
using namespace tevra::cli;

struct ParseCase
{
    Command command;
    std::vector<std::string> arguments;  // from the command's name on
    bool ok;
    Options expected;
};

bool parse (Command command, std::vector<std::string> arguments, Options& o)
{
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back (argument.data());
    argv.push_back (nullptr);
    return parseOptions (command, static_cast<int> (arguments.size()), argv.data(), o);
}

Options options (std::vector<std::string> operands, bool latest = false, bool all = false, bool yes = false,
                 bool json = false, std::string model = {}, std::string target = {}, std::string device = {},
                 std::string output = {})
{
    Options o;
    o.operands = std::move (operands);
    o.latest = latest;
    o.all = all;
    o.yes = yes;
    o.json = json;
    o.model = std::move (model);
    o.target = std::move (target);
    o.device = std::move (device);
    o.output = std::move (output);
    return o;
}

Options forced (std::vector<std::string> operands)
{
    Options o = options (std::move (operands));
    o.force = true;
    return o;
}

Options busPathsOnly()
{
    Options o;
    o.busPaths = true;
    return o;
}

TEST (CliOptions, EachCommandTakesItsOwnOptions)
{
    const ParseCase cases[] = {
        { Command::list, { "list" }, true, options ({}) },
        { Command::list, { "list", "--json" }, true, options ({}, false, false, false, true) },
        { Command::list, { "list", "extra" }, true, options ({ "extra" }) },
        { Command::list, { "list", "--yes" }, false, {} },
        { Command::list, { "list", "--bus-paths" }, true, busPathsOnly() },
        { Command::fetch, { "fetch", "--model", "Plimo", "--target=soundbank", "-o", "out.bin" }, true,
          options ({}, false, false, false, false, "Plimo", "soundbank", {}, "out.bin") },
        { Command::fetch, { "fetch", "--output", "x.bin", "--json" }, true,
          options ({}, false, false, false, true, {}, {}, {}, "x.bin") },
        { Command::fetch, { "fetch", "--latest" }, false, {} },
        { Command::fetch, { "fetch", "--model" }, false, {} },
        { Command::write, { "write", "image.bin", "-y", "--device", "1-4.2" }, true,
          options ({ "image.bin" }, false, false, true, false, {}, {}, "1-4.2") },
        { Command::write, { "write", "--all", "--model", "tarvo", "--latest", "--yes", "--json" }, true,
          options ({}, true, true, true, true, "tarvo") },
        { Command::write, { "write", "--target", "bank2", "--", "--latest" }, true,
          options ({ "--latest" }, false, false, false, false, {}, "bank2") },
        { Command::write, { "write", "--lat", "--dev=SER1" }, true,
          options ({}, true, false, false, false, {}, {}, "SER1") },
        { Command::write, { "write", "-o", "x.bin" }, false, {} },
        { Command::write, { "write", "--device" }, false, {} },
        { Command::write, { "write", "--bus-paths" }, false, {} },
        { Command::write, { "write", "--force", "image.bin" }, true, forced ({ "image.bin" }) },
        { Command::fetch, { "fetch", "--force" }, false, {} },
    };

    for (auto& c : cases)
    {
        std::string said;
        for (auto& argument : c.arguments)
            said += argument + " ";
        SCOPED_TRACE (said);

        Options o;
        ASSERT_EQ (parse (c.command, c.arguments, o), c.ok);
        if (! c.ok)
            continue;

        EXPECT_EQ (o.operands, c.expected.operands);
        EXPECT_EQ (o.latest, c.expected.latest);
        EXPECT_EQ (o.all, c.expected.all);
        EXPECT_EQ (o.yes, c.expected.yes);
        EXPECT_EQ (o.json, c.expected.json);
        EXPECT_EQ (o.help, false);
        EXPECT_EQ (o.model, c.expected.model);
        EXPECT_EQ (o.target, c.expected.target);
        EXPECT_EQ (o.device, c.expected.device);
        EXPECT_EQ (o.output, c.expected.output);
        EXPECT_EQ (o.busPaths, c.expected.busPaths);
        EXPECT_EQ (o.force, c.expected.force);
    }
}

TEST (CliOptions, ModelNamesInAnySpelling)
{
    const std::pair<const char*, const char*> cases[] = {
        { "Plimo", "Plimo" },        { "PLIMO", "Plimo" },         { "Tarvo Pro", "Tarvo Pro" },
        { "tarvo", "Tarvo Pro" },    { "TARVO-PRO", "Tarvo Pro" }, { "tarvopro", nullptr },
        { "", nullptr },             { "plimo ", nullptr },
    };

    for (auto& [name, model] : cases)
    {
        SCOPED_TRACE (name);
        const auto found = modelNamed (name);
        ASSERT_EQ (found.has_value(), model != nullptr);
        if (model != nullptr)
        {
            EXPECT_EQ (*found, model);
        }
    }
}

Instrument instrument (const std::string& model, const std::string& busPath, const std::string& serial)
{
    Instrument i;
    i.attachment.model = model;
    i.attachment.busPath = busPath;
    i.attachment.serial = serial;
    return i;
}

TEST (CliSelect, AWriteTakesTheInstrumentsOfItsModelAndDevice)
{
    // 1-5: an unknown device with the RPC interface, which no write takes.
    const std::vector<Instrument> attached { instrument ("Plimo", "1-1", "P1"), instrument ("Plimo", "1-2", ""),
                                             instrument ("Tarvo Pro", "1-3", "T1"), instrument ("", "1-5", "U1") };

    struct Case
    {
        std::optional<std::string> model;
        std::string device;
        std::vector<std::string> busPaths;
    };
    const Case cases[] = {
        { std::nullopt, "", { "1-1", "1-2", "1-3" } },
        { "Plimo", "", { "1-1", "1-2" } },
        { "Tarvo Pro", "", { "1-3" } },
        { std::nullopt, "T1", { "1-3" } },
        { std::nullopt, "1-2", { "1-2" } },
        { "Plimo", "P1", { "1-1" } },
        { "Tarvo Pro", "1-1", {} },
        { std::nullopt, "1-4", {} },
        { std::nullopt, "1", {} },
        { std::nullopt, "1-5", {} },
        { std::nullopt, "U1", {} },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.model.value_or ("any model") + ", device '" + c.device + "'");

        WriteRequest request;
        request.model = c.model;
        request.device = c.device;

        std::vector<std::string> busPaths;
        for (auto& found : matchingInstruments (attached, request))
            busPaths.push_back (found.attachment.busPath);
        EXPECT_EQ (busPaths, c.busPaths);
    }
}
// What an instrument or the catalogue sends reaches a terminal as visible escapes, never as
// something the terminal obeys; JSON keeps every valid character and marks broken UTF-8.
TEST (CliText, TextFromOutsideIsShownEscapedAndGivenAsStrictUnicode)
{
    struct Case
    {
        std::string sent;
        std::string shown;
        std::u32string json;
    };

    const Case cases[] = {
        { "PL1A87000042", "PL1A87000042", U"PL1A87000042" },
        { "\x1b]0;owned\a\x1b[31mX\x1b[0m", "\\x1b]0;owned\\x07\\x1b[31mX\\x1b[0m", U"\x1b]0;owned\a\x1b[31mX\x1b[0m" },
        { "a\rb\nc\td\x7f", "a\\x0db\\x0ac\\x09d\\x7f", U"a\rb\nc\td\x7f" },
        { "\xc2\x9b" "2J", "\\u009b2J", U"\x9b" "2J" },                        // C1: CSI
        { "\x9b" "2J \xff\xc3", "\\x9b2J \\xff\\xc3", U"\xfffd" "2J \xfffd\xfffd" },  // not UTF-8
        { "\xc0\xaf \xed\xa0\x80", "\\xc0\\xaf \\xed\\xa0\\x80", U"\xfffd\xfffd \xfffd\xfffd\xfffd" },  // overlong, surrogate
        { "\xe2\x80\xae" "txt.exe", "\\u202etxt.exe", U"\x202e" "txt.exe" },  // right-to-left override
        { "\xe5\x9b\xba\xe4\xbb\xb6 \xf0\x9f\x8e\xb9", "\xe5\x9b\xba\xe4\xbb\xb6 \xf0\x9f\x8e\xb9", U"\x56fa\x4ef6 \x1f3b9" },
        { "C:\\bank", "C:\\bank", U"C:\\bank" },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.shown);
        EXPECT_EQ (terminalText (c.sent), c.shown);

        // As a reader of the printed line gets it.
        testing::internal::CaptureStdout();
        printLine (json::object ({ { "v", json::text (c.sent) } }));
        const auto printed = testing::internal::GetCapturedStdout();
        const auto given = nlohmann::json::parse (printed)["v"].get<std::string>();
        std::u32string codePoints;
        for (size_t at = 0; at < given.size();)
            codePoints += static_cast<char32_t> (tevra::nextCodePoint (given, at));
        EXPECT_TRUE (codePoints == c.json);
    }
}
} // namespace
