// libusb walks over the attached devices for the "Tarvo Pro" and the operations on dfuHandle.
// Each function works on the shared context (UsbContext.h); callers that replace or close
// dfuHandle hold tevra::dfuHandleMutex().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct libusb_context;
struct libusb_config_descriptor;
struct libusb_device;
struct libusb_device_handle;

namespace tevra
{
constexpr uint16_t tarvoVendorId = 0x1ACC;
constexpr uint16_t tarvoNormalProductId = 0x1AA5;  // normal mode
constexpr uint16_t tarvoDfuProductId = 0x1AA6;     // DFU mode

constexpr uint8_t switchToDfuRequest = 0xF2;

// A BCD release number as four upper-case hex digits joined by ".": 0x0102 -> "0.1.0.2".
std::string versionText (uint16_t bcdRelease);

enum class OpenStatus
{
    opened,        // dfuHandle holds the device, dfuInterface is set
    notFound,      // no device with these ids
    openFailed,    // "Failed to open DFU device!" was written to stderr
    configFailed,  // the active configuration could not be read; nothing is left open
    noContext,     // libusb could not be initialised
};

// Where a device is attached, as listed (nothing opened).
struct UsbLocation
{
    std::string busPath;       // "<bus>-<port>[.<port>...]"
    int address = 0;           // bus address of this attachment
    uint16_t releaseNumber = 0;
};

struct OpenResult
{
    OpenStatus status = OpenStatus::notFound;
    uint16_t releaseNumber = 0;  // bcdDevice of the opened device
    UsbLocation location;        // where the opened device is attached
    std::string serial;          // its serial number string; empty when it has none
};

// The first attached device with these ids (attached at busPath, when given), or nothing; opens
// nothing.
std::optional<UsbLocation> locateDevice (libusb_context* context, uint16_t vendorId, uint16_t productId,
                                         const std::string& busPath = {});

// Every attached device with these ids, in the order libusb lists them; opens nothing.
std::vector<UsbLocation> locateDevices (libusb_context* context, uint16_t vendorId, uint16_t productId);

// The serial number of an opened device; empty when it has none or it cannot be read.
std::string readSerial (libusb_device* device, libusb_device_handle* handle);

// The serial number string of the device listed at this location (opened and closed again for
// it); empty when it has none or cannot be opened.
std::string serialNumberAt (libusb_context* context, const UsbLocation& location);

// Opens the first device with these ids (at busPath, when given) into dfuHandle (closing any
// handle still there first), reads its active configuration and sets dfuInterface from it.
OpenResult openIntoDfuHandle (libusb_context* context, uint16_t vendorId, uint16_t productId,
                              const std::string& busPath = {});

// Sets dfuInterface to the number of the last interface whose first altsetting has class 0xFE,
// subclass 0x01; leaves it unchanged when none has. Null is allowed and changes nothing.
void updateDfuInterface (const libusb_config_descriptor* configuration);

// Lists the devices and reports whether one with these ids is attached; opens nothing.
bool isDevicePresent (libusb_context* context, uint16_t vendorId, uint16_t productId);

// True when an instrument of the vendor is attached but libusb_open is refused for lack of
// permission (no udev rule, or the user is not at the seat). Opens and closes nothing else.
bool isInstrumentWithoutPermission (libusb_context* context, uint16_t vendorId = tarvoVendorId);

// Time limit of the switch request: an instrument that neither answers nor leaves must not hold
// the caller for longer.
constexpr unsigned int switchRequestTimeoutMs = 3000;

// Asks the normal-mode instrument on dfuHandle to re-enumerate in DFU mode. Returns libusb's
// result (negative on failure, LIBUSB_ERROR_NO_DEVICE when dfuHandle is null). An instrument that
// re-enumerates before it answers gives LIBUSB_ERROR_PIPE or LIBUSB_ERROR_NO_DEVICE:
// switchRequestReached() counts those as switched.
int sendSwitchRequest (unsigned int timeoutMs = switchRequestTimeoutMs);
bool switchRequestReached (int result);

// Releases dfuInterface and closes dfuHandle (null afterwards); does nothing when it is null.
void closeDfuHandle();
} // namespace tevra
