// Which attached device is which instrument, and one that another program holds, through the
// real libusb against emulated instruments: the window's discovery, the listing and the write.
#include "DeviceDiscovery.h"
#include "Instruments.h"
#include "Outcomes.h"
#include "RpcSession.h"

#include "HeldInterface.h"
#include "VirtualUsbFixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace tevra;

namespace
{
class InstrumentIdentityUsbTest : public VirtualUsbFixture
{
};

// A device with the RPC interface but other ids.
vusb::PlimoConfig foreignRpcDevice()
{
    vusb::PlimoConfig config;
    config.vendorId = 0x1234;
    config.productId = 0x5678;
    config.serial = "XX5678000001";
    return config;
}

const Instrument* listedAt (const std::vector<Instrument>& listed, const std::string& serial)
{
    for (auto& instrument : listed)
        if (instrument.attachment.serial == serial)
            return &instrument;
    return nullptr;
}

WriteCallbacks quietCallbacks()
{
    WriteCallbacks callbacks;
    callbacks.wait = [] (std::chrono::milliseconds) {};
    callbacks.log = [] (LogChannel, const std::string&) {};
    return callbacks;
}

const std::vector<uint8_t> image (4096, 0x5A);
} // namespace

// The window's discovery passes over it: no page, no programmer, and the "Plimo" beside it is the
// one found whichever comes first on the bus.
TEST_F (InstrumentIdentityUsbTest, TheWindowNeverTakesAnotherRpcDeviceForAPlimo)
{
    auto& foreign = addPlimo (foreignRpcDevice(), "foreign");
    {
        DeviceDiscovery discovery;
        EXPECT_FALSE (discovery.probeDevice());
        EXPECT_EQ (discovery.scanDevices().kind, DeviceKind::none);
        EXPECT_EQ (discovery.rpc().programmer(), nullptr);
    }

    addPlimo();
    {
        DeviceDiscovery discovery;
        const auto result = discovery.scanDevices();
        ASSERT_EQ (result.kind, DeviceKind::rpc);
        EXPECT_EQ (result.model, "Plimo");
        EXPECT_EQ (result.attachment.serial, "PL1A87000042");
        EXPECT_EQ (discovery.rpc().device()->productId(), 0x1A87);
    }

    // Nothing was asked of it, not even its range table.
    EXPECT_TRUE (foreign.commandLog().empty());
}

// The listing names it unknown with its ids and asks it nothing; a write never reaches it.
TEST_F (InstrumentIdentityUsbTest, AnotherRpcDeviceIsListedUnknownAndNeverWritten)
{
    auto& foreign = addPlimo (foreignRpcDevice(), "foreign");
    addPlimo();

    const auto listed = listInstruments();
    ASSERT_EQ (listed.size(), 2u);
    EXPECT_EQ (listed[0].model(), "Plimo");  // ours first
    const auto* unknown = listedAt (listed, "XX5678000001");
    ASSERT_NE (unknown, nullptr);
    EXPECT_FALSE (unknown->known());
    EXPECT_EQ (unknown->mode, InstrumentMode::rpc);
    EXPECT_EQ (unknown->vendorId, 0x1234);
    EXPECT_EQ (unknown->productId, 0x5678);
    EXPECT_EQ (unknown->version, "0.1.0.2");
    EXPECT_TRUE (unknown->ranges.empty());
    EXPECT_FALSE (unknown->inUse);

    const auto report = writeInstrument (*unknown, {}, image.data(), image.size(), quietCallbacks());
    EXPECT_EQ (report.failure.cause, FailureCause::notStarted);
    EXPECT_TRUE (foreign.commandLog().empty());
    EXPECT_EQ (foreign.flashBytesWritten(), 0u);
}

// Held by another program before the listing (the window's session on a "Plimo", a writer's
// claim of a "Tarvo Pro"'s DFU interface): listed as in use, and a write to it is refused before
// anything is sent. Held only after the listing: the write finds out as it starts, with the same
// cause.
TEST_F (InstrumentIdentityUsbTest, AnInstrumentAnotherProgramHoldsIsInUse)
{
    struct Case
    {
        const char* name;
        const char* deviceName;  // each case plugs its own
        bool plimo;
        vusb::TarvoMode mode;
        FailureStep stepWhenHeldLate;
    };
    const Case cases[] = {
        { "Plimo", "plimo", true, vusb::TarvoMode::Normal, FailureStep::open },
        { "Tarvo Pro in DFU mode", "tarvo-dfu", false, vusb::TarvoMode::Dfu, FailureStep::claim },
        { "Tarvo Pro in normal mode", "tarvo", false, vusb::TarvoMode::Normal, FailureStep::none },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        vusb::Plimo* plimo = nullptr;
        vusb::TarvoPro* tarvo = nullptr;
        if (c.plimo)
            plimo = &addPlimo ({}, c.deviceName);
        else
        {
            vusb::TarvoConfig config;
            config.startMode = c.mode;
            tarvo = &addTarvo (config, c.deviceName);
        }

        const auto hold = [&]
        {
            // As the window holds a "Plimo": its own discovery session.
            if (c.plimo)
            {
                auto session = std::make_shared<RpcSession>();
                EXPECT_TRUE (session->attempt());
                return std::shared_ptr<void> (session);
            }
            const uint16_t productId = c.mode == vusb::TarvoMode::Dfu ? 0x1AA6 : 0x1AA5;
            auto held = std::make_shared<HeldInterface> (0x1ACC, productId, 0xFE);
            EXPECT_TRUE (held->held());
            return std::shared_ptr<void> (held);
        };
        const auto nothingWritten = [&]
        {
            if (plimo != nullptr)
                EXPECT_EQ (plimo->flashBytesWritten(), 0u);
            else
            {
                EXPECT_TRUE (tarvo->downloadBlocks().empty());
                EXPECT_EQ (tarvo->switchCount(), 0u);
            }
        };

        {
            const auto holder = hold();
            const auto listed = listInstruments();
            ASSERT_EQ (listed.size(), 1u);
            EXPECT_TRUE (listed[0].known());
            EXPECT_TRUE (listed[0].inUse);
            EXPECT_TRUE (listed[0].openable);
            EXPECT_FALSE (listed[0].attachment.serial.empty());

            const auto report = writeInstrument (listed[0], {}, image.data(), image.size(), quietCallbacks());
            EXPECT_EQ (report.failure.cause, FailureCause::inUse);
            EXPECT_EQ (causeId (report.failure.cause), std::string ("in-use"));
            nothingWritten();
        }

        // Free again: listed as any other.
        auto listed = listInstruments();
        ASSERT_EQ (listed.size(), 1u);
        EXPECT_FALSE (listed[0].inUse);

        if (c.stepWhenHeldLate != FailureStep::none)
        {
            const auto holder = hold();
            const auto report = writeInstrument (listed[0], {}, image.data(), image.size(), quietCallbacks());
            EXPECT_EQ (report.failure.cause, FailureCause::inUse) << report.failure.detail;
            EXPECT_EQ (report.failure.step, c.stepWhenHeldLate);
            nothingWritten();
        }

        (plimo != nullptr ? static_cast<vusb::VirtualDevice*> (plimo) : tarvo)->unplug();
        ASSERT_TRUE (waitUntil ([] { return listInstruments().empty(); }));
    }
}
