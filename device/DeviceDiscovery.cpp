#include "DeviceDiscovery.h"

#include "DfuState.h"
#include "UsbContext.h"
#include "UsbWalks.h"
#include "linux/TevraRpcLinux.h"

#include <cstdio>

namespace tevra
{
namespace
{
const char* const plimoModel = "Plimo";
const char* const tarvoModel = "Tarvo Pro";
} // namespace

const char* deviceTypeText (DeviceKind kind)
{
    switch (kind)
    {
        case DeviceKind::rpc: return "TevraRPCDevice";
        case DeviceKind::dfu: return "LibUSBDevice";
        case DeviceKind::normal:
        case DeviceKind::none: break;
    }

    return "";
}

DeviceDiscovery::DeviceDiscovery() : DeviceDiscovery (Options {}) {}

DeviceDiscovery::DeviceDiscovery (Options o) : options (std::move (o)), session (options.createRpc)
{
    if (! options.wait)
        options.wait = sleepFor;

    if (options.pollStep.count() <= 0)
        options.pollStep = std::chrono::milliseconds (50);
}

void DeviceDiscovery::rpcFound()
{
    type = DeviceKind::rpc;
    model = plimoModel;
    normalReason = NormalModeReason::none;

    auto* device = session.device();
    version = versionText (device->releaseNumber());
    found = Attachment { model, {}, device->serialNumber() != nullptr ? device->serialNumber() : "", 0 };

    if (auto* linuxDevice = dynamic_cast<TevraRpcLinux::UsbDevice_Linux*> (device))
    {
        found.busPath = linuxDevice->busPath();
        found.address = linuxDevice->busAddress();
    }
}

ScanResult DeviceDiscovery::pageResult() const
{
    ScanResult result;
    result.kind = type;
    result.model = model;
    result.version = version;
    result.dfuStage = stage;
    result.attachment = found;
    result.normalReason = normalReason;

    if (type == DeviceKind::rpc)
        result.targets = rpcTargetItems (*session.programmer());
    else if (type == DeviceKind::dfu)
        result.targets = dfuTargetItems();

    return result;
}

SwitchAttempt switchTarvoToDfuMode (libusb_context* context, const std::string& busPath, const WaitFunction& wait,
                                    std::chrono::milliseconds switchWait, std::chrono::milliseconds pollStep)
{
    SwitchAttempt attempt;
    attempt.normal = openIntoDfuHandle (context, tarvoVendorId, tarvoNormalProductId, busPath);

    if (attempt.normal.status != OpenStatus::opened)
        return attempt;

    // The answer is only logged: an instrument may leave the bus before it answers, and one that
    // ignores the request is caught by not coming back in DFU mode.
    const int answer = sendSwitchRequest();
    if (! switchRequestReached (answer))
        std::fprintf (stderr, "DFU switch request: libusb error %d\n", answer);

    closeDfuHandle();

    if (pollStep.count() <= 0)
        pollStep = std::chrono::milliseconds (50);

    // Polled rather than slept through: the instrument is usually back well before the limit.
    for (auto waited = std::chrono::milliseconds (0); waited < switchWait; waited += pollStep)
    {
        wait (pollStep);

        if (locateDevice (context, tarvoVendorId, tarvoDfuProductId, busPath))
        {
            attempt.inDfuMode = true;
            break;
        }
    }

    return attempt;
}

bool DeviceDiscovery::switchToDfuMode (libusb_context* context, const std::string& busPath)
{
    const auto attempt = switchTarvoToDfuMode (context, {}, options.wait, options.switchWait, options.pollStep);
    const auto& normal = attempt.normal;

    if (normal.status != OpenStatus::opened)
        return false;

    version = versionText (normal.releaseNumber);
    found = Attachment { tarvoModel, normal.location.busPath, normal.serial, normal.location.address };
    stage = 1;

    if (attempt.inDfuMode)
        return true;

    // Still in normal mode after the wait: it ignores the request. Asking again on every probe
    // would only repeat the wait, so it is held until it is unplugged or refreshed.
    const auto still = locateDevice (context, tarvoVendorId, tarvoNormalProductId);

    if (still && still->busPath == busPath)
    {
        std::lock_guard<std::mutex> guard (holdLock);
        holds[busPath] = Hold { NormalModeReason::switchIgnored, true };
    }

    return false;
}

bool DeviceDiscovery::openDfuMode (libusb_context* context, bool takeVersion)
{
    const auto dfu = openIntoDfuHandle (context, tarvoVendorId, tarvoDfuProductId);

    if (dfu.status != OpenStatus::opened)
        return false;

    // Without a normal-mode appearance the DFU-mode release is the only version known.
    if (takeVersion)
        version = versionText (dfu.releaseNumber);

    found = Attachment { tarvoModel, dfu.location.busPath, dfu.serial, dfu.location.address };
    lastDfuAttachment = found;
    return true;
}

DeviceDiscovery::TarvoFound DeviceDiscovery::lookForTarvo (libusb_context* context)
{
    const auto normal = locateDevice (context, tarvoVendorId, tarvoNormalProductId);
    auto reason = NormalModeReason::none;

    {
        std::lock_guard<std::mutex> guard (holdLock);

        // A held instrument is released once its normal-mode device, seen before, has gone: it was
        // unplugged, and a new plug-in is switched as usual.
        for (auto it = holds.begin(); it != holds.end();)
        {
            if (normal && normal->busPath == it->first)
            {
                it->second.seenInNormalMode = true;
                reason = it->second.reason;
                ++it;
            }
            else if (it->second.seenInNormalMode)
                it = holds.erase (it);
            else
                ++it;
        }
    }

    bool switched = false;

    if (normal)
    {
        if (reason == NormalModeReason::none)
        {
            switched = switchToDfuMode (context, normal->busPath);

            if (! switched)
            {
                std::lock_guard<std::mutex> guard (holdLock);
                auto held = holds.find (normal->busPath);
                if (held == holds.end())
                    return TarvoFound::nothing;
                reason = held->second.reason;
            }
        }

        if (reason != NormalModeReason::none)
        {
            type = DeviceKind::normal;
            model = tarvoModel;
            version = versionText (normal->releaseNumber);
            normalReason = reason;
            found = Attachment { tarvoModel, normal->busPath, serialNumberAt (context, *normal), normal->address };
            return TarvoFound::heldInNormalMode;
        }
    }
    else if (! locateDevice (context, tarvoVendorId, tarvoDfuProductId))
    {
        return TarvoFound::nothing;
    }

    if (! openDfuMode (context, ! switched))
        return TarvoFound::nothing;

    type = DeviceKind::dfu;
    model = tarvoModel;
    normalReason = NormalModeReason::none;
    return TarvoFound::dfuMode;
}

ScanResult DeviceDiscovery::scanDevices()
{
    type = DeviceKind::none;
    found = {};
    normalReason = NormalModeReason::none;

    if (session.attempt())
    {
        rpcFound();
        return pageResult();
    }

    ScanResult nothing;

    // A running download owns dfuHandle; the scan must not close it.
    std::unique_lock<std::mutex> handleLock (dfuHandleMutex(), std::try_to_lock);

    if (! handleLock.owns_lock())
    {
        nothing.dfuStage = stage;
        return nothing;
    }

    closeDfuHandle();
    session.clear();

    UsbContextRef context;
    const auto tarvo = lookForTarvo (context.get());

    if (tarvo == TarvoFound::dfuMode)
    {
        stage = 2;
        return pageResult();
    }

    stage = 0;

    if (tarvo == TarvoFound::heldInNormalMode)
        return pageResult();

    type = DeviceKind::none;
    found = {};
    return nothing;
}

bool DeviceDiscovery::instrumentLacksPermission()
{
    UsbContextRef context;
    return isInstrumentWithoutPermission (context.get());
}

void DeviceDiscovery::forgetHeldInstruments()
{
    std::lock_guard<std::mutex> guard (holdLock);
    holds.clear();
}

void DeviceDiscovery::holdAfterUpdate (const Attachment& updated)
{
    if (updated.busPath.empty())
        return;

    std::lock_guard<std::mutex> guard (holdLock);
    holds[updated.busPath] = Hold { NormalModeReason::updated, false };
}

bool DeviceDiscovery::dfuFinished() const
{
    std::lock_guard<std::mutex> guard (holdLock);

    for (auto& hold : holds)
        if (hold.second.reason == NormalModeReason::updated)
            return true;

    return false;
}

void DeviceDiscovery::setDfuFinished (bool value)
{
    if (value)
    {
        holdAfterUpdate (lastDfuAttachment);
        return;
    }

    std::lock_guard<std::mutex> guard (holdLock);

    for (auto it = holds.begin(); it != holds.end();)
        it = it->second.reason == NormalModeReason::updated ? holds.erase (it) : std::next (it);
}

bool DeviceDiscovery::probeDevice()
{
    if (session.attempt())
    {
        rpcFound();
        return true;
    }

    // An RPC device was there and has gone: said at once, without a walk. The next probe looks
    // for every model again, so that a "Tarvo Pro" plugged in next is found.
    if (type == DeviceKind::rpc)
    {
        type = DeviceKind::none;
        found = {};
        return false;
    }

    session.clear();

    if (stage == 2)
    {
        // The DFU-mode instrument is open in dfuHandle: it is only listed, at the same address.
        UsbContextRef context;
        const auto dfu = locateDevice (context.get(), tarvoVendorId, tarvoDfuProductId);

        if (dfu && dfu->busPath == found.busPath && dfu->address == found.address)
        {
            type = DeviceKind::dfu;
            return true;
        }

        stage = 0;
        type = DeviceKind::none;
        found = {};
        return false;
    }

    // While a download runs, dfuHandle is not ours to replace.
    std::unique_lock<std::mutex> handleLock (dfuHandleMutex(), std::try_to_lock);

    if (! handleLock.owns_lock())
        return false;

    UsbContextRef context;

    switch (lookForTarvo (context.get()))
    {
        case TarvoFound::dfuMode:
            // The stage stays 1: the full scan that follows moves it to 2.
            stage = 1;
            return true;

        case TarvoFound::heldInNormalMode:
            stage = 0;
            return true;

        case TarvoFound::nothing:
            break;
    }

    stage = 0;
    type = DeviceKind::none;
    found = {};
    return false;
}
} // namespace tevra
