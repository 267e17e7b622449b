// Finding the instrument: the full scan and the quiet presence check, without any widget. The
// dialog calls these (through DeviceWatcher, off its message thread) and shows what they return.
#pragma once

#include "Attachment.h"
#include "DeviceLog.h"
#include "DfuDevice.h"
#include "RpcSession.h"
#include "UsbWalks.h"
#include "Wait.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct libusb_context;

namespace tevra
{
enum class DeviceKind
{
    none,
    rpc,     // "TevraRPCDevice": the "Plimo" in RPC mode
    dfu,     // "LibUSBDevice": the "Tarvo Pro", opened in DFU mode in the discovery's DfuDevice
    normal,  // a "Tarvo Pro" left in normal mode on purpose (see NormalModeReason); not writable
};

// Why a "Tarvo Pro" stays in normal mode.
enum class NormalModeReason
{
    none,
    updated,        // it restarted after a successful update; switched again only after a re-plug
                    // or an explicit refresh
    switchIgnored,  // it was asked to switch and is still in normal mode
};

// "TevraRPCDevice", "LibUSBDevice" or "" (also for a "Tarvo Pro" held in normal mode).
const char* deviceTypeText (DeviceKind kind);

struct ScanResult
{
    DeviceKind kind = DeviceKind::none;
    std::string model;                // "Plimo" or "Tarvo Pro"; empty when nothing was found
    std::string version;              // current version text, e.g. "0.1.0.2"
    std::vector<TargetItem> targets;  // programming targets to list, in order
    int dfuStage = 0;                 // the stage after the scan
    Attachment attachment;            // the instrument found
    NormalModeReason normalReason = NormalModeReason::none;  // with kind normal
};

class DeviceDiscovery
{
public:
    struct Options
    {
        // Pauses while the instrument re-enumerates: called in short steps until the DFU-mode
        // device is listed or switchWait has been waited in all.
        WaitFunction wait = sleepFor;
        RpcSession::Factory createRpc = {}; // default: createTevraRpc (256)
        std::chrono::milliseconds switchWait { 2000 };
        std::chrono::milliseconds pollStep { 50 };
        LogFunction log;  // "Failed to open DFU device!", ...; standard error when empty
    };

    DeviceDiscovery();
    explicit DeviceDiscovery (Options options);

    // Full scan: the RPC device, or else a "Tarvo Pro": a normal-mode one is switched to DFU mode
    // (blocks for at most switchWait) and opened again, at its bus path, into the DfuDevice. Resets
    // the device kind first.
    ScanResult scanDevices();

    // Presence check of every timer tick: true when an instrument is there. Once an RPC device has
    // gone, the first check says so without a walk; the next one looks for every model again.
    bool probeDevice();

    // When neither probe nor scan finds an instrument: true when one is attached but may not be
    // opened by this user, so the dialog can say what to do instead of "not connected".
    bool instrumentLacksPermission();

    // The refresh button: forgets which instruments are held in normal mode, so that the next scan
    // switches them again.
    void forgetHeldInstruments();

    // After a successful download: the instrument on this port restarts in normal mode and stays
    // there until it is unplugged or forgetHeldInstruments() runs. Any thread.
    void holdAfterUpdate (const Attachment& updated);

    // State the dialog shows.
    DeviceKind deviceType() const noexcept { return type; }
    const std::string& deviceModel() const noexcept { return model; }
    const std::string& deviceVersion() const noexcept { return version; }
    int dfuStage() const noexcept { return stage; }
    void setDfuStage (int newStage) noexcept { stage = newStage; }
    // The instrument the last probe or scan found (empty when none).
    const Attachment& attachment() const noexcept { return found; }

    // True while an updated "Tarvo Pro" is held in normal mode. Any thread.
    bool dfuFinished() const;
    // true: holds the instrument last opened in DFU mode, as holdAfterUpdate does.
    void setDfuFinished (bool value);

    RpcSession& rpc() noexcept { return session; }

    // The DFU-capable instrument the last scan opened (closed when none). For the thread that runs
    // the discovery, or one that holds its watcher.
    DfuDevice& dfuDevice() noexcept { return *dfu; }

    // A write takes the DFU device for its run and gives it back afterwards; meanwhile probes and
    // scans leave the "Tarvo Pro" alone, as if it were busy.
    std::unique_ptr<DfuDevice> lendDfuDevice();
    void returnDfuDevice (std::unique_ptr<DfuDevice> device);

private:
    struct Hold
    {
        NormalModeReason reason = NormalModeReason::none;
        bool seenInNormalMode = false;  // released once that normal-mode device has gone
        int normalAddress = 0;          // its bus address when seen: another one means it was plugged in again
    };

    enum class TarvoFound { nothing, dfuMode, heldInNormalMode };

    // The "Tarvo Pro" steps shared by scan and probe: find it, switch a normal-mode one, open
    // the DFU-mode one at the same bus path.
    TarvoFound lookForTarvo (libusb_context* context);
    bool switchToDfuMode (libusb_context* context, const std::string& busPath);
    bool openDfuMode (libusb_context* context, const std::string& busPath, bool takeVersion);
    void rpcFound();
    ScanResult pageResult() const;

    Options options;
    RpcSession session;
    std::unique_ptr<DfuDevice> dfu = std::make_unique<DfuDevice>();  // null while lent to a write
    DeviceKind type = DeviceKind::none;
    std::string model, version;
    int stage = 0;
    Attachment found;
    Attachment lastDfuAttachment;
    NormalModeReason normalReason = NormalModeReason::none;

    mutable std::mutex holdLock;
    std::map<std::string, Hold> holds;  // by bus path
};
} // namespace tevra
