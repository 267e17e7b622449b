// Finding the instrument: the full scan and the quiet presence check, without any widget. The
// dialog calls these and shows what they return.
#pragma once

#include "RpcSession.h"
#include "Wait.h"

#include <atomic>
#include <string>
#include <vector>

namespace tevra
{
enum class DeviceKind
{
    none,
    rpc,  // "TevraRPCDevice": the "Plimo" in RPC mode
    dfu,  // "LibUSBDevice": the "Tarvo Pro", opened in DFU mode in dfuHandle
};

// "TevraRPCDevice", "LibUSBDevice" or "".
const char* deviceTypeText (DeviceKind kind);

struct ScanResult
{
    DeviceKind kind = DeviceKind::none;
    std::string model;                // "Plimo" or "Tarvo Pro"; empty when nothing was found
    std::string version;              // current version text, e.g. "0.1.0.2"
    std::vector<TargetItem> targets;  // programming targets to list, in order
    int dfuStage = 0;                 // the stage after the scan
};

class DeviceDiscovery
{
public:
    struct Options
    {
        WaitFunction wait = sleepFor;       // the 2-second wait for re-enumeration
        RpcSession::Factory createRpc = {}; // default: createTevraRpc (256)
        std::chrono::milliseconds switchWait { 2000 };
    };

    DeviceDiscovery();
    explicit DeviceDiscovery (Options options);

    // Full scan: the RPC device, or else a normal-mode "Tarvo Pro" switched to DFU mode and
    // opened again into dfuHandle (blocks for the 2-second wait). Resets the device kind first.
    ScanResult scanDevices();

    // Presence check of every timer tick: true when an instrument is there.
    bool probeDevice();

    // When neither probe nor scan finds an instrument: true when one is attached but may not be
    // opened by this user, so the dialog can say what to do instead of "not connected".
    bool instrumentLacksPermission();

    // The refresh button's second step when the stage is 2: closes dfuHandle and opens the DFU-mode
    // device again. kind is none when it cannot be opened.
    ScanResult reopenDfuDevice();

    // State the dialog shows and the timer resets.
    DeviceKind deviceType() const noexcept { return type; }
    const std::string& deviceModel() const noexcept { return model; }
    const std::string& deviceVersion() const noexcept { return version; }
    int dfuStage() const noexcept { return stage; }
    void setDfuStage (int newStage) noexcept { stage = newStage; }

    // Set by the download worker after a successful download: the next normal-mode detection is
    // not switched to DFU mode. Safe from any thread.
    bool dfuFinished() const noexcept { return finished.load(); }
    void setDfuFinished (bool value) noexcept { finished.store (value); }

    RpcSession& rpc() noexcept { return session; }

private:
    Options options;
    RpcSession session;
    DeviceKind type = DeviceKind::none;
    std::string model, version;
    int stage = 0;
    std::atomic<bool> finished { false };

    ScanResult dfuPageResult();
};
} // namespace tevra
