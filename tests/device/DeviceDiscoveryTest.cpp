// The discovery of the "Tarvo Pro" through the real libusb against emulated instruments: shown as
// it is attached, in normal mode or in DFU mode, and never switched; only a write switches one.
#include "DeviceDiscovery.h"
#include "DeviceWatcher.h"
#include "Instruments.h"
#include "UsbContext.h"
#include "UsbWalks.h"

#include "PatternImage.h"
#include "WatcherReports.h"
#include "VirtualUsbFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace tevra;
using namespace std::chrono_literals;
using testing::ElementsAre;

namespace
{
// The requests of the DFU class and the switch: a discovery sends none of them.
std::vector<vusb::ControlRequest> classRequests (const vusb::VirtualDevice& device)
{
    return device.controlLog (false);
}

// Standard GET_DESCRIPTOR requests of string descriptors (the serial number's read).
size_t stringReads (const vusb::VirtualDevice& device)
{
    size_t count = 0;
    for (const auto& request : device.controlLog (true))
        if (request.requestType == 0x80 && request.request == 6 && (request.value >> 8) == 3)
            ++count;
    return count;
}

bool modeListed (uint16_t productId)
{
    UsbContextRef context;
    return isDevicePresent (context.get(), tarvoPro().vendorId, productId);
}

vusb::TarvoConfig tarvoConfig (const std::string& serial, vusb::TarvoMode mode = vusb::TarvoMode::Normal,
                               uint16_t release = 0x0102)
{
    vusb::TarvoConfig config;
    config.serial = serial;
    config.startMode = mode;
    config.bcdDevice = release;
    return config;
}

WriteCallbacks quietCallbacks()
{
    WriteCallbacks callbacks;
    callbacks.log = [] (LogChannel, const std::string&) {};
    return callbacks;
}

// The instrument as tevra-flash lists it, by its serial number.
std::optional<Instrument> listed (const std::string& serial)
{
    for (auto& instrument : listInstruments())
        if (instrument.attachment.serial == serial)
            return instrument;
    return std::nullopt;
}
} // namespace

class DeviceDiscoveryTest : public VirtualUsbFixture
{
protected:
    void TearDown() override
    {
        EXPECT_EQ (UsbContextRef::referenceCount(), 0);
        VirtualUsbFixture::TearDown();
    }
};

// ---------------------------------------------------------------------------------------------
// One "Tarvo Pro", in either mode

struct ModeCase
{
    const char* name;
    vusb::TarvoMode mode;
    uint16_t release;
    DeviceKind kind;
    const char* version;
};

void PrintTo (const ModeCase& c, std::ostream* os) { *os << c.name; }

class TarvoModeTest : public DeviceDiscoveryTest, public testing::WithParamInterface<ModeCase> {};

// Shown from its own identity, by the scan and by every probe; it stays as it was attached: no
// switch request, nothing of the DFU class asked, and its serial read once per attachment.
TEST_P (TarvoModeTest, IsShownAsAttachedAndLeftInItsMode)
{
    const auto& c = GetParam();
    auto& tarvo = addTarvo (tarvoConfig ("TP1AA5000017", c.mode, c.release));
    DeviceDiscovery discovery;

    EXPECT_TRUE (discovery.probeDevice());
    const auto result = discovery.scanDevices();

    EXPECT_EQ (result.kind, c.kind);
    EXPECT_STREQ (deviceTypeText (result.kind), "LibUSBDevice");
    EXPECT_EQ (result.model, "Tarvo Pro");
    EXPECT_EQ (result.version, c.version);
    EXPECT_THAT (result.targets, ElementsAre (TargetItem { 1, u8"固件" }, TargetItem { 2, u8"音色" }));
    EXPECT_EQ (result.attachment.serial, "TP1AA5000017");
    EXPECT_FALSE (result.attachment.busPath.empty());
    EXPECT_EQ (result.attachment.address, tarvo.deviceAddress());
    EXPECT_EQ (result.attachedOfModel, 1);

    const auto readsOfThisAttachment = stringReads (tarvo);
    EXPECT_GE (readsOfThisAttachment, 1u);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE (discovery.probeDevice());
    EXPECT_EQ (discovery.scanDevices().kind, c.kind);
    EXPECT_EQ (stringReads (tarvo), readsOfThisAttachment);   // not opened again while it stays

    EXPECT_EQ (tarvo.mode(), c.mode);
    EXPECT_EQ (tarvo.switchCount(), 0u);
    EXPECT_TRUE (classRequests (tarvo).empty());
}

INSTANTIATE_TEST_SUITE_P (Modes, TarvoModeTest, testing::Values (
    ModeCase { "NormalMode", vusb::TarvoMode::Normal, 0x0102, DeviceKind::normal, "0.1.0.2" },
    // An update that did not end: it waits in DFU mode, and is written as it is.
    ModeCase { "DfuMode", vusb::TarvoMode::Dfu, 0x0205, DeviceKind::dfu, "0.2.0.5" }),
    [] (const auto& param) { return std::string (param.param.name); });

// ---------------------------------------------------------------------------------------------
// Plugging

TEST_F (DeviceDiscoveryTest, PlugAndUnplugAreSeenWithoutASwitch)
{
    DeviceDiscovery discovery;
    EXPECT_FALSE (discovery.probeDevice());
    EXPECT_TRUE (discovery.attachment().empty());

    auto& tarvo = addTarvo();
    ASSERT_TRUE (discovery.probeDevice());
    const auto first = discovery.attachment();
    EXPECT_EQ (first.model, "Tarvo Pro");
    EXPECT_EQ (discovery.deviceType(), DeviceKind::normal);

    tarvo.unplug();
    EXPECT_FALSE (discovery.probeDevice());
    EXPECT_TRUE (discovery.attachment().empty());
    EXPECT_EQ (discovery.attachedOfModel(), 0);
    EXPECT_EQ (discovery.scanDevices().kind, DeviceKind::none);

    // Back on its port: the same instrument, another attachment.
    tarvo.plug();
    ASSERT_TRUE (discovery.probeDevice());
    EXPECT_TRUE (discovery.attachment().sameInstrument (first));
    EXPECT_FALSE (discovery.attachment().sameAttachment (first));
    EXPECT_EQ (discovery.scanDevices().kind, DeviceKind::normal);

    EXPECT_EQ (tarvo.switchCount(), 0u);
    EXPECT_TRUE (classRequests (tarvo).empty());
}

// ---------------------------------------------------------------------------------------------
// Several at once

TEST_F (DeviceDiscoveryTest, TwoTarvosNeitherIsSwitchedAndThePageNamesTheOneItShows)
{
    auto& first = addTarvo (tarvoConfig ("TP0001"), "tarvo1");
    auto& second = addTarvo (tarvoConfig ("TP0002"), "tarvo2");
    DeviceDiscovery discovery;

    const auto result = discovery.scanDevices();
    ASSERT_EQ (result.kind, DeviceKind::normal);
    EXPECT_EQ (result.attachedOfModel, 2);

    // The first by bus path; the page keeps it on every look while it stays.
    auto* shown = &first;
    auto* other = &second;
    if (result.attachment.serial == "TP0002")
        std::swap (shown, other);
    EXPECT_EQ (result.attachment.address, shown->deviceAddress());
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_TRUE (discovery.probeDevice());
        EXPECT_EQ (discovery.attachment().serial, result.attachment.serial);
        EXPECT_EQ (discovery.scanDevices().attachment.serial, result.attachment.serial);
    }

    // The one shown leaves: the other one is shown, and it is the only one left.
    shown->unplug();
    ASSERT_TRUE (discovery.probeDevice());
    EXPECT_EQ (discovery.attachment().serial, *other->config().serial);
    EXPECT_EQ (discovery.attachedOfModel(), 1);

    // Back again: the page stays with the one it shows now.
    shown->plug();
    ASSERT_TRUE (discovery.probeDevice());
    EXPECT_EQ (discovery.attachment().serial, *other->config().serial);
    const auto again = discovery.scanDevices();
    EXPECT_EQ (again.attachment.serial, *other->config().serial);
    EXPECT_EQ (again.attachedOfModel, 2);

    for (auto* tarvo : { &first, &second })
    {
        EXPECT_EQ (tarvo->mode(), vusb::TarvoMode::Normal);
        EXPECT_EQ (tarvo->switchCount(), 0u);
        EXPECT_TRUE (classRequests (*tarvo).empty());
    }
}

TEST_F (DeviceDiscoveryTest, OneInEachModeAreBothCounted)
{
    auto& normal = addTarvo (tarvoConfig ("TP0001"), "tarvo1");
    auto& waiting = addTarvo (tarvoConfig ("TP0002", vusb::TarvoMode::Dfu), "tarvo2");
    DeviceDiscovery discovery;

    const auto result = discovery.scanDevices();
    EXPECT_EQ (result.attachedOfModel, 2);
    EXPECT_EQ (result.kind, result.attachment.serial == "TP0001" ? DeviceKind::normal : DeviceKind::dfu);
    EXPECT_EQ (normal.switchCount(), 0u);
    EXPECT_TRUE (classRequests (normal).empty());
    EXPECT_TRUE (classRequests (waiting).empty());
}

TEST_F (DeviceDiscoveryTest, TwoPlimosAreCounted)
{
    vusb::PlimoConfig other;
    other.serial = "PL1A87000043";
    addPlimo();
    addPlimo (other, "plimo2");
    DeviceDiscovery discovery;

    const auto result = discovery.scanDevices();
    ASSERT_EQ (result.kind, DeviceKind::rpc);
    EXPECT_EQ (result.attachedOfModel, 2);
    EXPECT_FALSE (result.attachment.serial.empty());
}

// ---------------------------------------------------------------------------------------------
// Another program writes the instrument the page shows

// tevra-flash writes the "Tarvo Pro" while the discovery keeps looking: the write's own switch is
// the only one, the download is undisturbed, and the instrument is found back at its port in
// normal mode with its new release, where it is left.
TEST_F (DeviceDiscoveryTest, AWriteByAnotherProgramIsLeftAloneAndItsNewReleaseShown)
{
    auto& tarvo = addTarvo();
    DeviceDiscovery discovery;
    const auto before = discovery.scanDevices();
    ASSERT_EQ (before.kind, DeviceKind::normal);
    const auto instrument = listed ("TP1AA5000017");
    ASSERT_TRUE (instrument.has_value());

    const auto image = patternImage (2060 * 40 + 7);
    std::atomic<bool> running { true };
    WriteReport report;
    std::thread writer ([&]
    {
        report = writeInstrument (*instrument, {}, image.data(), image.size(), quietCallbacks());
        running = false;
    });

    int looks = 0;
    while (running)
    {
        discovery.probeDevice();
        ++looks;
    }
    writer.join();

    ASSERT_TRUE (report.ok()) << report.failure.detail;
    EXPECT_EQ (tarvo.memory(), image);
    EXPECT_GT (looks, 0);
    ASSERT_TRUE (tarvo.waitForMode (vusb::TarvoMode::Normal, 10s));
    ASSERT_TRUE (waitUntil ([] { return modeListed (tarvoPro().productId) && ! modeListed (tarvoPro().dfuProductId); }));

    const auto after = discovery.scanDevices();
    EXPECT_EQ (after.kind, DeviceKind::normal);
    EXPECT_EQ (after.version, "0.1.0.3");
    EXPECT_TRUE (after.attachment.sameInstrument (before.attachment));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE (discovery.probeDevice());
    EXPECT_EQ (tarvo.mode(), vusb::TarvoMode::Normal);
    EXPECT_EQ (tarvo.switchCount(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The watcher held for a write

// Held for a write, the discovery lets go of the "Plimo"'s RPC device, so that the write reaches it
// on its own (by bus path and serial) and claims its interface; after the release the watcher
// finds it again.
TEST_F (DeviceDiscoveryTest, AHeldWatcherLetsGoOfThePlimoForTheWrite)
{
    auto& plimo = addPlimo();
    DeviceDiscovery discovery;
    WatcherReports reports;
    DeviceWatcher watcher (discovery, reports.function());

    watcher.request (DeviceWatcher::Job::scan);
    ASSERT_TRUE (waitUntil ([&] { auto r = reports.last(); return r && r->job == DeviceWatcher::Job::scan; }, 15s));
    ASSERT_EQ (reports.last()->kind, DeviceKind::rpc);
    ASSERT_EQ (reports.last()->attachedOfModel, 1);

    std::mutex lock;
    std::condition_variable idle;
    bool letGo = false, deviceKept = true;
    watcher.hold ([&]
    {
        std::lock_guard<std::mutex> guard (lock);
        deviceKept = discovery.rpc().device() != nullptr;
        letGo = true;
        idle.notify_all();
    });
    {
        std::unique_lock<std::mutex> guard (lock);
        ASSERT_TRUE (idle.wait_for (guard, 15s, [&] { return letGo; }));
    }
    EXPECT_FALSE (deviceKept);

    const auto instrument = listed (*plimo.config().serial);
    ASSERT_TRUE (instrument.has_value());
    const auto image = patternImage (4096);
    const auto report = writeInstrument (*instrument, {}, image.data(), image.size(), quietCallbacks());
    ASSERT_TRUE (report.ok()) << report.failure.detail;
    EXPECT_EQ (plimo.flash (plimo.config().ranges[0].startByte(), image.size()), image);

    watcher.release();
    watcher.request (DeviceWatcher::Job::probe);
    ASSERT_TRUE (waitUntil ([&] { auto r = reports.last(); return r && r->job == DeviceWatcher::Job::probe; }, 15s));
    EXPECT_TRUE (reports.last()->present);
    EXPECT_EQ (reports.last()->kind, DeviceKind::rpc);
}
