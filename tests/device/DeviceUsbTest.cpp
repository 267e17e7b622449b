// Discovery, DFU download and RPC programming through the real libusb against emulated instruments.
#include "DeviceDiscovery.h"
#include "DfuDevice.h"
#include "WriteEngine.h"
#include "DfuDownload.h"
#include "Outcomes.h"
#include "RpcProgramming.h"
#include "UsbContext.h"
#include "UsbWalks.h"

#include "PatternImage.h"
#include "VirtualUsbFixture.h"
#include "WithoutFileAccessOverride.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <dirent.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <libusb.h>

using namespace tevra;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::ElementsAreArray;

namespace
{
bool dfuModeListed()
{
    UsbContextRef context;
    return isDevicePresent (context.get(), tarvoPro().vendorId, tarvoPro().dfuProductId);
}

std::string describeDescriptors()
{
    std::string text;
    if (DIR* dir = opendir ("/proc/self/fd"))
    {
        while (auto* entry = readdir (dir))
        {
            char target[256] = {};
            const std::string link = std::string ("/proc/self/fd/") + entry->d_name;
            if (readlink (link.c_str(), target, sizeof (target) - 1) > 0)
                text += std::string (entry->d_name) + "->" + target + "\n";
        }
        closedir (dir);
    }
    return text;
}

bool normalModeListed()
{
    UsbContextRef context;
    return isDevicePresent (context.get(), tarvoPro().vendorId, tarvoPro().productId);
}

int openFileDescriptors()
{
    int count = 0;
    if (DIR* dir = opendir ("/proc/self/fd"))
    {
        while (readdir (dir) != nullptr)
            ++count;
        closedir (dir);
    }
    return count;
}

std::vector<vusb::ControlRequest> classRequests (const vusb::VirtualDevice& device)
{
    return device.controlLog (false);
}

vusb::ControlRequest switchRequest() { return { 0x21, 0xF2, 0, 2, 0 }; }

size_t countOf (const std::vector<vusb::RpcCommandRecord>& log, uint16_t command)
{
    return size_t (std::count_if (log.begin(), log.end(), [=] (const auto& r) { return r.command == command; }));
}
} // namespace

class DeviceUsbTest : public VirtualUsbFixture
{
protected:
    // The re-enumeration wait: records what was asked and returns once libusb lists the DFU-mode
    // device (or after the time asked for when it never comes).
    DeviceDiscovery::Options waitingOptions()
    {
        DeviceDiscovery::Options options;
        options.wait = [this] (std::chrono::milliseconds duration)
        {
            waits.push_back (int (duration.count()));
            waitUntil (dfuModeListed, duration);
        };
        return options;
    }

    void TearDown() override
    {
        EXPECT_EQ (UsbContextRef::referenceCount(), 0);
        VirtualUsbFixture::TearDown();
    }

    std::vector<int> waits;
};

// ---------------------------------------------------------------------------------------------
// "Plimo" over RPC

TEST_F (DeviceUsbTest, PlimoIsFoundWithTwoTargetsAndItsVersion)
{
    addPlimo();
    DeviceDiscovery discovery (waitingOptions());

    const auto result = discovery.scanDevices();

    EXPECT_EQ (result.kind, DeviceKind::rpc);
    EXPECT_STREQ (deviceTypeText (discovery.deviceType()), "TevraRPCDevice");
    EXPECT_EQ (result.model, "Plimo");
    EXPECT_EQ (result.version, "0.1.0.2");
    EXPECT_THAT (result.targets, ElementsAre (TargetItem { 1, u8"固件：firmware:00000000..00080000" },
                                              TargetItem { 2, u8"音色：sound:00080000..01080000" }));
    EXPECT_TRUE (discovery.probeDevice());
    EXPECT_TRUE (waits.empty());
}

TEST_F (DeviceUsbTest, FirmwareImageLandsByteIdenticalInFlash)
{
    auto& plimo = addPlimo();
    DeviceDiscovery discovery;
    ASSERT_EQ (discovery.scanDevices().kind, DeviceKind::rpc);
    auto* range = discovery.rpc().rangeForTarget (1);
    ASSERT_NE (range, nullptr);
    const auto image = patternImage (1u << 20);
    plimo.clearCommandLog();

    RpcWriteCallbacks callbacks;
    callbacks.wait = [] (std::chrono::milliseconds) {};
    const auto result = writeRange (range, image.data(), image.size(), callbacks);

    ASSERT_TRUE (result.ok());
    EXPECT_TRUE (result.programmingFinished);
    EXPECT_EQ (plimo.flash (plimo.config().ranges[0].startByte(), image.size()), image);
    EXPECT_EQ (plimo.flashBytesWritten(), image.size());
    const auto log = plimo.commandLog();
    EXPECT_EQ (countOf (log, 0x1003), 16u);
    EXPECT_EQ (countOf (log, 0x1001), 17u);
    ASSERT_GE (log.size(), 2u);
    EXPECT_EQ (log[log.size() - 2].command, 0x1002);
    EXPECT_EQ (log.back().command, 0x1004);
}

TEST_F (DeviceUsbTest, SoundImageWithRaggedEndIsPaddedWithErasedBytes)
{
    auto& plimo = addPlimo();
    DeviceDiscovery discovery;
    ASSERT_EQ (discovery.scanDevices().kind, DeviceKind::rpc);
    const auto image = patternImage ((10u << 10) + 3, 7);
    plimo.eraseFlash();

    RpcWriteCallbacks callbacks;
    callbacks.wait = [] (std::chrono::milliseconds) {};
    ASSERT_TRUE (writeRange (discovery.rpc().rangeForTarget (2), image.data(), image.size(), callbacks).ok());

    const auto start = plimo.config().ranges[1].startByte();
    auto expected = image;
    expected.resize (11u << 10, 0xFF);  // up to the end of the last 512-byte page
    EXPECT_EQ (plimo.flash (start, expected.size()), expected);
}

struct RpcFaultCase
{
    const char* name;
    std::function<void (vusb::Plimo&)> arm;
    RpcWriteOutcome outcome;
};

void PrintTo (const RpcFaultCase& c, std::ostream* os) { *os << c.name; }

class RpcFaultTest : public DeviceUsbTest, public testing::WithParamInterface<RpcFaultCase> {};

TEST_P (RpcFaultTest, EndsInAFailureResult)
{
    auto& plimo = addPlimo();
    DeviceDiscovery discovery;
    ASSERT_EQ (discovery.scanDevices().kind, DeviceKind::rpc);
    const auto image = patternImage (1u << 20);
    GetParam().arm (plimo);

    RpcWriteCallbacks callbacks;
    callbacks.wait = [] (std::chrono::milliseconds) {};
    const auto result = writeRange (discovery.rpc().rangeForTarget (1), image.data(), image.size(), callbacks);

    EXPECT_EQ (result.outcome, GetParam().outcome);
    EXPECT_LT (result.chunksWritten, 16u);
    EXPECT_EQ (plimo.finishCount(), 0u);
    EXPECT_FALSE (discovery.rpc().device()->isOk());
}

INSTANTIATE_TEST_SUITE_P (Cases, RpcFaultTest, testing::Values (
    RpcFaultCase { "UnpluggedDuringWrite", [] (vusb::Plimo& p) { p.unplugAfterBytes (300u << 10); },
                   RpcWriteOutcome::writeFailed },
    // Bulk OUT 200: one address, then per chunk an address, a header and 128 pages: chunk 1's pages.
    RpcFaultCase { "PageWriteRefused",
                   [] (vusb::Plimo& p) { p.injectFault ({ vusb::FaultAction::Stall, 200, vusb::TransferType::Bulk, vusb::Direction::Out }); },
                   RpcWriteOutcome::writeFailed },
    RpcFaultCase { "AddressRefused",
                   [] (vusb::Plimo& p) { p.injectFault ({ vusb::FaultAction::Fail, 132, vusb::TransferType::Bulk, vusb::Direction::Out }); },
                   RpcWriteOutcome::addressFailed },
    // The library gives up on a silent device after its 10-second transfer limit.
    RpcFaultCase { "DeviceStopsAnswering",
                   [] (vusb::Plimo& p) { p.injectResponseFault ({ vusb::RpcReplyFault::NoReply, 0x1003, 3 }); },
                   RpcWriteOutcome::writeFailed }));

TEST_F (DeviceUsbTest, AfterAPlimoHasGoneTheNextProbeFindsATarvo)
{
    auto& plimo = addPlimo();
    DeviceDiscovery discovery (waitingOptions());
    ASSERT_EQ (discovery.scanDevices().kind, DeviceKind::rpc);

    plimo.unplug();
    auto& tarvo = addTarvo();

    // The first check only says that the RPC device has gone, without touching the "Tarvo Pro".
    EXPECT_FALSE (discovery.probeDevice());
    EXPECT_EQ (tarvo.switchCount(), 0u);
    EXPECT_FALSE (discovery.dfuDevice().isOpen());

    // The next one looks for every model again.
    EXPECT_TRUE (discovery.probeDevice());
    EXPECT_EQ (tarvo.switchCount(), 1u);
    EXPECT_EQ (discovery.scanDevices().kind, DeviceKind::dfu);
}

TEST_F (DeviceUsbTest, BothModelsAttachedThePlimoIsPreferredThenTheTarvo)
{
    auto& plimo = addPlimo();
    auto& tarvo = addTarvo();
    DeviceDiscovery discovery (waitingOptions());

    const auto first = discovery.scanDevices();
    EXPECT_EQ (first.kind, DeviceKind::rpc);
    EXPECT_EQ (first.attachment.model, "Plimo");
    EXPECT_FALSE (first.attachment.busPath.empty());
    EXPECT_TRUE (discovery.probeDevice());
    EXPECT_EQ (tarvo.switchCount(), 0u);

    plimo.unplug();
    EXPECT_FALSE (discovery.probeDevice());
    EXPECT_TRUE (discovery.probeDevice());
    const auto second = discovery.scanDevices();
    EXPECT_EQ (second.kind, DeviceKind::dfu);
    EXPECT_EQ (second.attachment.model, "Tarvo Pro");
    EXPECT_NE (second.attachment.busPath, first.attachment.busPath);
    EXPECT_EQ (second.attachment.serial, "TP1AA5000017");
}

// ---------------------------------------------------------------------------------------------
// "Tarvo Pro": switch and DFU-mode open

TEST_F (DeviceUsbTest, NormalModeTarvoIsSwitchedOnceAndReopenedInDfuMode)
{
    auto& tarvo = addTarvo();
    DeviceDiscovery discovery (waitingOptions());

    const auto result = discovery.scanDevices();

    EXPECT_EQ (result.kind, DeviceKind::dfu);
    EXPECT_STREQ (deviceTypeText (discovery.deviceType()), "LibUSBDevice");
    EXPECT_EQ (result.model, "Tarvo Pro");
    EXPECT_EQ (result.version, "0.1.0.2");
    EXPECT_THAT (result.targets, ElementsAre (TargetItem { 1, u8"固件" }, TargetItem { 2, u8"音色" }));
    EXPECT_EQ (result.dfuStage, 2);
    EXPECT_EQ (tarvo.switchCount(), 1u);
    EXPECT_THAT (classRequests (tarvo), ElementsAre (switchRequest()));
    EXPECT_EQ (tarvo.mode(), vusb::TarvoMode::Dfu);
    EXPECT_TRUE (discovery.dfuDevice().isOpen());
    EXPECT_EQ (discovery.dfuDevice().dfuInterface(), 0);

    // The wait is given up as soon as the DFU-mode device is listed, within the two seconds.
    EXPECT_FALSE (waits.empty());
    EXPECT_LE (std::accumulate (waits.begin(), waits.end(), 0), 2000);

    // Stage 2: the probe only lists the devices.
    EXPECT_TRUE (discovery.probeDevice());
    EXPECT_EQ (tarvo.switchCount(), 1u);
}

TEST_F (DeviceUsbTest, APluggedTarvoCostsOneSwitchWaitNotOnePerCheck)
{
    auto& tarvo = addTarvo();
    DeviceDiscovery discovery (waitingOptions());

    // A tick's two probes and the scan that follows: only the first probe waits for the switch.
    EXPECT_TRUE (discovery.probeDevice());
    EXPECT_EQ (discovery.dfuStage(), 1);
    const auto waitsOfTheSwitch = waits.size();
    EXPECT_GT (waitsOfTheSwitch, 0u);
    EXPECT_TRUE (discovery.probeDevice());
    const auto result = discovery.scanDevices();

    EXPECT_EQ (result.kind, DeviceKind::dfu);
    EXPECT_EQ (discovery.dfuStage(), 2);
    EXPECT_EQ (tarvo.switchCount(), 1u);
    EXPECT_EQ (waits.size(), waitsOfTheSwitch);
}

TEST_F (DeviceUsbTest, TarvoThatRefusesTheSwitchIsAskedOnceUntilReplugged)
{
    auto& tarvo = addTarvo();
    // The switch request fails on the wire; the instrument stays in normal mode.
    tarvo.injectFault ({ vusb::FaultAction::Fail, 1, vusb::TransferType::Control });
    DeviceDiscovery discovery (waitingOptions());

    const auto result = discovery.scanDevices();
    EXPECT_EQ (result.kind, DeviceKind::normal);
    EXPECT_EQ (result.normalReason, NormalModeReason::switchIgnored);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE (discovery.probeDevice());
    EXPECT_EQ (classRequests (tarvo).size(), 1u);
    EXPECT_FALSE (discovery.dfuDevice().isOpen());
}

TEST_F (DeviceUsbTest, InstrumentAlreadyInDfuModeIsOpenedWithoutSwitch)
{
    vusb::TarvoConfig config;
    config.startMode = vusb::TarvoMode::Dfu;
    config.bcdDevice = 0x0205;
    auto& tarvo = addTarvo (config);

    // Found by the timer's probe, then by the scan that follows.
    DeviceDiscovery probed (waitingOptions());
    EXPECT_TRUE (probed.probeDevice());
    EXPECT_EQ (probed.deviceVersion(), "0.2.0.5");
    EXPECT_EQ (probed.scanDevices().kind, DeviceKind::dfu);
    EXPECT_EQ (probed.dfuStage(), 2);

    // Found by a scan straight away.
    DeviceDiscovery scanned (waitingOptions());
    const auto result = scanned.scanDevices();
    EXPECT_EQ (result.kind, DeviceKind::dfu);
    EXPECT_EQ (result.version, "0.2.0.5");
    EXPECT_EQ (result.dfuStage, 2);

    EXPECT_EQ (tarvo.switchCount(), 0u);
    EXPECT_TRUE (classRequests (tarvo).empty());
}

TEST_F (DeviceUsbTest, NothingOrAnotherProductIsNoInstrument)
{
    DeviceDiscovery discovery (waitingOptions());
    EXPECT_FALSE (discovery.probeDevice());
    EXPECT_EQ (discovery.scanDevices().kind, DeviceKind::none);

    vusb::TarvoConfig config;
    config.normalProductId = 0x1AA7;
    auto& other = addTarvo (config);
    EXPECT_FALSE (discovery.probeDevice());
    const auto result = discovery.scanDevices();
    EXPECT_EQ (result.kind, DeviceKind::none);
    EXPECT_TRUE (result.targets.empty());
    EXPECT_STREQ (deviceTypeText (discovery.deviceType()), "");
    EXPECT_EQ (other.switchCount(), 0u);
    EXPECT_FALSE (discovery.dfuDevice().isOpen());
}

TEST_F (DeviceUsbTest, AttachedInstrumentsThisUserMayNotOpenAreToldApart)
{
    auto& plimo = addPlimo();
    auto& tarvo = addTarvo();
    const auto plimoNode = testbed().root() + plimo.devNode();
    const auto tarvoNode = testbed().root() + tarvo.devNode();
    ASSERT_EQ (chmod (plimoNode.c_str(), 0), 0);
    ASSERT_EQ (chmod (tarvoNode.c_str(), 0), 0);

    {
        WithoutFileAccessOverride asUser;
        DeviceDiscovery discovery (waitingOptions());
        EXPECT_FALSE (discovery.probeDevice());
        EXPECT_EQ (discovery.scanDevices().kind, DeviceKind::none);
        EXPECT_TRUE (discovery.instrumentLacksPermission());

        ASSERT_EQ (chmod (plimoNode.c_str(), 0666), 0);
        EXPECT_EQ (discovery.scanDevices().kind, DeviceKind::rpc);
        discovery.rpc().clear();
        EXPECT_TRUE (discovery.instrumentLacksPermission());   // the Tarvo is still closed

        ASSERT_EQ (chmod (tarvoNode.c_str(), 0666), 0);
        EXPECT_FALSE (discovery.instrumentLacksPermission());
    }

    EXPECT_EQ (tarvo.switchCount(), 0u);
}

TEST_F (DeviceUsbTest, NoInstrumentIsNoPermissionProblem)
{
    vusb::TarvoConfig config;
    config.vendorId = 0x1234;
    auto& other = addTarvo (config);
    ASSERT_EQ (chmod ((testbed().root() + other.devNode()).c_str(), 0), 0);

    WithoutFileAccessOverride asUser;
    DeviceDiscovery discovery;
    EXPECT_FALSE (discovery.instrumentLacksPermission());
}

// With a second "Tarvo Pro" already in DFU mode, the switched one is the one opened: its page
// shows its own release, and a write lands in it.
TEST_F (DeviceUsbTest, TheSwitchedTarvoIsOpenedNotAnotherOneInDfuMode)
{
    vusb::TarvoConfig waiting;
    waiting.startMode = vusb::TarvoMode::Dfu;
    waiting.bcdDevice = 0x0200;
    waiting.serial = "TP1AA5000099";
    auto& inDfuMode = addTarvo (waiting, "tarvo-dfu");
    auto& switched = addTarvo();
    // Real pauses: the other instrument being listed in DFU mode must not end the wait.
    DeviceDiscovery discovery;

    const auto result = discovery.scanDevices();

    ASSERT_EQ (result.kind, DeviceKind::dfu);
    EXPECT_EQ (switched.switchCount(), 1u);
    EXPECT_EQ (result.attachment.serial, *switched.config().serial);
    EXPECT_EQ (result.version, "0.1.0.2");
    EXPECT_EQ (discovery.dfuDevice().attachment().serial, *switched.config().serial);

    const auto image = patternImage (5000);
    WriteCallbacks callbacks;
    callbacks.wait = [] (std::chrono::milliseconds) {};
    callbacks.log = [] (LogChannel, const std::string&) {};
    ASSERT_TRUE (writeDfuDevice (discovery.dfuDevice(), image.data(), image.size(), callbacks).ok());
    EXPECT_EQ (switched.memory(), image);
    EXPECT_TRUE (inDfuMode.memory().empty());
}

TEST_F (DeviceUsbTest, InstrumentThatNeverReturnsLeavesNoDevice)
{
    vusb::TarvoConfig config;
    config.returnsInDfuMode = false;
    auto& tarvo = addTarvo (config);
    DeviceDiscovery discovery (waitingOptions());

    const auto result = discovery.scanDevices();

    EXPECT_EQ (result.kind, DeviceKind::none);
    EXPECT_EQ (result.dfuStage, 0);
    EXPECT_EQ (tarvo.switchCount(), 1u);
    EXPECT_FALSE (discovery.dfuDevice().isOpen());
}

// ---------------------------------------------------------------------------------------------
// DFU download

namespace
{
vusb::TarvoConfig dfuModeConfig()
{
    vusb::TarvoConfig config;
    config.startMode = vusb::TarvoMode::Dfu;
    return config;
}

struct Download
{
    DfuResult result;
    std::vector<double> progress;
    std::vector<int> waits;
    int outcomes = 0;
};

Download runDownload (DfuDevice& device, const std::vector<uint8_t>& image, unsigned timeoutMs = 10000)
{
    Download d;
    DfuCallbacks callbacks;
    callbacks.progress = [&] (double p) { d.progress.push_back (p); };
    callbacks.wait = [&] (std::chrono::milliseconds ms) { d.waits.push_back (int (ms.count())); };
    callbacks.outcome = [&] (const DfuResult&) { ++d.outcomes; };
    testing::internal::CaptureStdout();
    d.result = runDfuUpdate (device, image.data(), image.size(), callbacks, timeoutMs);
    testing::internal::GetCapturedStdout();
    return d;
}

vusb::ControlRequest dnload (uint16_t value, uint16_t length) { return { 0x21, 1, value, 0, length }; }
vusb::ControlRequest getStatus() { return { 0xA1, 3, 0, 0, 6 }; }
vusb::ControlRequest abortTransfer() { return { 0x21, 6, 0, 0, 0 }; }
} // namespace

struct DfuImageCase
{
    size_t size;
    std::vector<std::pair<uint16_t, uint16_t>> blocks;  // value, length before the closing block
};

void PrintTo (const DfuImageCase& c, std::ostream* os) { *os << c.size; }

class DfuImageTest : public DeviceUsbTest, public testing::WithParamInterface<DfuImageCase> {};

TEST_P (DfuImageTest, LandsByteIdenticalWithTheExactRequests)
{
    auto& tarvo = addTarvo (dfuModeConfig());
    DeviceDiscovery discovery;
    ASSERT_EQ (discovery.scanDevices().kind, DeviceKind::dfu);
    const auto image = patternImage (GetParam().size, unsigned (GetParam().size));

    const auto run = runDownload (discovery.dfuDevice(), image);

    ASSERT_TRUE (run.result.ok()) << int (run.result.outcome);
    EXPECT_EQ (tarvo.memory(), image);

    std::vector<vusb::ControlRequest> expected { getStatus() };
    std::vector<vusb::TarvoPro::Block> blocks;
    for (const auto& [value, length] : GetParam().blocks)
    {
        expected.push_back (dnload (value, length));
        expected.push_back (getStatus());
    }
    expected.push_back (dnload (0, 0));
    expected.push_back (getStatus());
    expected.push_back ({ 0x21, 0xF3, 0, 0, 0 });
    EXPECT_THAT (classRequests (tarvo), ElementsAreArray (expected));
    EXPECT_EQ (tarvo.restartCount(), 1u);
    EXPECT_EQ (run.progress.back(), 1.0);
    EXPECT_THAT (run.waits, ElementsAre (1000, 200));
    EXPECT_EQ (run.outcomes, 1);

    // A successful run closes the device and lets go of libusb.
    EXPECT_FALSE (discovery.dfuDevice().isOpen());
    EXPECT_EQ (UsbContextRef::referenceCount(), 0);
}

INSTANTIATE_TEST_SUITE_P (Sizes, DfuImageTest, testing::Values (
    DfuImageCase { 4120, { { 0, 2060 }, { 1, 2060 } } },
    DfuImageCase { 5000, { { 0, 2060 }, { 1, 2060 }, { 2, 880 } } },
    DfuImageCase { 1000, { { 0, 1000 } } }));

// The busy "Tarvo Pro" stalls any request sent before its poll time is up; each block is polled
// until it reports dfuDNLOAD-IDLE, after waiting (for real) the time it asked for.
struct BusyCase
{
    unsigned polls;
    int pollMs;
};

void PrintTo (const BusyCase& c, std::ostream* os) { *os << c.polls << " polls of " << c.pollMs << " ms"; }

class DfuBusyDeviceTest : public DeviceUsbTest, public testing::WithParamInterface<BusyCase> {};

TEST_P (DfuBusyDeviceTest, IsPolledUntilEachBlockIsWritten)
{
    const auto [polls, pollMs] = GetParam();
    vusb::TarvoConfig config = dfuModeConfig();
    config.busyPolls = polls;
    config.busyPollTimeout = std::chrono::milliseconds (pollMs);
    auto& tarvo = addTarvo (config);
    DeviceDiscovery discovery;
    ASSERT_EQ (discovery.scanDevices().kind, DeviceKind::dfu);
    const auto image = patternImage (2060 * 3 + 500, 7);

    std::vector<int> waitsMs;
    DfuCallbacks callbacks;
    callbacks.wait = [&] (std::chrono::milliseconds ms)
    {
        waitsMs.push_back (int (ms.count()));
        sleepFor (ms);
    };
    testing::internal::CaptureStdout();
    const auto result = runDfuUpdate (discovery.dfuDevice(), image.data(), image.size(), callbacks);
    testing::internal::GetCapturedStdout();

    ASSERT_TRUE (result.ok()) << int (result.outcome) << " in " << dfuStateName (result.deviceState);
    EXPECT_EQ (tarvo.memory(), image);
    EXPECT_EQ (tarvo.tooEarlyRequests(), 0u);
    EXPECT_EQ (tarvo.restartCount(), 1u);

    std::vector<vusb::ControlRequest> expected { getStatus() };
    for (const auto& [value, length] : { std::pair<uint16_t, uint16_t> { 0, 2060 }, { 1, 2060 }, { 2, 2060 }, { 3, 500 } })
    {
        expected.push_back (dnload (value, length));
        expected.insert (expected.end(), polls + 1, getStatus());
    }
    expected.push_back (dnload (0, 0));
    expected.push_back (getStatus());
    expected.push_back ({ 0x21, 0xF3, 0, 0, 0 });
    EXPECT_THAT (classRequests (tarvo), ElementsAreArray (expected));

    std::vector<int> expectedWaits (4 * polls, pollMs);
    expectedWaits.push_back (1000);
    expectedWaits.push_back (200);
    EXPECT_THAT (waitsMs, ElementsAreArray (expectedWaits));
}

INSTANTIATE_TEST_SUITE_P (Devices, DfuBusyDeviceTest, testing::Values (
    BusyCase { 0, 0 }, BusyCase { 1, 30 }, BusyCase { 3, 10 }));

struct DfuFaultCase
{
    const char* name;
    std::function<void (vusb::TarvoPro&)> arm;
    DfuOutcome outcome;
    int libusbResult;
    FailureCause cause;  // what the user is told
    FailureStep step;    // and where it failed,
    const char* detail;  // with the reason named
};

void PrintTo (const DfuFaultCase& c, std::ostream* os) { *os << c.name; }

class DfuFaultTest : public DeviceUsbTest, public testing::WithParamInterface<DfuFaultCase> {};

TEST_P (DfuFaultTest, EndsInAFailureAndKeepsTheHandleForTheNextScan)
{
    auto& tarvo = addTarvo (dfuModeConfig());
    DeviceDiscovery discovery;
    ASSERT_EQ (discovery.scanDevices().kind, DeviceKind::dfu);
    GetParam().arm (tarvo);

    // Only an instrument that stops answering needs the transfer limit to end; every other
    // fault ends by itself and gets the ordinary limit, which a slow build never reaches.
    const unsigned limitMs = GetParam().libusbResult == LIBUSB_ERROR_TIMEOUT ? 500 : 10000;
    const auto run = runDownload (discovery.dfuDevice(), patternImage (2060 * 6 + 100), limitMs);

    EXPECT_EQ (run.result.outcome, GetParam().outcome);
    EXPECT_EQ (run.result.libusbResult, GetParam().libusbResult);
    const auto failure = failureOf (run.result);
    EXPECT_EQ (failure.cause, GetParam().cause);
    EXPECT_EQ (failure.step, GetParam().step);
    EXPECT_EQ (failure.detail, GetParam().detail);
    EXPECT_EQ (run.outcomes, 1);
    EXPECT_EQ (tarvo.restartCount(), 0u);
    EXPECT_TRUE (discovery.dfuDevice().isOpen());
    for (const auto& request : classRequests (tarvo))
        EXPECT_NE (request.request, 0xF3);
}

INSTANTIATE_TEST_SUITE_P (Cases, DfuFaultTest, testing::Values (
    DfuFaultCase { "StatusError", [] (vusb::TarvoPro& device) { device.injectDfuStatusError (vusb::dfu::errWRITE, 2); },
                   DfuOutcome::deviceError, 0, FailureCause::deviceStatus, FailureStep::status, "status after block 2: errWRITE in dfuERROR" },
    DfuFaultCase { "StatusErrorOnClosingBlock", [] (vusb::TarvoPro& device) { device.injectDfuStatusError (vusb::dfu::errVERIFY, 7); },
                   DfuOutcome::deviceError, 0, FailureCause::deviceStatus, FailureStep::status, "status after the closing block: errVERIFY in dfuERROR" },
    DfuFaultCase { "UnpluggedDuringDownload", [] (vusb::TarvoPro& device) { device.unplugAfterBytes (5000); },
                   DfuOutcome::blockFailed, LIBUSB_ERROR_NO_DEVICE, FailureCause::unplugged, FailureStep::block, "block 2: LIBUSB_ERROR_NO_DEVICE" },
    DfuFaultCase { "BlockStalled",
                   [] (vusb::TarvoPro& device) { device.injectFault ({ vusb::FaultAction::Stall, 5, vusb::TransferType::Control, vusb::Direction::Out }); },
                   DfuOutcome::blockFailed, LIBUSB_ERROR_PIPE, FailureCause::transfer, FailureStep::block, "block 4: LIBUSB_ERROR_PIPE" },
    // The 5th class request is the status request of block 1, after the one before block 0.
    DfuFaultCase { "StopsAnswering",
                   [] (vusb::TarvoPro& device) { device.injectFault ({ vusb::FaultAction::NeverAnswer, 5, vusb::TransferType::Control }); },
                   DfuOutcome::statusFailed, LIBUSB_ERROR_TIMEOUT, FailureCause::timeout, FailureStep::status, "status after block 1: LIBUSB_ERROR_TIMEOUT" }));

TEST_F (DeviceUsbTest, DownloadWithoutOpenDeviceFails)
{
    DfuDevice closed;
    const auto run = runDownload (closed, patternImage (100));
    EXPECT_EQ (run.result.outcome, DfuOutcome::noDevice);
}

TEST_F (DeviceUsbTest, DownloadAfterAStoppedOneReplacesItsPartialImage)
{
    auto& tarvo = addTarvo (dfuModeConfig());
    DeviceDiscovery discovery;
    ASSERT_EQ (discovery.scanDevices().kind, DeviceKind::dfu);

    // The first run is stopped after three blocks; the instrument stays powered and mid-download.
    const auto first = patternImage (2060 * 10, 1);
    int checks = 0;
    DfuCallbacks stopping;
    stopping.shouldStop = [&] { return ++checks == 3; };
    stopping.wait = [] (std::chrono::milliseconds) {};
    testing::internal::CaptureStdout();
    const auto stopped = runDfuUpdate (discovery.dfuDevice(), first.data(), first.size(), stopping);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ (stopped.outcome, DfuOutcome::stopped);
    ASSERT_EQ (tarvo.dfuState(), vusb::dfu::dfuDNLOAD_IDLE);
    ASSERT_TRUE (discovery.dfuDevice().isOpen());

    const auto second = patternImage (2060 * 4 + 300, 2);
    tarvo.clearControlLog();
    const auto run = runDownload (discovery.dfuDevice(), second);

    ASSERT_TRUE (run.result.ok()) << int (run.result.outcome);
    EXPECT_EQ (tarvo.memory(), second);
    EXPECT_EQ (run.outcomes, 1);
    EXPECT_EQ (tarvo.restartCount(), 1u);
    const auto requests = classRequests (tarvo);
    ASSERT_GE (requests.size(), 4u);
    EXPECT_THAT (std::vector<vusb::ControlRequest> (requests.begin(), requests.begin() + 4),
                 ElementsAre (getStatus(), abortTransfer(), getStatus(), dnload (0, 2060)));
}

class UpdatedTarvoTest : public DeviceUsbTest
{
protected:
    // Switch, download and restart as the dialog drives them; the instrument comes back in normal
    // mode with its new release.
    void updateAndRestart()
    {
        ASSERT_EQ (discovery().scanDevices().kind, DeviceKind::dfu);
        const auto image = patternImage (50000);

        DfuCallbacks callbacks;
        callbacks.wait = [] (std::chrono::milliseconds) {};
        callbacks.outcome = [this] (const DfuResult& r) { discovery().setDfuFinished (r.ok()); };
        testing::internal::CaptureStdout();
        const auto result = runDfuUpdate (discovery().dfuDevice(), image.data(), image.size(), callbacks);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE (result.ok());
        EXPECT_EQ (tarvo().memory(), image);

        ASSERT_TRUE (tarvo().waitForMode (vusb::TarvoMode::Normal));
        ASSERT_TRUE (waitUntil ([] { return ! dfuModeListed() && normalModeListed(); }));

        // The DFU-mode device of the page has gone: that is said once.
        EXPECT_FALSE (discovery().probeDevice());
    }

    void SetUp() override
    {
        DeviceUsbTest::SetUp();
        tarvoDevice = &addTarvo();
        discoveryObject = std::make_unique<DeviceDiscovery> (waitingOptions());
    }

    void TearDown() override
    {
        discoveryObject.reset();
        DeviceUsbTest::TearDown();
    }

    vusb::TarvoPro* tarvoDevice = nullptr;
    std::unique_ptr<DeviceDiscovery> discoveryObject;

    vusb::TarvoPro& tarvo() { return *tarvoDevice; }
    DeviceDiscovery& discovery() { return *discoveryObject; }
};

TEST_F (UpdatedTarvoTest, StaysInNormalModeWithItsNewReleaseUntilRefreshed)
{
    updateAndRestart();

    // Every check finds it and leaves it alone.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE (discovery().probeDevice());
    const auto held = discovery().scanDevices();
    EXPECT_EQ (held.kind, DeviceKind::normal);
    EXPECT_EQ (held.normalReason, NormalModeReason::updated);
    EXPECT_EQ (held.version, "0.1.0.3");
    EXPECT_TRUE (held.targets.empty());
    EXPECT_EQ (tarvo().switchCount(), 1u);
    EXPECT_TRUE (discovery().dfuFinished());

    // The refresh button switches it again.
    discovery().forgetHeldInstruments();
    EXPECT_EQ (discovery().scanDevices().kind, DeviceKind::dfu);
    EXPECT_EQ (tarvo().switchCount(), 2u);
}

TEST_F (UpdatedTarvoTest, IsSwitchedAgainOnceReplugged)
{
    updateAndRestart();
    EXPECT_TRUE (discovery().probeDevice());
    EXPECT_EQ (discovery().deviceType(), DeviceKind::normal);

    tarvo().unplug();
    ASSERT_TRUE (waitUntil ([] { return ! normalModeListed(); }));
    EXPECT_FALSE (discovery().probeDevice());
    EXPECT_FALSE (discovery().dfuFinished());

    tarvo().plug();
    ASSERT_TRUE (waitUntil (normalModeListed));
    EXPECT_TRUE (discovery().probeDevice());
    EXPECT_EQ (discovery().deviceType(), DeviceKind::dfu);
    EXPECT_EQ (tarvo().switchCount(), 2u);
}

// Unplugged and plugged in again between two looks (another instrument had the page, or a write
// held the probes): it is back at another bus address, and switched as usual.
TEST_F (UpdatedTarvoTest, IsSwitchedAgainOnceRepluggedUnseen)
{
    updateAndRestart();
    EXPECT_TRUE (discovery().probeDevice());
    EXPECT_EQ (discovery().deviceType(), DeviceKind::normal);

    tarvo().unplug();
    ASSERT_TRUE (waitUntil ([] { return ! normalModeListed(); }));
    tarvo().plug();
    ASSERT_TRUE (waitUntil (normalModeListed));
    EXPECT_TRUE (discovery().probeDevice());
    EXPECT_EQ (discovery().deviceType(), DeviceKind::dfu);
    EXPECT_EQ (tarvo().switchCount(), 2u);
}

TEST_F (DeviceUsbTest, ProbesDuringADownloadLeaveTheHandleAlone)
{
    auto& tarvo = addTarvo (dfuModeConfig());
    DeviceDiscovery discovery;
    ASSERT_EQ (discovery.scanDevices().kind, DeviceKind::dfu);
    const auto image = patternImage (2060 * 100);

    // The write takes the device for its run, as the window's does.
    auto lent = discovery.lendDfuDevice();
    std::atomic<bool> running { true };
    DfuResult result;
    testing::internal::CaptureStdout();
    std::thread updater ([&]
    {
        DfuCallbacks callbacks;
        callbacks.wait = [] (std::chrono::milliseconds) {};
        result = runDfuUpdate (*lent, image.data(), image.size(), callbacks);
        running = false;
    });

    // The timer keeps probing: in stage 2 it only lists; after a reset to stage 0 it must not
    // replace the handle the download is using.
    int probes = 0;
    while (running)
    {
        discovery.setDfuStage (probes % 2 == 0 ? 2 : 0);
        discovery.probeDevice();
        ++probes;
    }
    updater.join();
    testing::internal::GetCapturedStdout();
    discovery.returnDfuDevice (std::move (lent));

    EXPECT_TRUE (result.ok());
    EXPECT_EQ (tarvo.memory(), image);
    EXPECT_GT (probes, 0);
}

// ---------------------------------------------------------------------------------------------
// Resources over a long run

TEST_F (DeviceUsbTest, TwoThousandProbesLeaveNothingBehind)
{
    // Each phase keeps its devices unchanged, so that the emulator's own descriptors stay put.
    const auto probes = [] (DeviceDiscovery& discovery, int count, bool present)
    {
        const int descriptorsBefore = openFileDescriptors();
        const auto before = describeDescriptors();
        for (int i = 0; i < count; ++i)
            ASSERT_EQ (discovery.probeDevice(), present) << "probe " << i;
        // libusb's hotplug monitor may hold a socket for a moment; a leak would grow with the count.
        EXPECT_LE (openFileDescriptors(), descriptorsBefore + 2) << before << "----\n" << describeDescriptors();
    };

    auto& plimo = addPlimo();
    DeviceDiscovery discovery (waitingOptions());

    // An RPC device present, then gone, then a DFU-mode instrument in stage 2 that is only listed.
    ASSERT_TRUE (discovery.probeDevice());
    probes (discovery, 700, true);
    plimo.unplug();
    ASSERT_EQ (discovery.scanDevices().kind, DeviceKind::none);
    probes (discovery, 600, false);
    addTarvo (dfuModeConfig());
    ASSERT_EQ (discovery.scanDevices().kind, DeviceKind::dfu);
    probes (discovery, 700, true);

    discovery.dfuDevice().close();
    EXPECT_EQ (UsbContextRef::referenceCount(), 0);
}
