// Finding the instrument: the full scan and the quiet presence check, without any widget. The
// dialog calls these (through DeviceWatcher, off its message thread) and shows what they return.
// Nothing here switches or claims an instrument: a "Tarvo Pro" is shown as it is attached, and
// only a write (its session) switches it, after the user has confirmed it.
#pragma once

#include "Attachment.h"
#include "RpcSession.h"
#include "UsbWalks.h"

#include <string>
#include <vector>

struct libusb_context;

namespace tevra
{
enum class DeviceKind
{
    none,
    rpc,     // "TevraRPCDevice": the "Plimo" in RPC mode
    normal,  // "LibUSBDevice": a "Tarvo Pro" running its firmware (a MIDI instrument); its write
             // switches it into DFU mode
    dfu,     // "LibUSBDevice": a "Tarvo Pro" already in DFU mode (an update that did not end);
             // written as it is
};

// "TevraRPCDevice", "LibUSBDevice" (a "Tarvo Pro" in either mode) or "".
const char* deviceTypeText (DeviceKind kind);

struct ScanResult
{
    DeviceKind kind = DeviceKind::none;
    std::string model;                // "Plimo" or "Tarvo Pro"; empty when nothing was found
    std::string version;              // current version text, e.g. "0.1.0.2"
    std::vector<TargetItem> targets;  // programming targets to list, in order
    Attachment attachment;            // the instrument the page shows (one of several)
    int attachedOfModel = 0;          // instruments of its model attached now, it included
};

class DeviceDiscovery
{
public:
    struct Options
    {
        RpcSession::Factory createRpc = {}; // default: createTevraRpc (256)
    };

    DeviceDiscovery();
    explicit DeviceDiscovery (Options options);

    // Full scan: the "Plimo" (RPC), or else a "Tarvo Pro" in either mode, read from its listing and
    // its serial number string (opened and closed for it, nothing claimed). With several of a
    // model the one shown before is kept, else the first by bus path. Resets the device kind first.
    ScanResult scanDevices();

    // Presence check: true when an instrument is there. Once an RPC device has gone, the first
    // check says so without a walk; the next one looks for every model again. A "Tarvo Pro" that
    // is still listed where it was is not opened again.
    bool probeDevice();

    // When neither probe nor scan finds an instrument: true when one is attached but may not be
    // opened by this user, so the dialog can say what to do instead of "not connected".
    bool instrumentLacksPermission();

    // Lets go of the RPC objects of the last look (the "Plimo"'s interface), so that a write can
    // claim it; the next probe or scan takes them again. For the thread that runs the discovery,
    // or one that holds its watcher.
    void letGoOfDevices();

    // State the dialog shows.
    DeviceKind deviceType() const noexcept { return type; }
    const std::string& deviceModel() const noexcept { return model; }
    const std::string& deviceVersion() const noexcept { return version; }
    // The instrument the last probe or scan found (empty when none).
    const Attachment& attachment() const noexcept { return found; }
    // Instruments of its model the last probe or scan saw attached, it included.
    int attachedOfModel() const noexcept { return attachedCount; }

    RpcSession& rpc() noexcept { return session; }

private:
    // A listed "Tarvo Pro" in either mode.
    struct ListedTarvo
    {
        UsbLocation location;
        bool dfuMode = false;
    };

    // Finds the "Tarvo Pro" to show among those listed: false when there is none this user may open.
    bool lookForTarvo (libusb_context* context);
    void rpcFound();
    void nothingFound();
    ScanResult pageResult() const;

    Options options;
    RpcSession session;
    DeviceKind type = DeviceKind::none;
    std::string model, version;
    Attachment found;
    int attachedCount = 0;
};
} // namespace tevra
