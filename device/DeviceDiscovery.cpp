#include "DeviceDiscovery.h"

#include "UsbContext.h"

#include <algorithm>
#include <libusb.h>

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
        case DeviceKind::normal:
        case DeviceKind::dfu: return tarvoPro().deviceType;
        case DeviceKind::none: break;
    }

    return "";
}

DeviceDiscovery::DeviceDiscovery() : DeviceDiscovery (Options {}) {}

DeviceDiscovery::DeviceDiscovery (Options o) : options (std::move (o)), session (options.createRpc) {}

void DeviceDiscovery::rpcFound()
{
    type = DeviceKind::rpc;
    model = plimoModel;

    auto* device = session.device();
    version = versionText (device->releaseNumber());
    found = plimoAttachment (*device);

    // Only listed, nothing opened: the library has the one shown.
    UsbContextRef context;
    const auto listed = locateDevices (context.get(), plimo().vendorId, plimo().productId);
    attachedCount = std::max (1, static_cast<int> (listed.size()));
}

void DeviceDiscovery::nothingFound()
{
    type = DeviceKind::none;
    found = {};
    attachedCount = 0;
}

ScanResult DeviceDiscovery::pageResult() const
{
    ScanResult result;
    result.kind = type;
    result.model = model;
    result.version = version;
    result.attachment = found;
    result.attachedOfModel = attachedCount;

    if (type == DeviceKind::rpc)
        result.targets = rpcTargetItems (*session.programmer());
    else if (type == DeviceKind::normal || type == DeviceKind::dfu)
        result.targets = dfuTargetItems();

    return result;
}

void DeviceDiscovery::letGoOfDevices()
{
    session.clear();
}

bool DeviceDiscovery::lookForTarvo (libusb_context* context)
{
    std::vector<ListedTarvo> listed;

    for (auto& location : locateDevices (context, tarvoVendorId, tarvoNormalProductId))
        listed.push_back ({ location, false });
    for (auto& location : locateDevices (context, tarvoVendorId, tarvoDfuProductId))
        listed.push_back ({ location, true });

    std::stable_sort (listed.begin(), listed.end(),
                      [] (const ListedTarvo& a, const ListedTarvo& b) { return a.location.busPath < b.location.busPath; });

    // The one on the page keeps it while it stays at its port (also through a restart or a mode
    // change made by another program); the others follow in bus-path order.
    const bool shownBefore = found.model == tarvoModel;
    std::stable_partition (listed.begin(), listed.end(), [&] (const ListedTarvo& tarvo)
    {
        return shownBefore && tarvo.location.busPath == found.busPath;
    });

    attachedCount = static_cast<int> (listed.size());

    for (auto& tarvo : listed)
    {
        const auto& location = tarvo.location;
        std::string serial;

        if (shownBefore && location.busPath == found.busPath && location.address == found.address)
        {
            serial = found.serial;  // the same attachment: its serial was read when it came
        }
        else
        {
            // Opened for its serial number string and closed again; nothing is claimed, so a
            // normal-mode instrument goes on playing. One this user may not open is passed over.
            int openError = 0;
            serial = serialNumberAt (context, location, &openError);

            if (openError != 0)
                continue;
        }

        type = tarvo.dfuMode ? DeviceKind::dfu : DeviceKind::normal;
        model = tarvoModel;
        version = versionText (location.releaseNumber);
        found = Attachment { tarvoModel, location.busPath, serial, location.address };
        return true;
    }

    return false;
}

ScanResult DeviceDiscovery::scanDevices()
{
    type = DeviceKind::none;

    if (session.attempt())
    {
        rpcFound();
        return pageResult();
    }

    session.clear();

    UsbContextRef context;

    if (lookForTarvo (context.get()))
        return pageResult();

    nothingFound();
    return {};
}

bool DeviceDiscovery::instrumentLacksPermission()
{
    UsbContextRef context;
    return isInstrumentWithoutPermission (context.get());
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
        nothingFound();
        return false;
    }

    session.clear();

    UsbContextRef context;

    if (lookForTarvo (context.get()))
        return true;

    nothingFound();
    return false;
}
} // namespace tevra
