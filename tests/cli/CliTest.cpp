// tevra-flash as a user or a script runs it: the built program in a child process, against
// emulated instruments (through the real libusb) and the catalogue test server.

#include "CliFixture.h"

//==============================================================================
TEST_F (CliTest, ListsBothModelsAsTextAndJson)
{
    addPlimo();
    vusb::TarvoConfig dfuMode;
    dfuMode.startMode = vusb::TarvoMode::Dfu;
    addTarvo();
    addTarvo (dfuMode, "tarvo-dfu");

    const auto text = flash ({ "list" });
    ASSERT_EQ (text.exitCode, 0) << describe (text);
    EXPECT_NE (text.out.find ("PL1A87000042"), std::string::npos) << text.out;
    EXPECT_NE (text.out.find ("firmware"), std::string::npos) << text.out;
    EXPECT_NE (text.out.find ("Tarvo Pro"), std::string::npos) << text.out;

    const auto json = flash ({ "list", "--json" });
    ASSERT_EQ (json.exitCode, 0) << describe (json);
    const auto lines = jsonLines (json.out);
    ASSERT_EQ (lines.size(), 1u) << json.out;
    const auto* instruments = lines[0]["instruments"].getArray();
    ASSERT_NE (instruments, nullptr);
    ASSERT_EQ (instruments->size(), 3) << json.out;

    const auto& plimo = instruments->getReference (0);
    EXPECT_EQ (plimo["model"].toString(), "Plimo");
    EXPECT_EQ (plimo["mode"].toString(), "rpc");
    EXPECT_EQ (plimo["serial"].toString(), "PL1A87000042");
    EXPECT_EQ (plimo["release"].toString(), "0.1.0.2");
    EXPECT_TRUE (plimo["busPath"].toString().startsWith ("1-"));
    ASSERT_EQ (plimo["ranges"].size(), 3);
    EXPECT_EQ (plimo["ranges"][0]["name"].toString(), "firmware");
    EXPECT_EQ ((int) plimo["ranges"][0]["start"], 0);
    EXPECT_EQ ((int) plimo["ranges"][0]["end"], 0x80000);
    EXPECT_EQ ((int) plimo["ranges"][1]["pageSizeWords"], 256);

    juce::StringArray tarvoModes;
    for (int i = 1; i < 3; ++i)
    {
        EXPECT_EQ (instruments->getReference (i)["model"].toString(), "Tarvo Pro");
        EXPECT_EQ (instruments->getReference (i)["serial"].toString(), "TP1AA5000017");
        tarvoModes.add (instruments->getReference (i)["mode"].toString());
    }
    tarvoModes.sort (false);
    EXPECT_EQ (tarvoModes.joinIntoString (","), "dfu,normal");
}

// What an instrument sends (here escape sequences in its serial number and a range name) reaches
// the terminal as visible escapes, in the list and in the write's plan; JSON gives it exactly.
TEST_F (CliTest, AnInstrumentsTextsReachTheTerminalEscaped)
{
    vusb::PlimoConfig config;
    config.serial = "PL\x1b]0;owned\a\x1b[2J";
    config.ranges[2].name = "set\x1b[31m";
    addPlimo (config);

    const auto list = flash ({ "list" });
    const auto plan = flash ({ "write", localFile (randomBytes (4096, 29)) });  // no terminal: the plan only
    EXPECT_EQ (list.exitCode, 0) << describe (list);
    EXPECT_EQ (plan.exitCode, 2) << describe (plan);

    for (const auto* run : { &list, &plan })
    {
        const auto said = run->out + run->err;
        EXPECT_EQ (said.find_first_of ("\x1b\a"), std::string::npos) << describe (*run);
        EXPECT_NE (said.find ("PL\\x1b]0;owned\\x07\\x1b[2J"), std::string::npos) << describe (*run);
    }
    EXPECT_NE (list.out.find ("set\\x1b[31m"), std::string::npos) << list.out;

    const auto json = flash ({ "list", "--json" });
    const auto lines = jsonLines (json.out);
    ASSERT_EQ (lines.size(), 1u) << describe (json);
    const auto& plimo = lines[0]["instruments"][0];
    EXPECT_EQ (plimo["serial"].toString().toStdString(), *config.serial);
    EXPECT_EQ (plimo["ranges"][2]["name"].toString().toStdString(), config.ranges[2].name);
}

// The short form shell completion asks for: the same bus paths as the full listing, one a line.
TEST_F (CliTest, ListsBusPathsOnly)
{
    const auto none = flash ({ "list", "--bus-paths" });
    EXPECT_EQ (none.exitCode, 3) << describe (none);
    EXPECT_EQ (none.out, "");

    addPlimo();
    vusb::TarvoConfig dfuMode;
    dfuMode.startMode = vusb::TarvoMode::Dfu;
    auto& tarvo = addTarvo();
    addTarvo (dfuMode, "tarvo-dfu");

    const auto json = flash ({ "list", "--json" });
    ASSERT_EQ (json.exitCode, 0) << describe (json);
    const auto lines = jsonLines (json.out);
    ASSERT_EQ (lines.size(), 1u) << json.out;
    juce::StringArray listed;
    for (auto& instrument : *lines[0]["instruments"].getArray())
        listed.add (instrument["busPath"].toString());
    listed.sort (false);

    const auto paths = flash ({ "list", "--bus-paths" });
    ASSERT_EQ (paths.exitCode, 0) << describe (paths);
    EXPECT_EQ (paths.out, listed.joinIntoString ("\n") + "\n");
    EXPECT_EQ (tarvo.switchCount(), 0u);
}

// Runs without a usable instrument or without sensible arguments: each ends at once with its code.
TEST_F (CliTest, RefusalsEndWithTheirExitCodes)
{
    struct Case
    {
        const char* name;
        bool plimo;
        std::vector<std::string> arguments;
        Environment environment;
        int exitCode;
        const char* says;  // on standard output or error
    };

    const auto image = localFile (randomBytes (4096, 1));

    const std::vector<Case> cases {
        { "unknown command", false, { "flash-it" }, {}, 2, "unknown command" },
        { "fetch without target", false, { "fetch", "--model", "Plimo" }, {}, 2, "--target" },
        { "no instrument", false, { "write", "--yes", image }, {}, 3, "No instrument attached" },
        { "list without instruments", false, { "list" }, {}, 3, "No instrument attached" },
        { "Chinese by LANG", false, { "list" }, { { "LANG", "zh_CN.UTF-8" } }, 3, u8"没有连接设备" },
        { "LC_ALL first", false, { "list" }, { { "LC_ALL", "en_US.UTF-8" }, { "LANG", "zh_CN.UTF-8" } }, 3, "No instrument" },
        { "Chinese by LC_MESSAGES", false, { "list" }, { { "LC_MESSAGES", "zh_TW.UTF-8" } }, 3, u8"没有连接设备" },
        { "unknown option", true, { "write", "--yes", "--bogus", image }, {}, 2, "--help" },
        { "neither file nor --latest", true, { "write", "--yes" }, {}, 2, "FILE or --latest" },
        { "--all without --model", true, { "write", "--all", "--yes", image }, {}, 2, "--all needs --model" },
        { "unknown target", true, { "write", "--yes", "--target", "bootloader", image }, {}, 2, "no such target" },
        { "unreadable file", true, { "write", "--yes", "/nonexistent/image.bin" }, {}, 2, "cannot read" },
        { "no terminal, no --yes", true, { "write", image }, {}, 2, "--yes" },
        { "no such device", true, { "write", "--yes", "--device", "9-9", image }, {}, 3, "9-9" },
    };

    bool plugged = false;
    for (auto& c : cases)
    {
        if (c.plimo && ! plugged)
        {
            addPlimo();
            plugged = true;
        }
        ASSERT_EQ (c.plimo, plugged) << "cases with an instrument come last: " << c.name;

        const auto run = flash (c.arguments, c.environment);
        EXPECT_EQ (run.exitCode, c.exitCode) << c.name << "\n" << describe (run);
        EXPECT_NE ((run.out + run.err).find (c.says), std::string::npos) << c.name << "\n" << describe (run);
    }

    EXPECT_EQ (static_cast<vusb::Plimo*> (testbed().find ("plimo"))->flashBytesWritten(), 0u);
}

// Text the program does not choose (here a file name with a quote, a backslash, a control
// character and Chinese) stays strict JSON that a reader outside JUCE takes back unchanged.
TEST_F (CliTest, JsonEventsCarryAnyTextAsStrictJson)
{
    addPlimo();
    const std::string name = "odd \"name\\ \a\x01 \xe5\x9b\xba\xe4\xbb\xb6.bin";  // ... 固件.bin
    const auto image = localFile (randomBytes (4096, 2), name);

    // Without a terminal and without --yes the plan is shown and nothing is written.
    const auto run = flash ({ "write", "--json", image });
    ASSERT_EQ (run.exitCode, 2) << describe (run);
    const auto events = scratchDir() + "/events.json";
    writeFile (events, std::vector<uint8_t> (run.out.begin(), run.out.end()));

    const char* const strict = "import json, sys\n"
                               "for line in open (sys.argv[1], encoding = 'utf-8'):\n"
                               "    event = json.loads (line)\n"
                               "    if event['event'] == 'plan': sys.stdout.buffer.write (event['file'].encode())\n";
    Child python ({ "/usr/bin/python3", "-c", strict, events }, Environment {});
    ASSERT_EQ (python.wait (60s), 0) << python.err() << run.out;
    EXPECT_EQ (python.out(), image) << run.out;
}

TEST_F (CliTest, FetchWritesTheCheckedFileAndDescribesIt)
{
    const auto served = randomBytes (70000, 7);
    startServer ({ { "KR5T", served } }, { "--version", "3.4.5" });

    const auto path = scratchDir() + "/fetched.bin";
    const auto run = flash ({ "fetch", "--model", "Plimo", "--target", "firmware", "-o", path });
    ASSERT_EQ (run.exitCode, 0) << describe (run);
    EXPECT_EQ (readFile (path), served);
    for (const auto& expected : { path, std::string ("3.4.5"), std::string ("70000"), sha256Of (served) })
        EXPECT_NE (run.out.find (expected), std::string::npos) << expected << "\n" << describe (run);

    const auto json = flash ({ "--json", "fetch", "--model", "Tarvo Pro", "--target", "firmware", "-o", path });
    ASSERT_EQ (json.exitCode, 0) << describe (json);
    const auto lines = jsonLines (json.out);
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_EQ (lines[0]["sha256"].toString().toStdString(), sha256Of (readFile (path)));
    EXPECT_EQ (lines[0]["version"].toString(), "3.4.5");
}

// The catalogue's failures: a download failure is 4, a file that fails its checks is refused (5).
TEST_F (CliTest, CatalogueFailuresEndWithTheirExitCodes)
{
    struct Case
    {
        std::vector<std::string> serverArguments;
        int exitCode;
        const char* cause;
    };

    const std::vector<Case> cases {
        { { "--catalogue-status", "500" }, 4, "server-error" },
        { { "--catalogue", "empty_array" }, 4, "no-file" },
        { { "--file", "truncated" }, 4, "download-failed" },
    };

    addPlimo();
    const auto path = scratchDir() + "/fetched.bin";

    for (auto& c : cases)
    {
        startServer ({}, c.serverArguments);
        const auto fetch = flash ({ "fetch", "--json", "--model", "Plimo", "--target", "firmware", "-o", path });
        EXPECT_EQ (fetch.exitCode, c.exitCode) << describe (fetch);
        const auto lines = jsonLines (fetch.out);
        ASSERT_EQ (lines.size(), 1u) << describe (fetch);
        EXPECT_EQ (lines[0]["cause"].toString(), c.cause);
        EXPECT_TRUE (lines[0]["detail"].toString().isNotEmpty()) << describe (fetch);

        const auto write = flash ({ "write", "--latest", "--yes" });
        EXPECT_EQ (write.exitCode, c.exitCode) << describe (write);
    }

    // A file whose digest does not match its entry is refused.
    startServer ({}, {});
    const auto config = "{\"integrity\":[\"sha256\"],\"integrity_wrong\":[\"sha256\"]}";
    {
        Child post ({ "/usr/bin/curl", "-s", "-X", "POST", "-d", config, server->base() + "/__config" }, {});
        ASSERT_EQ (post.wait (30s), 0);
    }
    const auto refused = flash ({ "fetch", "--json", "--model", "Plimo", "--target", "firmware", "-o", path });
    EXPECT_EQ (refused.exitCode, 5) << describe (refused);
    EXPECT_NE (refused.out.find ("checksum-failed"), std::string::npos) << describe (refused);

    EXPECT_EQ (static_cast<vusb::Plimo*> (testbed().find ("plimo"))->flashBytesWritten(), 0u);
}

//==============================================================================
// Both models, from the catalogue and from a local file: the emulated memory then holds the
// file byte for byte, and the --json events tell the story in order.
TEST_F (CliTest, WritesEachModelFromCatalogueAndLocalFile)
{
    struct Case
    {
        bool plimo;
        bool latest;
    };

    const auto plimoImage = randomBytes (150001, 11);  // odd: the last word is padded
    const auto tarvoImage = randomBytes (50000, 12);
    startServer ({ { "KR5T", plimoImage }, { "PX17", tarvoImage } });

    auto& plimo = addPlimo();
    auto& tarvo = addTarvo();  // normal mode: switched to DFU mode for the write

    for (const auto& c : { Case { true, false }, Case { true, true }, Case { false, false }, Case { false, true } })
    {
        SCOPED_TRACE (std::string (c.plimo ? "Plimo" : "Tarvo Pro") + (c.latest ? " --latest" : " local file"));
        const auto& image = c.plimo ? plimoImage : tarvoImage;

        if (! c.plimo)
        {
            ASSERT_TRUE (tarvo.waitForMode (vusb::TarvoMode::Normal, 10s));  // it restarts after a write
            // Each write brings a release of its own: the one it had again says the update did not take.
            tarvo.setBcdDeviceAfterUpdate (c.latest ? 0x0104 : 0x0103);
        }

        std::vector<std::string> arguments { "write", "--json", "--yes", "--model", c.plimo ? "Plimo" : "Tarvo Pro" };
        arguments.push_back (c.latest ? "--latest" : localFile (image));
        plimo.eraseFlash();

        const auto run = flash (arguments);
        ASSERT_EQ (run.exitCode, 0) << describe (run);

        const auto events = jsonLines (run.out);
        ASSERT_GE (events.size(), 4u) << run.out;
        EXPECT_EQ (events[0]["event"].toString(), "plan");
        EXPECT_EQ (events[1]["event"].toString(), "start");
        EXPECT_EQ ((int) events[1]["size"], (int) image.size());
        EXPECT_EQ (events[1]["version"].toString(), c.latest ? "2.1" : "") << run.out;
        EXPECT_EQ (events.back()["event"].toString(), "outcome");
        EXPECT_TRUE ((bool) events.back()["ok"]);
        EXPECT_EQ (events.back()["cause"].toString(), "");
        EXPECT_EQ (events[events.size() - 2]["event"].toString(), "progress");
        EXPECT_EQ ((int) events[events.size() - 2]["percent"], 100);

        if (c.plimo)
        {
            EXPECT_EQ (plimo.flash (plimo.config().ranges[0].startByte(), image.size()), image);
        }
        else
        {
            const auto memory = tarvo.memory();
            ASSERT_GE (memory.size(), image.size());
            EXPECT_TRUE (std::equal (image.begin(), image.end(), memory.begin()));
        }
    }

    EXPECT_EQ (tarvo.switchCount(), 2u);
}

// An image larger than the target is refused before anything is sent, and before it is read:
// a regular file by its size (a sparse 40 GiB file ends at once, holding no more memory than a
// small one), a device or a pipe by the byte beyond the target's capacity.
TEST_F (CliTest, RefusesAnImageThatDoesNotFit)
{
    auto& plimo = addPlimo();
    auto& tarvo = addTarvo();
    const auto firmwareBytes = plimo.config().ranges[0].endWord() * 2 - plimo.config().ranges[0].startByte();
    const auto overByTwo = localFile (randomBytes (static_cast<size_t> (firmwareBytes) + 2, 3));

    const auto sparse = scratchDir() + "/sparse.bin";
    {
        std::ofstream create (sparse);
    }
    ASSERT_EQ (truncate (sparse.c_str(), 40ll << 30), 0);

    struct Case
    {
        const char* model;
        std::string file;
        std::string says;
    };

    const Case cases[] = {
        { "Plimo", overByTwo, "The image (" + std::to_string (firmwareBytes + 2) + " bytes) does not fit" },
        { "Plimo", sparse, "The image (42949672960 bytes) does not fit the target (1048576 bytes)" },
        { "Tarvo Pro", sparse, "The image (42949672960 bytes) does not fit" },
        { "Plimo", "/dev/zero", "The image (more than 1048576 bytes) does not fit the target (1048576 bytes)" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.model) + " " + c.file);
        const auto run = flash ({ "write", "--yes", "--model", c.model, c.file });
        EXPECT_EQ (run.exitCode, 5) << describe (run);
        EXPECT_NE (run.err.find (c.says), std::string::npos) << describe (run);
    }

    EXPECT_EQ (plimo.flashBytesWritten(), 0u);
    EXPECT_EQ (tarvo.switchCount(), 0u);
}

// A file that is not a regular one is read up to what the target takes: here standard input.
TEST_F (CliTest, WritesAnImageFromAPipe)
{
    auto& plimo = addPlimo();
    const auto image = randomBytes (40000, 23);

    auto child = start ({ "write", "--yes", "/dev/stdin" }, {}, { .input = image });
    EXPECT_EQ (child->wait (120s), 0) << child->out() << child->err();
    EXPECT_TRUE (plimo.flash (0, image.size()) == image);
}

// An instrument that leaves the bus during the write: exit 1, and the cause is named.
TEST_F (CliTest, UnplugDuringTheWriteNamesTheCause)
{
    for (const bool plimoModel : { true, false })
    {
        SCOPED_TRACE (plimoModel ? "Plimo" : "Tarvo Pro");
        vusb::VirtualDevice& device = plimoModel ? static_cast<vusb::VirtualDevice&> (addPlimo())
                                                 : static_cast<vusb::VirtualDevice&> (addTarvo (vusb::TarvoConfig { .startMode = vusb::TarvoMode::Dfu }));
        device.unplugAfterBytes (60000);
        const auto image = localFile (randomBytes (200000, 5));

        const auto text = flash ({ "write", "--yes", image });
        EXPECT_EQ (text.exitCode, 1) << describe (text);
        EXPECT_NE (text.out.find ("unplugged"), std::string::npos) << describe (text);
        // The step that failed and libusb's name for why.
        EXPECT_NE (text.out.find (plimoModel ? "(RPC " : "(block "), std::string::npos) << describe (text);
        EXPECT_NE (text.out.find ("LIBUSB_ERROR_NO_DEVICE)"), std::string::npos) << describe (text);

        device.unplug();
    }
}

TEST_F (CliTest, AllWritesEveryInstrumentOfTheModelAndTabulates)
{
    vusb::PlimoConfig secondPlimo;
    secondPlimo.serial = "PL1A87000043";
    vusb::TarvoConfig secondTarvo;
    secondTarvo.serial = "TP1AA5000018";
    secondTarvo.startMode = vusb::TarvoMode::Dfu;

    auto& plimo = addPlimo();
    auto& otherPlimo = addPlimo (secondPlimo, "plimo-2");
    auto& tarvo = addTarvo();
    auto& otherTarvo = addTarvo (secondTarvo, "tarvo-2");
    const auto bytes = randomBytes (40000, 9);
    const auto image = localFile (bytes);

    // Without --all, several instruments need a choice.
    const auto ambiguous = flash ({ "write", "--yes", image });
    EXPECT_EQ (ambiguous.exitCode, 2) << describe (ambiguous);

    struct Case
    {
        const char* model;
        const char* serials;
    };

    for (const auto& c : { Case { "Plimo", "PL1A87000042,PL1A87000043" }, Case { "Tarvo Pro", "TP1AA5000017,TP1AA5000018" } })
    {
        SCOPED_TRACE (c.model);
        const auto json = flash ({ "write", "--all", "--model", c.model, "--yes", "--json", image });
        ASSERT_EQ (json.exitCode, 0) << describe (json);
        const auto events = jsonLines (json.out);
        ASSERT_FALSE (events.empty());
        const auto& summary = events.back();
        EXPECT_EQ (summary["event"].toString(), "summary");
        ASSERT_EQ (summary["outcomes"].size(), 2);
        juce::StringArray serials;
        for (int i = 0; i < 2; ++i)
        {
            EXPECT_EQ (summary["outcomes"][i]["state"].toString(), "written");
            serials.add (summary["outcomes"][i]["serial"].toString());
        }
        serials.sort (false);
        EXPECT_EQ (serials.joinIntoString (","), c.serials);
    }

    for (auto* device : { &plimo, &otherPlimo })
        EXPECT_EQ (device->flash (0, bytes.size()), bytes);
    for (auto* device : { &tarvo, &otherTarvo })
    {
        const auto memory = device->memory();
        ASSERT_GE (memory.size(), bytes.size());
        EXPECT_TRUE (std::equal (bytes.begin(), bytes.end(), memory.begin()));
    }

    // The text table names both; --device picks one by its serial.
    const auto text = flash ({ "write", "--all", "--model", "Plimo", "--yes", image });
    ASSERT_EQ (text.exitCode, 0) << describe (text);
    EXPECT_NE (text.out.find ("Outcomes:"), std::string::npos) << text.out;
    EXPECT_NE (text.out.find ("PL1A87000043"), std::string::npos) << text.out;

    const auto chosen = flash ({ "write", "--device", "PL1A87000043", "--yes", image });
    EXPECT_EQ (chosen.exitCode, 0) << describe (chosen);
}

// What the instrument holds: the image's first bytes, as many as were written.
std::vector<uint8_t> heldBytes (vusb::VirtualDevice& device, bool plimoModel)
{
    if (! plimoModel)
        return static_cast<vusb::TarvoPro&> (device).memory();

    const auto areas = static_cast<vusb::Plimo&> (device).writtenFlash();
    if (areas.empty())
        return {};
    EXPECT_EQ (areas.size(), 1u);
    EXPECT_EQ (areas.begin()->first, 0u);
    return areas.begin()->second;
}

// Ctrl-C, SIGTERM (timeout, a service manager) and SIGHUP (a closing terminal) during a write
// stop it at the next block or chunk: the outcome says the instrument needs a new write, the
// program ends with 128 + the signal's number, and the instrument holds a part of the image.
TEST_F (CliTest, StopSignalsEndTheWriteAtTheNextBlockOrChunk)
{
    struct Case
    {
        int signal;
        bool plimo;
        bool json;
    };

    const Case cases[] = {
        { SIGINT, true, false }, { SIGINT, false, true },  { SIGTERM, true, true },
        { SIGTERM, false, false }, { SIGHUP, true, false }, { SIGHUP, false, true },
    };

    for (const auto& c : cases)
    {
        const std::string name = std::string (c.plimo ? "plimo-" : "tarvo-") + strsignal (c.signal);
        SCOPED_TRACE (name + (c.json ? " --json" : ""));

        vusb::VirtualDevice& device = c.plimo ? static_cast<vusb::VirtualDevice&> (addPlimo ({}, name))
                                              : addTarvo ({ .startMode = vusb::TarvoMode::Dfu }, name);
        const auto image = randomBytes (c.plimo ? 600000 : 2000000, static_cast<uint32_t> (c.signal));

        std::vector<std::string> arguments { "write", "--yes", localFile (image) };
        if (c.json)
            arguments.push_back ("--json");
        auto child = start (arguments);

        ASSERT_TRUE (waitUntil ([&] { return ! heldBytes (device, c.plimo).empty(); }, 60s));
        child->signal (c.signal);

        EXPECT_EQ (child->wait (60s), 128 + c.signal) << child->out() << child->err();
        if (c.json)
        {
            const auto events = jsonLines (child->out());
            ASSERT_FALSE (events.empty());
            EXPECT_EQ (events.back()["event"].toString(), "outcome");
            EXPECT_EQ (events.back()["state"].toString(), "stopped");
            EXPECT_EQ (events.back()["cause"].toString(), "stopped");
            EXPECT_EQ ((int) events.back()["exit"], 128 + c.signal);
        }
        else
        {
            EXPECT_NE (child->out().find ("Interrupted: the instrument needs a new write."), std::string::npos)
                << child->out() << child->err();
        }

        const auto held = heldBytes (device, c.plimo);
        EXPECT_LT (held.size(), image.size());
        EXPECT_TRUE (std::equal (held.begin(), held.end(), image.begin()));

        device.unplug();
    }
}

// A second signal does not wait for the block or chunk: here the instrument stopped answering,
// and SIGHUP after SIGTERM ends the program at once, saying the instrument needs a new write.
TEST_F (CliTest, ASecondStopSignalEndsAtOnce)
{
    auto& plimo = addPlimo();
    auto child = start ({ "write", "--yes", localFile (randomBytes (600000, 17)) });
    ASSERT_TRUE (waitUntil ([&] { return plimo.flashBytesWritten() > 0; }, 60s));

    // The request after this point is taken and never answered: the program waits for its time-out.
    plimo.setRpcSilent (true);
    const auto requests = plimo.commandLog().size();
    ASSERT_TRUE (waitUntil ([&] { return plimo.commandLog().size() > requests; }, 60s));

    // One after the other: two pending at once are taken in the order of their numbers.
    child->signal (SIGTERM);
    ASSERT_TRUE (waitUntil ([&] { return ! child->signalPending(); }, 60s));
    child->signal (SIGHUP);

    EXPECT_EQ (child->wait (60s), 128 + SIGHUP) << child->out() << child->err();
    EXPECT_NE (child->err().find ("needs a new write"), std::string::npos) << child->err();
    EXPECT_EQ (child->out().find ("Interrupted"), std::string::npos) << child->out();
}

// A stop signal is seen during the long waits of a write too: a "Tarvo Pro" that keeps answering
// dfuDNBUSY (the busy wait would give up only after a minute, twelve poll waits of 5 s) and one
// that never comes back in DFU mode after the switch (a wait of 5 s). The write ends as stopped
// in that wait, with 130.
TEST_F (CliTest, AStopSignalEndsTheLongWaitsOfAWrite)
{
    for (const bool busy : { true, false })
    {
        SCOPED_TRACE (busy ? "busy wait" : "wait for DFU mode");
        vusb::TarvoConfig config;
        config.startMode = busy ? vusb::TarvoMode::Dfu : vusb::TarvoMode::Normal;
        auto& tarvo = addTarvo (config, busy ? "busy" : "gone");
        if (busy)
            tarvo.setBusy (1000, 5000ms);
        else
            tarvo.setReturnsInDfuMode (false);

        auto child = start ({ "write", "--yes", "--json", localFile (randomBytes (5000, busy ? 23 : 29)) });
        // In the wait: the instrument gave its first busy answer, or took the switch request.
        ASSERT_TRUE (waitUntil ([&] { return busy ? tarvo.busyAnswers() > 0 : tarvo.switchCount() > 0; }, 60s))
            << child->out() << child->err();
        const auto answersBefore = tarvo.busyAnswers();
        child->signal (SIGINT);

        EXPECT_EQ (child->wait (120s), 130) << child->out() << child->err();
        const auto events = jsonLines (child->out());
        ASSERT_FALSE (events.empty()) << child->err();
        EXPECT_EQ (events.back()["event"].toString(), "outcome");
        EXPECT_EQ (events.back()["state"].toString(), "stopped");
        EXPECT_EQ (events.back()["cause"].toString(), "stopped");
        EXPECT_EQ ((int) events.back()["exit"], 130);

        // Ended in the poll wait it was in: at most the status request that wait was ending with,
        // never the rest of the minute.
        EXPECT_LE (tarvo.busyAnswers(), answersBefore + 1);
        EXPECT_EQ (tarvo.tooEarlyRequests(), 0u);
        EXPECT_LE (tarvo.memory().size(), 2060u);

        tarvo.unplug();
    }
}

// A reader of standard output that went away (`tevra-flash write --json ... | head -1`) does not
// cut the write short: what cannot be printed is dropped and the exit code is the write's.
TEST_F (CliTest, AClosedStandardOutputDoesNotStopTheWrite)
{
    auto& plimo = addPlimo();
    const auto image = randomBytes (100000, 19);

    for (const bool json : { false, true })
    {
        SCOPED_TRACE (json ? "--json" : "text");
        plimo.eraseFlash();
        std::vector<std::string> arguments { "write", "--yes", localFile (image) };
        if (json)
            arguments.push_back ("--json");

        auto child = start (arguments, {}, { .stdoutReaderGone = true });
        EXPECT_EQ (child->wait (120s), 0) << child->err();
        EXPECT_TRUE (plimo.flash (0, image.size()) == image);
    }
}

TEST_F (CliTest, LinksNoGuiLibrary)
{
    Child ldd ({ "/usr/bin/ldd", TEVRA_FLASH }, {});
    ASSERT_EQ (ldd.wait (30s), 0) << ldd.err();
    for (const char* library : { "libX11", "libfreetype", "libGL", "libasound", "libgtk", "libwebkit" })
        EXPECT_EQ (ldd.out().find (library), std::string::npos) << library << "\n" << ldd.out();
}

//==============================================================================
// --all writes every instrument of the model at once. One that is unplugged or fails ends only
// its own write; Ctrl-C stops them all. The summary, the exit code and the journal tell each.
TEST_F (CliTest, AllWritesEveryInstrumentAtOnceAndEachEndsOnItsOwn)
{
    enum class Event { none, unplug, fault, interrupt };

    struct Case
    {
        bool plimo;
        Event event;
        int exitCode;
        const char* secondCause;  // of the second instrument, where the event happens
    };

    const std::vector<Case> cases {
        { true, Event::none, 0, "" },
        { true, Event::unplug, 1, "unplugged" },
        { true, Event::fault, 1, "usb-error" },
        { true, Event::interrupt, 130, "stopped" },
        { false, Event::none, 0, "" },
        { false, Event::unplug, 1, "unplugged" },
        { false, Event::fault, 1, "device-status" },
        { false, Event::interrupt, 130, "stopped" },
    };
    constexpr int count = 3;

    for (size_t n = 0; n < cases.size(); ++n)
    {
        const auto& c = cases[n];
        const char* const model = c.plimo ? "Plimo" : "Tarvo Pro";
        SCOPED_TRACE (std::string (model) + ", case " + std::to_string (n));

        // Large enough for Ctrl-C to find every write under way.
        const auto bytes = randomBytes (c.event == Event::interrupt ? (c.plimo ? 1000000 : 2000000) : 120000,
                                        static_cast<uint32_t> (100 + n));
        const auto image = localFile (bytes, "image" + std::to_string (n) + ".bin");

        std::vector<vusb::VirtualDevice*> devices;
        std::vector<std::string> serials;
        for (int i = 0; i < count; ++i)
        {
            const auto name = "case" + std::to_string (n) + "-" + std::to_string (i);
            serials.push_back ((c.plimo ? "PL" : "TP") + std::to_string (1000 * n + i));
            if (c.plimo)
            {
                vusb::PlimoConfig config;
                config.serial = serials.back();
                devices.push_back (&addPlimo (config, name));
            }
            else
            {
                vusb::TarvoConfig config;
                config.serial = serials.back();
                // The first is switched to DFU mode while the others write.
                config.startMode = i == 0 ? vusb::TarvoMode::Normal : vusb::TarvoMode::Dfu;
                auto& tarvo = addTarvo (config, name);
                if (c.event == Event::interrupt)
                    tarvo.setBusy (1, 5ms);  // a block takes a while: Ctrl-C finds them all under way
                devices.push_back (&tarvo);
            }
        }

        auto& second = *devices[1];
        if (c.event == Event::unplug)
            second.unplugAfterBytes (50000);
        if (c.event == Event::fault && c.plimo)
            second.injectFault ({ vusb::FaultAction::Fail, 5, vusb::TransferType::Bulk, vusb::Direction::Out });
        if (c.event == Event::fault && ! c.plimo)
            static_cast<vusb::TarvoPro&> (second).injectDfuStatusError (vusb::dfu::errWRITE, 10);

        const auto received = [&] (vusb::VirtualDevice* device)
        {
            return c.plimo ? static_cast<vusb::Plimo*> (device)->flashBytesWritten()
                           : static_cast<vusb::TarvoPro*> (device)->memory().size();
        };

        auto child = start ({ "write", "--all", "--model", model, "--yes", "--json", image });
        if (c.event == Event::interrupt)
        {
            // Every instrument has taken bytes: they are written at the same time.
            ASSERT_TRUE (waitUntil ([&] { return std::all_of (devices.begin(), devices.end(),
                                                              [&] (auto* d) { return received (d) > 0; }); }, 60s))
                << child->out() << child->err();
            child->signal (SIGINT);
        }
        const int exitCode = child->wait (120s);
        const auto out = child->out(), err = child->err();
        EXPECT_EQ (exitCode, c.exitCode) << out << err;

        // The summary: each instrument by its serial number, the second with its cause.
        const auto events = jsonLines (out);
        ASSERT_FALSE (events.empty()) << err;
        const auto& summary = events.back();
        ASSERT_EQ (summary["event"].toString(), "summary") << out;
        ASSERT_EQ (summary["outcomes"].size(), count) << out;
        std::map<std::string, juce::var> outcomes;
        for (int i = 0; i < count; ++i)
            outcomes[summary["outcomes"][i]["serial"].toString().toStdString()] = summary["outcomes"][i];

        for (int i = 0; i < count; ++i)
        {
            SCOPED_TRACE (serials[size_t (i)]);
            const auto& outcome = outcomes[serials[size_t (i)]];
            const bool affected = c.event == Event::interrupt || (i == 1 && c.event != Event::none);
            EXPECT_EQ (outcome["cause"].toString(), affected ? c.secondCause : "") << out;

            if (! affected)
            {
                if (c.plimo)
                {
                    EXPECT_EQ (static_cast<vusb::Plimo*> (devices[size_t (i)])->flash (0, bytes.size()), bytes);
                }
                else
                {
                    const auto memory = static_cast<vusb::TarvoPro*> (devices[size_t (i)])->memory();
                    ASSERT_GE (memory.size(), bytes.size());
                    EXPECT_TRUE (std::equal (bytes.begin(), bytes.end(), memory.begin()));
                }
            }
            else if (c.event == Event::interrupt)
            {
                EXPECT_LT (received (devices[size_t (i)]), bytes.size());
            }
        }

        // The journal holds one record of each write, with the same outcome.
        const auto records = history ({ "--limit", std::to_string (count) });
        ASSERT_EQ (records.size(), size_t (count));
        for (auto& record : records)
        {
            const auto serial = record["serial"].toString().toStdString();
            ASSERT_EQ (outcomes.count (serial), 1u) << serial;
            EXPECT_EQ (record["cause"].toString(), outcomes[serial]["cause"].toString()) << serial;
            EXPECT_EQ (record["outcome"].toString(), outcomes[serial]["state"].toString()) << serial;
            EXPECT_EQ (record["sha256"].toString().toStdString(), sha256Of (bytes));
        }

        // Whatever state its restart is in: one between its unplug and its replug must not come
        // back in the next case.
        for (auto* device : devices)
            device->unplug();
    }
}

// --jobs 1 writes one instrument after the other, in the order of the list, and its output is
// today's: no line names its instrument in front. Several at once, each progress line does.
TEST_F (CliTest, JobsOneWritesInTurnAndSeveralNameEachLine)
{
    for (const char* serial : { "PL01", "PL02", "PL03" })
    {
        vusb::PlimoConfig config;
        config.serial = serial;
        addPlimo (config, serial);
    }
    const auto image = localFile (randomBytes (100000, 21));

    const auto json = flash ({ "write", "--all", "--model", "Plimo", "--jobs", "1", "--yes", "--json", image });
    ASSERT_EQ (json.exitCode, 0) << describe (json);

    // Each instrument's events from start to outcome, before the next one's start.
    std::vector<std::string> order;
    std::string current;
    for (auto& event : jsonLines (json.out))
    {
        const auto kind = event["event"].toString();
        if (kind == "plan" || kind == "summary")
            continue;
        const auto device = event["device"].toString().toStdString();
        if (kind == "start")
        {
            EXPECT_EQ (current, "") << "started while another wrote:\n" << json.out;
            current = device;
            order.push_back (device);
        }
        else
        {
            EXPECT_EQ (device, current) << json.out;
            if (kind == "outcome")
                current.clear();
        }
    }
    auto sorted = order;
    std::sort (sorted.begin(), sorted.end());
    EXPECT_EQ (order.size(), 3u);
    EXPECT_EQ (order, sorted) << "the order of the list";

    const auto progressLines = [] (const std::string& text)
    {
        std::vector<std::string> lines;
        for (auto& line : juce::StringArray::fromLines (juce::String::fromUTF8 (text.c_str())))
            if (line.contains ("%"))
                lines.push_back (line.toStdString());
        return lines;
    };

    const auto inTurn = flash ({ "write", "--all", "--model", "Plimo", "--jobs", "1", "--yes", image });
    ASSERT_EQ (inTurn.exitCode, 0) << describe (inTurn);
    ASSERT_FALSE (progressLines (inTurn.err).empty()) << inTurn.err;
    for (auto& line : progressLines (inTurn.err))
        EXPECT_NE (line.rfind ("Plimo", 0), 0u) << line;

    const auto atOnce = flash ({ "write", "--all", "--model", "Plimo", "--yes", image });
    ASSERT_EQ (atOnce.exitCode, 0) << describe (atOnce);
    ASSERT_FALSE (progressLines (atOnce.err).empty()) << atOnce.err;
    for (auto& line : progressLines (atOnce.err))
        EXPECT_EQ (line.rfind ("Plimo 1-", 0), 0u) << line;
    EXPECT_NE (atOnce.out.find ("Outcomes:"), std::string::npos) << atOnce.out;

    const auto badJobs = flash ({ "write", "--all", "--model", "Plimo", "--jobs", "0", "--yes", image });
    EXPECT_EQ (badJobs.exitCode, 2) << describe (badJobs);
    const auto jobsWithoutAll = flash ({ "write", "--model", "Plimo", "--jobs", "2", "--yes", image });
    EXPECT_EQ (jobsWithoutAll.exitCode, 2) << describe (jobsWithoutAll);
    EXPECT_NE (jobsWithoutAll.err.find ("--jobs goes with --all"), std::string::npos) << describe (jobsWithoutAll);
}

// Every write is journaled; history lists them newest first, by device and limited, and skips a
// torn last line with a warning.
TEST_F (CliTest, HistoryListsTheJournaledWrites)
{
    const auto plimoImage = randomBytes (30000, 31);
    const auto tarvoImage = randomBytes (40000, 32);
    startServer ({ { "PX17", tarvoImage } });
    addPlimo();
    addTarvo (vusb::TarvoConfig { .startMode = vusb::TarvoMode::Dfu });
    const auto image = localFile (plimoImage);

    ASSERT_EQ (flash ({ "write", "--model", "Plimo", "--yes", image }).exitCode, 0);
    ASSERT_EQ (flash ({ "write", "--model", "Tarvo Pro", "--latest", "--yes" }).exitCode, 0);

    const auto records = history();
    ASSERT_EQ (records.size(), 2u);
    const auto& tarvo = records[0];  // newest first
    const auto& plimo = records[1];

    EXPECT_EQ (plimo["frontEnd"].toString(), "tevra-flash");
    EXPECT_EQ (plimo["model"].toString(), "Plimo");
    EXPECT_EQ (plimo["serial"].toString(), "PL1A87000042");
    EXPECT_TRUE (plimo["busPath"].toString().startsWith ("1-"));
    EXPECT_EQ (plimo["target"].toString(), "firmware");
    EXPECT_EQ (plimo["releaseBefore"].toString(), "0.1.0.2");
    EXPECT_TRUE (plimo["releaseAfter"].isVoid());
    EXPECT_EQ (plimo["file"].toString().toStdString(), image);
    EXPECT_EQ ((int) plimo["size"], (int) plimoImage.size());
    EXPECT_EQ (plimo["sha256"].toString().toStdString(), sha256Of (plimoImage));
    EXPECT_EQ (plimo["source"].toString(), "local file");
    EXPECT_TRUE (plimo["catalogueVersion"].isVoid());
    EXPECT_EQ (plimo["outcome"].toString(), "written");
    EXPECT_GE ((double) plimo["seconds"], 0.0);
    EXPECT_TRUE (juce::Time::fromISO8601 (plimo["time"].toString()).toMilliseconds() > 0) << plimo["time"].toString();

    EXPECT_EQ (tarvo["model"].toString(), "Tarvo Pro");
    EXPECT_EQ (tarvo["source"].toString(), "catalogue");
    EXPECT_EQ (tarvo["catalogueVersion"].toString(), "2.1");
    EXPECT_EQ (tarvo["file"].toString(), "PX17.bin");
    EXPECT_EQ (tarvo["sha256"].toString().toStdString(), sha256Of (tarvoImage));

    const auto bySerial = history ({ "--device", "PL1A87000042" });
    ASSERT_EQ (bySerial.size(), 1u);
    EXPECT_EQ (bySerial[0]["model"].toString(), "Plimo");
    const auto limited = history ({ "--limit", "1" });
    ASSERT_EQ (limited.size(), 1u);
    EXPECT_EQ (limited[0]["model"].toString(), "Tarvo Pro");

    // For people: newest first, the file and its digest.
    const auto text = flash ({ "history" });
    ASSERT_EQ (text.exitCode, 0) << describe (text);
    EXPECT_LT (text.out.find ("Tarvo Pro"), text.out.find ("Plimo")) << text.out;
    EXPECT_NE (text.out.find (sha256Of (plimoImage)), std::string::npos) << text.out;

    // A record torn by a crash.
    {
        std::ofstream journal (journalPath(), std::ios::app | std::ios::binary);
        journal << "{\"time\":\"2026-03-02T10:15:30.123Z\",\"frontEnd\":\"tevra-fl";
    }
    const auto torn = flash ({ "history", "--json" });
    ASSERT_EQ (torn.exitCode, 0) << describe (torn);
    const auto lines = jsonLines (torn.out);
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_EQ (lines[0]["history"].size(), 2) << torn.out;
    EXPECT_NE (torn.err.find ("torn"), std::string::npos) << torn.err;
}

// A journal that cannot be written does not stop the write; a warning says it was not recorded.
TEST_F (CliTest, AWriteGoesOnWhenTheJournalCannotBeWritten)
{
    auto& plimo = addPlimo();
    const auto bytes = randomBytes (20000, 41);
    const auto image = localFile (bytes);
    // A file where the journal's folder would be.
    mkdir ((scratchDir() + "/state").c_str(), 0700);
    writeFile (scratchDir() + "/state/TevraProgrammer", {});

    const auto run = flash ({ "write", "--yes", image });
    EXPECT_EQ (run.exitCode, 0) << describe (run);
    EXPECT_EQ (plimo.flash (0, bytes.size()), bytes);
    EXPECT_NE (run.err.find ("not recorded in the journal"), std::string::npos) << describe (run);
    EXPECT_NE (run.err.find ("TevraProgrammer: not a folder"), std::string::npos) << describe (run);
}

// Another program that holds the journal's lock for as long as it likes (as `flock -s
// writes.lock sleep 300` would; here one process of its own, so that it goes whole) costs the writes their records, never their outcome: each ends with what happened to
// its instrument, a single warning says the journal was not written, and the exit code is the
// writes'. A FIFO in the place of a journal file is skipped by history, not waited for.
TEST_F (CliTest, AJournalHeldByAnotherProgramNeverHoldsUpAWrite)
{
    vusb::PlimoConfig secondPlimo;
    secondPlimo.serial = "PL1A87000043";
    auto& plimo = addPlimo();
    auto& otherPlimo = addPlimo (secondPlimo, "plimo-2");
    const auto bytes = randomBytes (20000, 51);
    const auto image = localFile (bytes);
    const auto folder = scratchDir() + "/state/TevraProgrammer";
    ASSERT_EQ (flash ({ "write", "--device", "PL1A87000042", "--yes", image }).exitCode, 0);  // the journal exists

    for (const char* mode : { "-s", "-x" })
    {
        SCOPED_TRACE (mode);
        plimo.eraseFlash();
        otherPlimo.eraseFlash();
        const auto hold = std::string ("import fcntl, sys, time\n"
                                       "lock = open (sys.argv[1], 'a')\n"
                                       "fcntl.flock (lock, fcntl.LOCK_") + (mode[1] == 's' ? "SH" : "EX") + ")\n"
                                       "print ('held', flush = True)\n"
                                       "time.sleep (300)\n";
        Child holder ({ "/usr/bin/python3", "-c", hold, folder + "/writes.lock" }, Environment {});
        ASSERT_TRUE (holder.waitForOut ("held", 60s));

        for (const auto& arguments : { std::vector<std::string> { "write", "--device", "PL1A87000042", "--yes", image },
                                       std::vector<std::string> { "write", "--all", "--model", "Plimo", "--yes", image } })
        {
            const auto run = flash (arguments);
            EXPECT_EQ (run.exitCode, 0) << describe (run);
            EXPECT_NE (run.out.find ("Update succeeded"), std::string::npos) << describe (run);
            EXPECT_EQ (run.out.find ("Interrupted"), std::string::npos) << describe (run);
            const auto warning = run.err.find ("not recorded in the journal (" + folder + "/writes.lock: held by another program");
            EXPECT_NE (warning, std::string::npos) << describe (run);
            EXPECT_EQ (run.err.find ("not recorded in the journal", warning + 1), std::string::npos) << "one warning\n" << describe (run);
        }
        EXPECT_EQ (plimo.flash (0, bytes.size()), bytes);
        EXPECT_EQ (otherPlimo.flash (0, bytes.size()), bytes);

        // A reader reads without the lock when a writer holds it.
        const auto listed = flash ({ "history", "--json" });
        EXPECT_EQ (listed.exitCode, 0) << describe (listed);
        EXPECT_EQ (jsonLines (listed.out).at (0)["history"].size(), 1) << describe (listed);

        // A stop asked once the instrument is written (while the journal is waited for, or
        // after) leaves the outcome as it is.
        auto stopped = start ({ "write", "--device", "PL1A87000042", "--yes", image });
        ASSERT_TRUE (stopped->waitForOut ("Update succeeded", 60s)) << stopped->out() << stopped->err();
        stopped->signal (SIGTERM);
        EXPECT_EQ (stopped->wait (60s), 0) << stopped->out() << stopped->err();
        EXPECT_EQ ((stopped->out() + stopped->err()).find ("Interrupted"), std::string::npos) << stopped->out() << stopped->err();
    }

    ASSERT_EQ (mkfifo ((journalPath() + ".1").c_str(), 0600), 0);
    const auto listed = flash ({ "history" });
    EXPECT_EQ (listed.exitCode, 0) << describe (listed);
    EXPECT_NE (listed.err.find ("writes.jsonl.1: not a regular file; skipped"), std::string::npos) << describe (listed);
    EXPECT_NE (listed.out.find ("PL1A87000042"), std::string::npos) << describe (listed);
}

// What the "Plimo" answers in its replies' status word decides nothing (its meaning is not
// known), but a status other than 0 is told: in the outcome's detail, in --json and in the journal.
TEST_F (CliTest, APlimosReplyStatusIsToldNotJudged)
{
    vusb::PlimoConfig config;
    config.replyStatus = { { 0x1003, 0x0003 } };  // every page write
    auto& plimo = addPlimo (config);
    const auto bytes = randomBytes (20000, 52);
    const auto image = localFile (bytes);

    const auto json = flash ({ "write", "--yes", "--json", image });
    ASSERT_EQ (json.exitCode, 0) << describe (json);
    EXPECT_EQ (plimo.flash (0, bytes.size()), bytes);
    juce::var outcome;
    for (auto& line : jsonLines (json.out))
        if (line["event"].toString() == "outcome")
            outcome = line;
    ASSERT_TRUE (outcome.isObject()) << json.out;
    EXPECT_TRUE ((bool) outcome["ok"]);
    EXPECT_EQ ((int) outcome["replyStatus"]["value"], 3) << json.out;
    EXPECT_EQ ((int) outcome["replyStatus"]["pages"], 40) << json.out;  // 20000 bytes in 512-byte pages
    EXPECT_EQ ((int) outcome["replyStatus"]["of"], 40) << json.out;
    EXPECT_EQ ((int) outcome["replyStatus"]["commands"], 0) << json.out;
    EXPECT_EQ (outcome["detail"].toString(), "the instrument answered status 0x0003 to 40 of 40 pages") << json.out;

    const auto text = flash ({ "write", "--yes", image });
    ASSERT_EQ (text.exitCode, 0) << describe (text);
    EXPECT_NE (text.out.find ("Update succeeded"), std::string::npos) << describe (text);
    EXPECT_NE (text.out.find ("Note: the instrument answered status 0x0003 to 40 of 40 pages"), std::string::npos) << describe (text);

    const auto records = history();
    ASSERT_EQ (records.size(), 2u);
    EXPECT_EQ (records[0]["outcome"].toString(), "written");
    EXPECT_EQ ((int) records[0]["replyStatus"]["value"], 3);
    EXPECT_EQ ((int) records[0]["replyStatus"]["of"], 40);
    EXPECT_EQ (records[0]["detail"].toString(), "the instrument answered status 0x0003 to 40 of 40 pages");

    // Replies that all say 0 add nothing.
    plimo.unplug();
    addPlimo ({}, "plimo-quiet");
    const auto quiet = flash ({ "write", "--yes", "--json", image });
    ASSERT_EQ (quiet.exitCode, 0) << describe (quiet);
    EXPECT_EQ (quiet.out.find ("replyStatus\":{"), std::string::npos) << quiet.out;
    EXPECT_TRUE (history().at (0)["replyStatus"].isVoid());
}
