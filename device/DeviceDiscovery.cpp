#include "DeviceDiscovery.h"

#include "UsbContext.h"
#include "UsbWalks.h"
#include "linux/TevraRpcLinux.h"

namespace tevra
{
namespace
{
const char* const plimoModel = plimo().name;
const char* const tarvoModel = tarvoPro().name;
const uint16_t tarvoVendorId = tarvoPro().vendorId;
const uint16_t tarvoNormalProductId = tarvoPro().productId;
const uint16_t tarvoDfuProductId = tarvoPro().dfuProductId;
} // namespace

const char* deviceTypeText (DeviceKind kind)
{
    switch (kind)
    {
        case DeviceKind::rpc: return plimo().deviceType;
        case DeviceKind::dfu: return tarvoPro().deviceType;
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
    found = plimoAttachment (*device);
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

std::unique_ptr<DfuDevice> DeviceDiscovery::lendDfuDevice()
{
    return std::move (dfu);
}

void DeviceDiscovery::returnDfuDevice (std::unique_ptr<DfuDevice> device)
{
    dfu = device != nullptr ? std::move (device) : std::make_unique<DfuDevice>();
}

bool DeviceDiscovery::switchToDfuMode (libusb_context* context, const std::string& busPath)
{
    const auto attempt = dfu->switchToDfuMode (tarvoPro(), context, busPath, options.wait, options.switchWait, options.pollStep,
                                               options.log);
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
        holds[busPath] = Hold { NormalModeReason::switchIgnored, true, still->address };
    }

    return false;
}

bool DeviceDiscovery::openDfuMode (libusb_context* context, const std::string& busPath, bool takeVersion)
{
    const auto opened = dfu->open (context, tarvoVendorId, tarvoDfuProductId, busPath, tarvoModel, options.log);

    if (opened.status != OpenStatus::opened)
        return false;

    // Without a normal-mode appearance the DFU-mode release is the only version known.
    if (takeVersion)
        version = versionText (opened.releaseNumber);

    found = dfu->attachment();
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
        // unplugged, and a new plug-in is switched as usual. One unplugged and plugged in again
        // while nobody looked (the "Plimo" had the page) is back at another bus address.
        for (auto it = holds.begin(); it != holds.end();)
        {
            if (normal && normal->busPath == it->first && it->second.seenInNormalMode
                && it->second.normalAddress != normal->address)
            {
                it = holds.erase (it);
            }
            else if (normal && normal->busPath == it->first)
            {
                it->second.seenInNormalMode = true;
                it->second.normalAddress = normal->address;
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
    std::string busPath;  // the instrument switched, whose DFU mode is opened

    if (normal)
    {
        if (reason == NormalModeReason::none)
        {
            switched = switchToDfuMode (context, normal->busPath);
            busPath = normal->busPath;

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
    else if (const auto listed = locateDevice (context, tarvoVendorId, tarvoDfuProductId))
    {
        busPath = listed->busPath;  // already in DFU mode: the first one listed
    }
    else
    {
        return TarvoFound::nothing;
    }

    if (! openDfuMode (context, busPath, ! switched))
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

    // A running download has the DFU device; the scan must not touch it.
    if (dfu == nullptr)
    {
        nothing.dfuStage = stage;
        return nothing;
    }

    dfu->close();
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
        // The DFU-mode instrument is open in the DfuDevice: it is only listed, at the same address.
        UsbContextRef context;
        const auto listed = locateDevice (context.get(), tarvoVendorId, tarvoDfuProductId);

        if (listed && listed->busPath == found.busPath && listed->address == found.address)
        {
            type = DeviceKind::dfu;
            return true;
        }

        stage = 0;
        type = DeviceKind::none;
        found = {};
        return false;
    }

    // While a download runs, the DFU device is not ours to replace.
    if (dfu == nullptr)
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
