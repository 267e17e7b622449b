// The DFU-capable instrument ("Tarvo Pro") as one object: its open handle, its DFU interface, where
// it is attached and the last USB error, with each step on it written once: switch into DFU mode,
// open, download (claim, blocks, closing request), close. Each write makes its own. Not
// thread-safe: one thread uses it at a time.
#pragma once

#include "Attachment.h"
#include "DeviceLog.h"
#include "DfuDownload.h"
#include "UsbContext.h"
#include "UsbWalks.h"
#include "Wait.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct libusb_config_descriptor;
struct libusb_context;
struct libusb_device_handle;

namespace tevra
{
constexpr uint8_t switchToDfuRequest = 0xF2;

// Time limit of the switch request: an instrument that neither answers nor leaves must not hold
// the caller for longer.
constexpr unsigned int switchRequestTimeoutMs = 3000;

enum class OpenStatus
{
    opened,        // the device is open; its DFU interface is known
    notFound,      // no device with these ids (at that bus path)
    openFailed,    // libusb_open refused it (usbError says why); "Failed to open DFU device!" was logged
    configFailed,  // the active configuration could not be read; nothing is left open
    noContext,     // libusb could not be initialised
};

struct OpenResult
{
    OpenStatus status = OpenStatus::notFound;
    int usbError = 0;            // libusb's code when the open or the configuration failed
    uint16_t releaseNumber = 0;  // bcdDevice of the opened device
    UsbLocation location;        // where the opened device is attached
    std::string serial;          // its serial number string; empty when it has none
    int serialError = 0;         // libusb's code when the serial number could not be read
};

struct SwitchAttempt
{
    OpenResult normal;       // the normal-mode instrument as opened for the request (opened or not)
    int requestResult = 0;   // libusb's answer to the switch request
    bool inDfuMode = false;  // it was listed in DFU mode, at its bus path, within the wait
    bool stopped = false;    // the wait was given up on a stop request
};

// The number of the last interface whose first altsetting has class 0xFE, subclass 0x01;
// `previous` when none has (or configuration is null).
int dfuInterfaceOf (const libusb_config_descriptor* configuration, int previous);

// An instrument that re-enumerates before it answers the switch request gives LIBUSB_ERROR_PIPE or
// LIBUSB_ERROR_NO_DEVICE: counted as switched.
bool switchRequestReached (int result);

class DfuDevice
{
public:
    DfuDevice() = default;
    ~DfuDevice();

    DfuDevice (const DfuDevice&) = delete;
    DfuDevice& operator= (const DfuDevice&) = delete;

    // Opens the first device with these ids (at busPath, when given), closing what was open, and
    // reads its DFU interface from the active configuration. `model` names it in attachment().
    OpenResult open (libusb_context* context, uint16_t vendorId, uint16_t productId, const std::string& busPath,
                     const char* model, const LogFunction& log = {});

    // Asks the model's normal-mode instrument at busPath (any, when empty) to restart in DFU mode,
    // closes it, and looks for it in DFU mode at the same bus path every pollStep until switchWait
    // has been waited in all, or shouldStop answers true. Nothing is left open.
    SwitchAttempt switchToDfuMode (const Model& model, libusb_context* context, const std::string& busPath,
                                   const WaitFunction& wait,
                                   std::chrono::milliseconds switchWait, std::chrono::milliseconds pollStep,
                                   const LogFunction& log = {}, const StopRequest& shouldStop = {});

    // Claims the DFU interface and downloads the image (DfuDownload.h), ending with the closing
    // request. Leaves the interface claimed and the device open, whatever the outcome.
    DfuResult download (const uint8_t* image, size_t size, const DfuCallbacks& callbacks,
                        unsigned int transferTimeoutMs = 10000);

    // Releases the interface and closes the device; nothing when closed.
    void close();

    bool isOpen() const noexcept { return handle != nullptr; }
    libusb_device_handle* dfuHandle() const noexcept { return handle; }
    int dfuInterface() const noexcept { return interfaceNumber; }
    // Replaces the interface number the configuration gave (a device that names it elsewhere).
    void setDfuInterface (int number) noexcept { interfaceNumber = number; }
    // What is open now: model, bus path, serial, address; empty when closed.
    const Attachment& attachment() const noexcept { return attached; }
    uint16_t releaseNumber() const noexcept { return release; }
    // libusb's code of the last step that failed on this device (0 when none has).
    int lastUsbError() const noexcept { return lastError; }

private:
    int sendSwitchRequest (unsigned int timeoutMs);

    libusb_device_handle* handle = nullptr;
    int interfaceNumber = 0;
    Attachment attached;
    uint16_t release = 0;
    int lastError = 0;
    std::optional<UsbContextRef> context;  // kept alive while the handle is open
};

// The whole run on an open device: downloads, and after a success waits 0.2 seconds and closes the
// device. After a failure it stays open (and the interface claimed) for a retry or the next scan.
DfuResult runDfuUpdate (DfuDevice& device, const uint8_t* image, size_t size, const DfuCallbacks& callbacks,
                        unsigned int transferTimeoutMs = 10000);
} // namespace tevra
