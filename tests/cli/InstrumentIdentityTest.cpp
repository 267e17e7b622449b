// Which attached device tevra-flash writes: a device with the RPC interface but other ids than
// the "Plimo"'s is listed as unknown and never written; an instrument another program holds is
// listed as in use, and a write to it ends at once with its own cause and exit code, unjournaled.

#include "CliFixture.h"
#include "HeldInterface.h"

#include "device/RpcSession.h"

namespace
{
constexpr int exitNoInstrument = 3, exitInUse = 6;

bool contains (const std::string& text, const std::string& part)
{
    return text.find (part) != std::string::npos;
}

// The one instrument of `list --json`.
juce::var onlyListed (const CliTest::Run& run)
{
    const auto lines = jsonLines (run.out);
    if (lines.size() != 1 || lines[0]["instruments"].size() != 1)
    {
        ADD_FAILURE() << describe (run);
        return {};
    }
    return lines[0]["instruments"][0];
}

class InstrumentIdentityTest : public CliTest
{
};
} // namespace

TEST_F (InstrumentIdentityTest, AnotherDeviceWithTheRpcInterfaceIsListedUnknownAndNeverWritten)
{
    vusb::PlimoConfig config;
    config.vendorId = 0x1234;
    config.productId = 0x5678;
    auto& foreign = addPlimo (config);
    startServer ({ { "KR5T", randomBytes (4096, 7) } });
    const auto file = localFile (randomBytes (4096, 8));

    const auto text = flash ({ "list" });
    EXPECT_EQ (text.exitCode, 0) << describe (text);
    EXPECT_TRUE (contains (text.out, "unknown    RPC    1-1  ids 1234:5678  serial PL1A87000042  release 0.1.0.2\n"))
        << describe (text);
    EXPECT_FALSE (contains (text.out, "Plimo")) << describe (text);

    const auto json = onlyListed (flash ({ "list", "--json" }));
    EXPECT_TRUE (json["model"].isVoid()) << juce::JSON::toString (json);
    EXPECT_EQ (json["mode"].toString(), "rpc");
    EXPECT_EQ (json["busPath"].toString(), "1-1");
    EXPECT_EQ (json["vendorId"].toString(), "0x1234");
    EXPECT_EQ (json["productId"].toString(), "0x5678");
    EXPECT_EQ (json["state"].toString(), "ready");
    EXPECT_FALSE (json.hasProperty ("ranges"));

    // Whatever names it, nothing is written: the write ends as with no instrument, and says why.
    struct Case
    {
        std::vector<std::string> arguments;
        std::string first;
    };
    const Case cases[] = {
        { { "write", "--latest", "--yes" }, "No instrument attached.\n" },
        { { "write", "--yes", file }, "No instrument attached.\n" },
        { { "write", "--device", "1-1", "--yes", file }, "No attached instrument matches 1-1.\n" },
        { { "write", "--device", "PL1A87000042", "--latest", "--yes" }, "No attached instrument matches PL1A87000042.\n" },
    };
    for (auto& c : cases)
    {
        const auto run = flash (c.arguments);
        SCOPED_TRACE (describe (run));
        EXPECT_EQ (run.exitCode, exitNoInstrument);
        EXPECT_TRUE (contains (run.err, c.first + "1-1 (PL1A87000042): unknown device 1234:5678 with the RPC interface"));
    }
    // As the model option names none, it is not mentioned.
    const auto plimoOnly = flash ({ "write", "--model", "Plimo", "--yes", file });
    EXPECT_EQ (plimoOnly.exitCode, exitNoInstrument);
    EXPECT_EQ (plimoOnly.err.find ("unknown"), std::string::npos) << describe (plimoOnly);

    EXPECT_TRUE (foreign.commandLog().empty()) << "asked " << foreign.commandLog().size() << " commands";
    EXPECT_EQ (foreign.flashBytesWritten(), 0u);
    EXPECT_TRUE (history().empty());
}

// The window holding a "Plimo" (its own discovery session in this process) and another program
// holding a "Tarvo Pro"'s DFU interface, in either mode: listed as in use, text and JSON, and found
// by --device; a write ends before anything is sent, with cause "in-use" and exit code 6, and
// nothing is journaled.
TEST_F (InstrumentIdentityTest, AnInstrumentAnotherProgramHoldsIsInUse)
{
    struct Case
    {
        const char* name;
        bool plimo;
        vusb::TarvoMode mode;
        const char* listed;  // the list's line up to its bus path
    };
    const Case cases[] = {
        { "plimo", true, vusb::TarvoMode::Normal, "Plimo      RPC    " },
        { "tarvo-dfu", false, vusb::TarvoMode::Dfu, "Tarvo Pro  DFU    " },
        { "tarvo", false, vusb::TarvoMode::Normal, "Tarvo Pro  normal " },
    };
    const auto file = localFile (randomBytes (4096, 9));

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        vusb::VirtualDevice* device = nullptr;
        std::unique_ptr<tevra::RpcSession> window;
        std::unique_ptr<HeldInterface> other;
        if (c.plimo)
        {
            device = &addPlimo ({}, c.name);
            window = std::make_unique<tevra::RpcSession>();
            ASSERT_TRUE (window->attempt());
        }
        else
        {
            device = &addTarvo ({ .startMode = c.mode }, c.name);
            other = std::make_unique<HeldInterface> (0x1ACC, c.mode == vusb::TarvoMode::Dfu ? 0x1AA6 : 0x1AA5, 0xFE);
            ASSERT_TRUE (other->held());
        }

        // Each case plugs its instrument on the next port.
        const auto listed = onlyListed (flash ({ "list", "--json" }));
        EXPECT_EQ (listed["state"].toString(), "in-use");
        const auto busPath = listed["busPath"].toString().toStdString();
        const auto text = flash ({ "list" });
        EXPECT_EQ (text.exitCode, 0) << describe (text);
        EXPECT_TRUE (contains (text.out, c.listed + busPath + "  serial ")) << describe (text);
        EXPECT_TRUE (contains (text.out, "release 0.1.0.2  in use by another program\n")) << describe (text);
        EXPECT_EQ (flash ({ "list", "--bus-paths" }).out, busPath + "\n");
        EXPECT_TRUE (contains (flash ({ "list" }, { { "LANG", "zh_CN.UTF-8" } }).out, u8"正被其他程序使用"));

        const auto write = flash ({ "write", "--device", busPath, "--yes", file });
        EXPECT_EQ (write.exitCode, exitInUse) << describe (write);
        EXPECT_TRUE (contains (write.err, "in use by another program (the window or another tevra-flash); nothing written.\n"))
            << describe (write);
        EXPECT_EQ (write.out, "");  // no plan: nothing would be written

        const auto json = flash ({ "write", "--yes", "--json", file });
        EXPECT_EQ (json.exitCode, exitInUse) << describe (json);
        const auto events = jsonLines (json.out);
        ASSERT_EQ (events.size(), 1u) << json.out;
        EXPECT_EQ (events[0]["event"].toString(), "outcome");
        EXPECT_EQ (events[0]["state"].toString(), "refused");
        EXPECT_EQ (events[0]["cause"].toString(), "in-use");
        EXPECT_EQ ((int) events[0]["exit"], exitInUse);

        const auto chinese = flash ({ "write", "--yes", file }, { { "LANG", "zh_CN.UTF-8" } });
        EXPECT_EQ (chinese.exitCode, exitInUse);
        EXPECT_TRUE (contains (chinese.err, u8"设备正被其他程序使用")) << describe (chinese);

        if (c.plimo)
            EXPECT_EQ (static_cast<vusb::Plimo*> (device)->flashBytesWritten(), 0u);
        else
        {
            EXPECT_TRUE (static_cast<vusb::TarvoPro*> (device)->downloadBlocks().empty());
            EXPECT_EQ (static_cast<vusb::TarvoPro*> (device)->switchCount(), 0u);
        }
        EXPECT_TRUE (history().empty());

        window.reset();
        other.reset();
        device->unplug();
    }
}

// With --all the held one is refused and the other is written; the exit code says "in use".
TEST_F (InstrumentIdentityTest, AllWritesTheFreeInstrumentsAndRefusesTheHeldOne)
{
    std::map<std::string, vusb::TarvoPro*> tarvos;
    for (const char* serial : { "TP1AA5000001", "TP1AA5000002" })
        tarvos[serial] = &addTarvo ({ .serial = std::string (serial), .startMode = vusb::TarvoMode::Dfu }, serial);
    const auto image = randomBytes (3 * 2060, 10);
    const auto file = localFile (image);

    HeldInterface other (0x1ACC, 0x1AA6, 0xFE);
    ASSERT_TRUE (other.held());
    std::string heldSerial, freeSerial;
    const auto lines = jsonLines (flash ({ "list", "--json" }).out);
    ASSERT_EQ (lines.size(), 1u);
    ASSERT_EQ (lines[0]["instruments"].size(), 2);
    for (auto& listed : *lines[0]["instruments"].getArray())
        (listed["state"].toString() == "in-use" ? heldSerial : freeSerial) = listed["serial"].toString().toStdString();
    ASSERT_EQ (tarvos.count (heldSerial), 1u);
    ASSERT_EQ (tarvos.count (freeSerial), 1u);

    const auto run = flash ({ "write", "--all", "--model", "Tarvo Pro", "--yes", file });
    EXPECT_EQ (run.exitCode, exitInUse) << describe (run);
    EXPECT_TRUE (contains (run.out, "refused    the instrument is in use by another program (open: held by another program)"))
        << describe (run);
    EXPECT_TRUE (tarvos[heldSerial]->downloadBlocks().empty());
    EXPECT_EQ (tarvos[freeSerial]->memory(), image);

    const auto records = history();
    ASSERT_EQ (records.size(), 1u);
    EXPECT_EQ (records[0]["serial"].toString().toStdString(), freeSerial);
    EXPECT_EQ (records[0]["outcome"].toString(), "written");
}
