// What tevra-flash tells a person, and what --json tells a script, at every ending: usage errors,
// no instrument, a file it cannot read (with the reason), the other model at a bus path, no
// permission (with the commands that help), a build without a catalogue address, the written
// instrument's next step; and a progress line that fits the terminal.

#include "CliFixture.h"

#include "catalogue/NetworkSettings.h"
#include "cli/InstrumentText.h"
#include "cli/Messages.h"
#include "cli/Output.h"

#include <cstdlib>
#include <sys/stat.h>

namespace
{
bool contains (const std::string& text, const std::string& part)
{
    return text.find (part) != std::string::npos;
}

// The last line a --json run that ends early prints (a write's plan may come before it): an
// outcome with its cause and exit code.
void expectJsonEnding (const CliTest::Run& run, const char* cause, int exitCode, const std::string& detailPart,
                       const std::string& name)
{
    EXPECT_EQ (run.exitCode, exitCode) << name << "\n" << describe (run);
    const auto lines = jsonLines (run.out);
    ASSERT_FALSE (lines.empty()) << name << "\n" << describe (run);
    const auto& last = lines.back();
    EXPECT_EQ (last["event"].toString(), "outcome") << name;
    EXPECT_FALSE ((bool) last["ok"]) << name;
    EXPECT_EQ (last["cause"].toString(), cause) << name << "\n" << run.out;
    EXPECT_EQ ((int) last["exit"], exitCode) << name;
    EXPECT_TRUE (contains (last["detail"].toString().toStdString(), detailPart)) << name << "\n" << run.out;
}

class CliMessagesTest : public CliTest
{
};
} // namespace

TEST_F (CliMessagesTest, EveryUsageErrorEndsWithAJsonOutcome)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> arguments;
        const char* detail;
    };

    const auto image = localFile (randomBytes (64, 1));
    const std::vector<Case> cases {
        { "no command", { "--json" }, "no command given" },
        { "unknown command", { "--json", "flash-it" }, "unknown command: flash-it" },
        { "unknown option before the command", { "--json", "--bogus" }, "unknown command: --bogus" },
        { "unknown option of the command", { "write", "--bogus", "--json", image }, "unknown option: --bogus" },
        { "--json after an unknown option", { "list", "--bogus", "--json" }, "unknown option: --bogus" },
        { "missing value", { "fetch", "--json", "--model" }, "--model needs a value" },
        { "missing short value", { "fetch", "--json", "--model", "Plimo", "--target", "firmware", "-o" }, "-o needs a value" },
        { "an extra word", { "list", "--json", "everything" }, "unexpected argument: everything" },
        { "neither file nor --latest", { "write", "--json" }, "FILE or --latest" },
        { "--jobs without --all", { "write", "--json", "--jobs", "2", image }, "--jobs goes with --all" },
        { "bad --limit", { "history", "--json", "--limit", "0" }, "--limit takes" },
        { "unknown model", { "fetch", "--json", "--model", "Zeta", "--target", "firmware" }, "unknown model: Zeta" },
    };

    for (auto& c : cases)
    {
        const auto run = flash (c.arguments);
        expectJsonEnding (run, "usage", 2, c.detail, c.name);
        // People read it on standard error as before.
        EXPECT_TRUE (contains (run.err, c.detail)) << c.name << "\n" << describe (run);
    }
}

TEST_F (CliMessagesTest, EndingsWithoutAnInstrumentOrAnAnswerAreJsonToo)
{
    const auto image = localFile (randomBytes (4096, 2));

    expectJsonEnding (flash ({ "write", "--json", "--yes", image }), "no-instrument", 3, "No instrument attached", "no instrument");
    expectJsonEnding (flash ({ "write", "--json", "--latest", "--yes" }), "no-instrument", 3, "No instrument attached",
                      "no instrument, --latest");

    addTarvo();
    addTarvo ({}, "tarvo2");
    expectJsonEnding (flash ({ "write", "--json", "--yes", image }), "several-instruments", 2, "--device", "several instruments");
    expectJsonEnding (flash ({ "write", "--json", "--device", "9-9", "--yes", image }), "no-instrument", 3, "9-9", "no such device");
    // Standard input is not a terminal: the question cannot be asked.
    expectJsonEnding (flash ({ "write", "--json", "--device", "1-1", image }), "needs-yes", 2, "--yes", "no --yes");
}

TEST_F (CliMessagesTest, AFileThatCannotBeReadNamesTheReason)
{
    struct Case
    {
        const char* name;
        std::string path;
        const char* reason;
        Environment environment;
    };

    const auto folder = scratchDir() + "/adir";
    ASSERT_EQ (mkdir (folder.c_str(), 0755), 0);

    const std::vector<Case> cases {
        { "missing", scratchDir() + "/missing.bin", "No such file or directory", {} },
        { "a folder", folder, "Is a directory", {} },
        { "a folder, in Chinese", folder, "Is a directory", { { "LANG", "zh_CN.UTF-8" } } },
    };

    for (auto& c : cases)
    {
        const auto run = flash ({ "write", "--yes", c.path }, c.environment);
        EXPECT_EQ (run.exitCode, 2) << c.name << "\n" << describe (run);
        const auto said = (c.environment.empty() ? "cannot read " : u8"无法读取 ") + c.path
                        + (c.environment.empty() ? ": " : u8"：") + c.reason;
        EXPECT_TRUE (contains (run.err, said)) << c.name << "\n" << describe (run);

        expectJsonEnding (flash ({ "write", "--json", "--yes", c.path }, c.environment), "usage", 2, c.reason, c.name);
    }

    // fetch's output that cannot be written: the reason too.
    startServer ({ { "KR5T", randomBytes (4096, 3) } });
    const auto run = flash ({ "fetch", "--model", "Plimo", "--target", "firmware", "-o", scratchDir() + "/no/such/folder/x.bin" });
    EXPECT_EQ (run.exitCode, 4) << describe (run);
    EXPECT_TRUE (contains (run.err, "/no/such/folder/x.bin: No such file or directory")) << describe (run);
}

TEST_F (CliMessagesTest, ABusPathOfTheOtherModelSaysWhatIsThere)
{
    addPlimo();
    addTarvo();  // 1-2
    const auto image = localFile (randomBytes (4096, 4));

    struct Case
    {
        const char* name;
        std::vector<std::string> arguments;
        Environment environment;
        const char* says;
    };

    const std::vector<Case> cases {
        { "Tarvo Pro asked as a Plimo", { "write", "--yes", "--device", "1-2", "--model", "Plimo", image }, {},
          "1-2 (TP1AA5000017) is a Tarvo Pro, not a Plimo; nothing written" },
        { "Plimo asked as a Tarvo Pro", { "write", "--yes", "--device", "PL1A87000042", "--model", "tarvo", image }, {},
          "1-1 (PL1A87000042) is a Plimo, not a Tarvo Pro; nothing written" },
        { "in Chinese", { "write", "--yes", "--device", "1-2", "--model", "Plimo", image }, { { "LANG", "zh_CN.UTF-8" } },
          u8"1-2 (TP1AA5000017) 是 Tarvo Pro，不是 Plimo；未写入任何内容" },
    };

    for (auto& c : cases)
    {
        const auto run = flash (c.arguments, c.environment);
        EXPECT_EQ (run.exitCode, 3) << c.name << "\n" << describe (run);
        EXPECT_TRUE (contains (run.err, c.says)) << c.name << "\n" << describe (run);
        EXPECT_FALSE (contains (run.err, "No attached instrument matches")) << c.name << "\n" << describe (run);
    }

    EXPECT_EQ (static_cast<vusb::Plimo*> (testbed().find ("plimo"))->flashBytesWritten(), 0u);
}

TEST_F (CliMessagesTest, HelpOpensWithExamplesAndListCountsBytes)
{
    for (const auto& [language, head] : { std::pair<const char*, const char*> { "C", "Examples:\n" },
                                          std::pair<const char*, const char*> { "zh_CN.UTF-8", u8"示例：\n" } })
    {
        const auto help = flash ({ "--help" }, { { "LANG", language } });
        EXPECT_EQ (help.exitCode, 0);
        EXPECT_EQ (help.out.rfind (head, 0), 0u) << help.out;
        const auto examples = help.out.substr (0, help.out.find ("\n\n"));
        for (const char* command : { "tevra-flash list ", "tevra-flash write --latest ", "tevra-flash write " })
            EXPECT_TRUE (contains (examples, command)) << examples;
    }

    addPlimo();
    const auto text = flash ({ "list" });
    ASSERT_EQ (text.exitCode, 0) << describe (text);
    // The firmware range is 0x80000 words: 1 MiB.
    EXPECT_TRUE (contains (text.out, "range firmware     bytes 0x00000000..0x00100000 (1048576 bytes)  page 512 bytes\n"))
        << text.out;

    const auto lines = jsonLines (flash ({ "list", "--json" }).out);
    ASSERT_EQ (lines.size(), 1u);
    const auto range = lines[0]["instruments"][0]["ranges"][1];
    EXPECT_EQ ((juce::int64) range["startByte"], 0x100000);
    EXPECT_EQ ((juce::int64) range["endByte"], 0x2100000);
    EXPECT_EQ ((juce::int64) range["sizeBytes"], 0x2000000);
    EXPECT_EQ ((int) range["pageBytes"], 512);
    // The word-counted keys stay for scripts that read them.
    EXPECT_EQ ((juce::int64) range["start"], 0x80000);
    EXPECT_EQ ((int) range["pageSizeWords"], 256);
}

TEST_F (CliMessagesTest, AWrittenInstrumentTellsTheNextStep)
{
    struct Case
    {
        bool plimo;
        Environment environment;
        const char* says;
    };

    int index = 0;
    for (const auto& c : { Case { true, {}, "Keep the cable in: the Plimo restarts by itself.\n" },
                           Case { false, {}, "Keep the cable in: the Tarvo Pro restarts by itself.\n" },
                           Case { true, { { "LANG", "zh_CN.UTF-8" } }, u8"请勿拔掉数据线：设备 Plimo 将自动重启。\n" } })
    {
        const auto name = std::string (c.plimo ? "plimo" : "tarvo") + std::to_string (++index + 10);
        auto& device = c.plimo ? static_cast<vusb::VirtualDevice&> (addPlimo ({}, name))
                               : static_cast<vusb::VirtualDevice&> (addTarvo (vusb::TarvoConfig { .startMode = vusb::TarvoMode::Dfu }, name));
        const auto run = flash ({ "write", "--yes", localFile (randomBytes (4096, 5)) }, c.environment);
        EXPECT_EQ (run.exitCode, 0) << describe (run);
        EXPECT_TRUE (contains (run.out, c.says)) << describe (run);
        device.unplug();
    }
}

// The hint list and write print for an instrument this user may not open (a child started as
// root gets its capabilities back at exec, so the hint is read here, as printed).
TEST (CliPermissionHint, NamesTheRuleAndTheCommandsThatHelp)
{
    for (const bool chinese : { false, true })
    {
        // A temporary file, not open_memstream: ThreadSanitizer's interceptor of that one aborts.
        std::FILE* stream = std::tmpfile();
        ASSERT_NE (stream, nullptr);
        const std::string language = chinese ? "zh_CN" : "en";
        const tevra::cli::Context c { tevra::cli::messages (language), language, chinese };
        tevra::cli::printPermissionHint (c, stream);
        std::fflush (stream);
        std::string said (static_cast<size_t> (std::ftell (stream)), '\0');
        std::rewind (stream);
        said.resize (std::fread (said.data(), 1, said.size(), stream));
        std::fclose (stream);

        SCOPED_TRACE (said);
        EXPECT_EQ (said.rfind (chinese ? u8"已连接，但当前用户没有打开设备的权限。\n" : "attached, but this user may not open it.\n", 0), 0u);
        EXPECT_TRUE (contains (said, "70-tevra-instruments.rules"));
        EXPECT_TRUE (contains (said, "    sudo udevadm control --reload-rules && sudo udevadm trigger\n"));
        // Installed: where udev reads it. Not installed: the file to copy, from this source tree
        // when run from the build folder.
        if (contains (said, chinese ? u8"udev 规则已安装（" : "The udev rule is installed ("))
            EXPECT_FALSE (contains (said, "sudo cp "));
        else
            EXPECT_TRUE (contains (said, "    sudo cp " TEVRA_SOURCE_RULE " /etc/udev/rules.d/\n"));
        EXPECT_TRUE (contains (said, chinese ? u8"（SSH）" : "(SSH)"));
        EXPECT_TRUE (contains (said, "sudo"));
    }
}

TEST_F (CliMessagesTest, ABuildWithoutACatalogueAddressSaysSo)
{
    if (! tevra::net::isPlaceholderCatalogue ("https://catalogue.invalid/api/v2/firmwares"))
        GTEST_SKIP() << "this build names a catalogue service";

    // No override: the build's own address, the placeholder.
    const Environment noOverride { { "TEVRA_CATALOGUE_URL", "" } };
    const auto run = flash ({ "fetch", "--model", "Plimo", "--target", "firmware" }, noOverride);
    EXPECT_EQ (run.exitCode, 4) << describe (run);
    EXPECT_TRUE (contains (run.err, "this build has no catalogue address")) << describe (run);
    EXPECT_TRUE (contains (run.err, "TEVRA_CATALOGUE_URL")) << describe (run);
    EXPECT_FALSE (contains (run.err, "network")) << describe (run);

    const auto json = flash ({ "fetch", "--json", "--model", "Plimo", "--target", "firmware" }, noOverride);
    expectJsonEnding (json, "no-catalogue-address", 4, "TEVRA_CATALOGUE_URL", "--json");

    const auto chinese = flash ({ "fetch", "--model", "Plimo", "--target", "firmware" },
                                { { "TEVRA_CATALOGUE_URL", "" }, { "LANG", "zh_CN.UTF-8" } });
    EXPECT_TRUE (contains (chinese.err, u8"此版本没有设置升级服务器地址")) << describe (chinese);
}

// The progress line for a terminal of each width: never wider than the width less one (the cursor
// stays on the line, so \r redraws it in place), the rate dropped first, then the byte counts.
TEST (CliProgressLine, FitsEveryTerminalWidth)
{
    struct Case
    {
        size_t columns;
        bool chinese;
        const char* starts;
        bool counts, rate;
    };

    const std::vector<Case> cases {
        { 120, false, " 42%  420 KiB / 1000 KiB  ", true, true },
        { 60, false, " 42%  420 KiB / 1000 KiB  ", true, true },
        { 40, false, " 42%  420 KiB / 1000 KiB", true, false },
        { 20, false, " 42%", false, false },
        { 5, false, " 42%", false, false },
        { 3, false, " 4", false, false },
        { 60, true, " 42%  420 KiB / 1000 KiB  ", true, true },
        { 40, true, " 42%  420 KiB / 1000 KiB", true, false },
    };

    for (auto& c : cases)
    {
        const auto& text = tevra::cli::messages (c.chinese ? "zh_CN" : "en");
        const auto line = tevra::cli::progressText (text, 420 * 1024, 1000 * 1024, 3.0, c.columns);
        SCOPED_TRACE (std::to_string (c.columns) + " columns: \"" + line + "\"");
        EXPECT_EQ (tevra::cli::fitToColumns (line, c.columns), line);
        EXPECT_EQ (line.rfind (c.starts, 0), 0u);
        EXPECT_EQ (contains (line, "1000 KiB"), c.counts);
        EXPECT_EQ (contains (line, "/s") || contains (line, u8"/秒"), c.rate);
    }

    // Two cells a Chinese character: cut before the width, never after it.
    EXPECT_EQ (tevra::cli::fitToColumns (u8"剩余时间", 6), u8"剩余");
    EXPECT_EQ (tevra::cli::fitToColumns ("a\x1b[2Jb", 80), "a?[2Jb");
}
