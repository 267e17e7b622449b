// libusb walks over the attached devices: where each instrument is, its serial and its version.
// Each function works on the shared context (UsbContext.h) and opens nothing it does not close.
#pragma once

#include "Models.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

namespace tevra
{
// A BCD release number as four upper-case hex digits joined by ".": 0x0102 -> "0.1.0.2".
std::string versionText (uint16_t bcdRelease);

// libusb's own list of the attached devices, always given back, devices unreferenced.
class DeviceList
{
public:
    explicit DeviceList (libusb_context* context);
    ~DeviceList();

    DeviceList (const DeviceList&) = delete;
    DeviceList& operator= (const DeviceList&) = delete;

    libusb_device* const* begin() const { return devices; }
    libusb_device* const* end() const { return devices + size; }

private:
    libusb_device** devices = nullptr;
    size_t size = 0;
};

// Whether the device has these ids; its release number goes to *release when it has.
bool hasIds (libusb_device* device, uint16_t vendorId, uint16_t productId, uint16_t* release = nullptr);

// Where a device is attached, as listed (nothing opened).
struct UsbLocation
{
    std::string busPath;       // "<bus>-<port>[.<port>...]"
    int address = 0;           // bus address of this attachment
    uint16_t releaseNumber = 0;
};

// The first attached device with these ids (attached at busPath, when given), or nothing; opens
// nothing.
std::optional<UsbLocation> locateDevice (libusb_context* context, uint16_t vendorId, uint16_t productId,
                                         const std::string& busPath = {});

// Every attached device with these ids, in the order libusb lists them; opens nothing.
std::vector<UsbLocation> locateDevices (libusb_context* context, uint16_t vendorId, uint16_t productId);

// The serial number of an opened device; empty when it has none or it cannot be read. *error,
// when given, is libusb's code of a read that failed, else 0.
std::string readSerial (libusb_device* device, libusb_device_handle* handle, int* error = nullptr);

// The serial number string of the device listed at this location (opened and closed again for
// it, nothing claimed); empty when it has none or cannot be opened. *openError, when given, is
// libusb's code of an open that failed (LIBUSB_ERROR_NOT_FOUND: no longer listed there), else 0.
std::string serialNumberAt (libusb_context* context, const UsbLocation& location, int* openError = nullptr);

// Lists the devices and reports whether one with these ids is attached; opens nothing.
bool isDevicePresent (libusb_context* context, uint16_t vendorId, uint16_t productId);

// True when an instrument of the vendor is attached but libusb_open is refused for lack of
// permission (no udev rule, or the user is not at the seat). Opens and closes nothing else.
bool isInstrumentWithoutPermission (libusb_context* context, uint16_t vendorId = tarvoPro().vendorId);
} // namespace tevra
