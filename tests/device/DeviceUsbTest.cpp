// Discovery of the "Plimo", DFU download and RPC programming through the real libusb against
// emulated instruments.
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

size_t countOf (const std::vector<vusb::RpcCommandRecord>& log, uint16_t command)
{
    return size_t (std::count_if (log.begin(), log.end(), [=] (const auto& r) { return r.command == command; }));
}
} // namespace

class DeviceUsbTest : public VirtualUsbFixture
{
protected:
    // The "Tarvo Pro" already in DFU mode, opened as a write opens it.
    static bool openDfuMode (DfuDevice& device)
    {
        UsbContextRef context;
        return device.open (context.get(), tarvoPro().vendorId, tarvoPro().dfuProductId, {}, tarvoPro().name,
                            [] (LogChannel, const std::string&) {}).status == OpenStatus::opened;
    }

    void TearDown() override
    {
        EXPECT_EQ (UsbContextRef::referenceCount(), 0);
        VirtualUsbFixture::TearDown();
    }
};

// ---------------------------------------------------------------------------------------------
// "Plimo" over RPC

TEST_F (DeviceUsbTest, PlimoIsFoundWithTwoTargetsAndItsVersion)
{
    addPlimo();
    DeviceDiscovery discovery;

    const auto result = discovery.scanDevices();

    EXPECT_EQ (result.kind, DeviceKind::rpc);
    EXPECT_STREQ (deviceTypeText (discovery.deviceType()), "TevraRPCDevice");
    EXPECT_EQ (result.model, "Plimo");
    EXPECT_EQ (result.version, "0.1.0.2");
    EXPECT_THAT (result.targets, ElementsAre (TargetItem { 1, u8"固件：firmware:00000000..00080000" },
                                              TargetItem { 2, u8"音色：sound:00080000..01080000" }));
    EXPECT_TRUE (discovery.probeDevice());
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
    DeviceDiscovery discovery;
    ASSERT_EQ (discovery.scanDevices().kind, DeviceKind::rpc);

    plimo.unplug();
    auto& tarvo = addTarvo();

    // The first check only says that the RPC device has gone, without touching the "Tarvo Pro".
    tarvo.clearControlLog();
    EXPECT_FALSE (discovery.probeDevice());
    EXPECT_TRUE (tarvo.controlLog (true).empty());

    // The next one looks for every model again, and leaves the "Tarvo Pro" in normal mode.
    EXPECT_TRUE (discovery.probeDevice());
    EXPECT_EQ (discovery.scanDevices().kind, DeviceKind::normal);
    EXPECT_EQ (tarvo.switchCount(), 0u);
}

TEST_F (DeviceUsbTest, BothModelsAttachedThePlimoIsPreferredThenTheTarvo)
{
    auto& plimo = addPlimo();
    auto& tarvo = addTarvo();
    DeviceDiscovery discovery;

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
    EXPECT_EQ (second.kind, DeviceKind::normal);
    EXPECT_EQ (second.attachment.model, "Tarvo Pro");
    EXPECT_NE (second.attachment.busPath, first.attachment.busPath);
    EXPECT_EQ (second.attachment.serial, "TP1AA5000017");
}

// ---------------------------------------------------------------------------------------------
// Instruments that are none of ours, or closed to this user (the "Tarvo Pro"'s own cases are
// DeviceDiscoveryTest's)

TEST_F (DeviceUsbTest, NothingOrAnotherProductIsNoInstrument)
{
    DeviceDiscovery discovery;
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
        DeviceDiscovery discovery;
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
    DfuDevice device;
    ASSERT_TRUE (openDfuMode (device));
    const auto image = patternImage (GetParam().size, unsigned (GetParam().size));

    const auto run = runDownload (device, image);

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
    EXPECT_FALSE (device.isOpen());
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
    DfuDevice device;
    ASSERT_TRUE (openDfuMode (device));
    const auto image = patternImage (2060 * 3 + 500, 7);

    std::vector<int> waitsMs;
    DfuCallbacks callbacks;
    callbacks.wait = [&] (std::chrono::milliseconds ms)
    {
        waitsMs.push_back (int (ms.count()));
        sleepFor (ms);
    };
    testing::internal::CaptureStdout();
    const auto result = runDfuUpdate (device, image.data(), image.size(), callbacks);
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
    DfuDevice device;
    ASSERT_TRUE (openDfuMode (device));
    GetParam().arm (tarvo);

    // Only an instrument that stops answering needs the transfer limit to end; every other
    // fault ends by itself and gets the ordinary limit, which a slow build never reaches.
    const unsigned limitMs = GetParam().libusbResult == LIBUSB_ERROR_TIMEOUT ? 500 : 10000;
    const auto run = runDownload (device, patternImage (2060 * 6 + 100), limitMs);

    EXPECT_EQ (run.result.outcome, GetParam().outcome);
    EXPECT_EQ (run.result.libusbResult, GetParam().libusbResult);
    const auto failure = failureOf (run.result);
    EXPECT_EQ (failure.cause, GetParam().cause);
    EXPECT_EQ (failure.step, GetParam().step);
    EXPECT_EQ (failure.detail, GetParam().detail);
    EXPECT_EQ (run.outcomes, 1);
    EXPECT_EQ (tarvo.restartCount(), 0u);
    EXPECT_TRUE (device.isOpen());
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
    DfuDevice device;
    ASSERT_TRUE (openDfuMode (device));

    // The first run is stopped after three blocks; the instrument stays powered and mid-download.
    const auto first = patternImage (2060 * 10, 1);
    int checks = 0;
    DfuCallbacks stopping;
    stopping.shouldStop = [&] { return ++checks == 3; };
    stopping.wait = [] (std::chrono::milliseconds) {};
    testing::internal::CaptureStdout();
    const auto stopped = runDfuUpdate (device, first.data(), first.size(), stopping);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ (stopped.outcome, DfuOutcome::stopped);
    ASSERT_EQ (tarvo.dfuState(), vusb::dfu::dfuDNLOAD_IDLE);
    ASSERT_TRUE (device.isOpen());

    const auto second = patternImage (2060 * 4 + 300, 2);
    tarvo.clearControlLog();
    const auto run = runDownload (device, second);

    ASSERT_TRUE (run.result.ok()) << int (run.result.outcome);
    EXPECT_EQ (tarvo.memory(), second);
    EXPECT_EQ (run.outcomes, 1);
    EXPECT_EQ (tarvo.restartCount(), 1u);
    const auto requests = classRequests (tarvo);
    ASSERT_GE (requests.size(), 4u);
    EXPECT_THAT (std::vector<vusb::ControlRequest> (requests.begin(), requests.begin() + 4),
                 ElementsAre (getStatus(), abortTransfer(), getStatus(), dnload (0, 2060)));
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
    DeviceDiscovery discovery;

    // An RPC device present, then gone, then a DFU-mode instrument in stage 2 that is only listed.
    ASSERT_TRUE (discovery.probeDevice());
    probes (discovery, 700, true);
    plimo.unplug();
    ASSERT_EQ (discovery.scanDevices().kind, DeviceKind::none);
    probes (discovery, 600, false);
    addTarvo (dfuModeConfig());
    ASSERT_EQ (discovery.scanDevices().kind, DeviceKind::dfu);
    probes (discovery, 700, true);

    EXPECT_EQ (UsbContextRef::referenceCount(), 0);
}
