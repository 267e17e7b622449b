#include "DeviceDiscovery.h"

#include "DfuState.h"
#include "UsbContext.h"
#include "UsbWalks.h"

#include <mutex>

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
        case DeviceKind::none: break;
    }

    return "";
}

DeviceDiscovery::DeviceDiscovery() : DeviceDiscovery (Options {}) {}

DeviceDiscovery::DeviceDiscovery (Options o) : options (std::move (o)), session (options.createRpc)
{
    if (! options.wait)
        options.wait = sleepFor;
}

ScanResult DeviceDiscovery::dfuPageResult()
{
    type = DeviceKind::dfu;
    model = tarvoModel;

    ScanResult result;
    result.kind = type;
    result.model = model;
    result.version = version;
    result.targets = dfuTargetItems();
    result.dfuStage = stage;
    return result;
}

ScanResult DeviceDiscovery::scanDevices()
{
    type = DeviceKind::none;

    if (session.attempt())
    {
        type = DeviceKind::rpc;
        model = plimoModel;

        ScanResult result;
        result.kind = type;
        result.model = model;
        result.version = versionText (session.device()->releaseNumber());
        result.targets = rpcTargetItems (*session.programmer());
        result.dfuStage = stage;
        return result;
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

    const auto normal = openIntoDfuHandle (context.get(), tarvoVendorId, tarvoNormalProductId);

    if (normal.status == OpenStatus::configFailed)
    {
        nothing.dfuStage = stage;
        return nothing;
    }

    bool alreadyInDfuMode = false;

    if (normal.status == OpenStatus::opened)
    {
        version = versionText (normal.releaseNumber);
        sendSwitchRequest();
        stage = 1;
    }
    else if (normal.status == OpenStatus::notFound && stage == 0
             && isDevicePresent (context.get(), tarvoVendorId, tarvoDfuProductId))
    {
        // Already in DFU mode (for example after an interrupted download): open it as it is.
        stage = 1;
        alreadyInDfuMode = true;
    }

    if (stage == 1)
    {
        if (! alreadyInDfuMode)
            options.wait (options.switchWait);

        closeDfuHandle();
        stage = 0;

        const auto dfu = openIntoDfuHandle (context.get(), tarvoVendorId, tarvoDfuProductId);

        if (dfu.status == OpenStatus::opened)
        {
            // Without a normal-mode appearance the DFU-mode release is the only version known.
            if (alreadyInDfuMode)
                version = versionText (dfu.releaseNumber);

            stage = 2;
            return dfuPageResult();
        }
    }

    nothing.dfuStage = stage;
    return nothing;
}

ScanResult DeviceDiscovery::reopenDfuDevice()
{
    ScanResult nothing;
    nothing.dfuStage = stage;

    std::unique_lock<std::mutex> handleLock (dfuHandleMutex(), std::try_to_lock);

    if (! handleLock.owns_lock())
        return nothing;

    closeDfuHandle();

    UsbContextRef context;

    if (openIntoDfuHandle (context.get(), tarvoVendorId, tarvoDfuProductId).status != OpenStatus::opened)
        return nothing;

    return dfuPageResult();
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
        type = DeviceKind::rpc;
        return true;
    }

    // An RPC device was there and has gone: until the next full scan only RPC devices count.
    if (type == DeviceKind::rpc)
        return false;

    session.clear();

    if (stage == 0 || stage == 1)
    {
        // While a download runs, dfuHandle is not ours to replace; the instrument it writes is
        // not in a stage that needs opening, so report nothing.
        std::unique_lock<std::mutex> handleLock (dfuHandleMutex(), std::try_to_lock);

        if (! handleLock.owns_lock())
            return false;

        UsbContextRef context;
        bool alreadyInDfuMode = false;

        if (stage == 0)
        {
            const auto normal = openIntoDfuHandle (context.get(), tarvoVendorId, tarvoNormalProductId);

            if (normal.status == OpenStatus::configFailed)
                return false;

            if (normal.status == OpenStatus::opened)
            {
                version = versionText (normal.releaseNumber);

                if (! finished.load())
                    sendSwitchRequest();

                stage = 1;
            }
            else if (normal.status == OpenStatus::notFound
                     && isDevicePresent (context.get(), tarvoVendorId, tarvoDfuProductId))
            {
                // Already in DFU mode (for example after an interrupted download): nothing to
                // switch and nothing to wait for.
                stage = 1;
                alreadyInDfuMode = true;
            }
        }

        if (stage == 1)
        {
            finished.store (false);

            if (! alreadyInDfuMode)
                options.wait (options.switchWait);

            closeDfuHandle();

            const auto dfu = openIntoDfuHandle (context.get(), tarvoVendorId, tarvoDfuProductId);

            if (dfu.status == OpenStatus::configFailed)
                return false;

            if (dfu.status == OpenStatus::opened)
            {
                if (alreadyInDfuMode)
                    version = versionText (dfu.releaseNumber);

                // The stage stays 1: the full scan that follows moves it to 2.
                type = DeviceKind::dfu;
                return true;
            }
        }

        return false;
    }

    if (stage == 2)
    {
        UsbContextRef context;

        if (isDevicePresent (context.get(), tarvoVendorId, tarvoDfuProductId))
        {
            type = DeviceKind::dfu;
            return true;
        }
    }

    return false;
}
} // namespace tevra
