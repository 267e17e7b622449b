// libusb walks over the attached devices for the "Tarvo Pro" and the operations on dfuHandle.
// Each function works on the shared context (UsbContext.h); callers that replace or close
// dfuHandle hold tevra::dfuHandleMutex().
#pragma once

#include <cstdint>
#include <string>

struct libusb_context;
struct libusb_config_descriptor;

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

struct OpenResult
{
    OpenStatus status = OpenStatus::notFound;
    uint16_t releaseNumber = 0;  // bcdDevice of the opened device
};

// Opens the first device with these ids into dfuHandle (closing any handle still there first),
// reads its active configuration and sets dfuInterface from it.
OpenResult openIntoDfuHandle (libusb_context* context, uint16_t vendorId, uint16_t productId);

// Sets dfuInterface to the number of the last interface whose first altsetting has class 0xFE,
// subclass 0x01; leaves it unchanged when none has. Null is allowed and changes nothing.
void updateDfuInterface (const libusb_config_descriptor* configuration);

// Lists the devices and reports whether one with these ids is attached; opens nothing.
bool isDevicePresent (libusb_context* context, uint16_t vendorId, uint16_t productId);

// True when an instrument of the vendor is attached but libusb_open is refused for lack of
// permission (no udev rule, or the user is not at the seat). Opens and closes nothing else.
bool isInstrumentWithoutPermission (libusb_context* context, uint16_t vendorId = tarvoVendorId);

// Asks the normal-mode instrument on dfuHandle to re-enumerate in DFU mode. Returns libusb's
// result (negative on failure, LIBUSB_ERROR_NO_DEVICE when dfuHandle is null).
int sendSwitchRequest();

// Releases dfuInterface and closes dfuHandle (null afterwards); does nothing when it is null.
void closeDfuHandle();
} // namespace tevra
