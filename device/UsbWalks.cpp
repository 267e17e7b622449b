#include "UsbWalks.h"

#include "DfuState.h"
#include "UsbContext.h"
#include "linux/TevraRpcLinux.h"

#include <cstdio>
#include <libusb.h>

namespace tevra
{
namespace
{
// A device list that is always given back, devices unreferenced.
class DeviceList
{
public:
    explicit DeviceList (libusb_context* context)
    {
        const auto count = libusb_get_device_list (context, &devices);
        size = count < 0 ? 0 : static_cast<size_t> (count);
    }

    ~DeviceList()
    {
        if (devices != nullptr)
            libusb_free_device_list (devices, 1);
    }

    DeviceList (const DeviceList&) = delete;
    DeviceList& operator= (const DeviceList&) = delete;

    libusb_device* const* begin() const { return devices; }
    libusb_device* const* end() const { return devices + size; }

private:
    libusb_device** devices = nullptr;
    size_t size = 0;
};

bool hasIds (libusb_device* device, uint16_t vendorId, uint16_t productId, uint16_t* release = nullptr)
{
    libusb_device_descriptor descriptor {};

    if (libusb_get_device_descriptor (device, &descriptor) != LIBUSB_SUCCESS)
        return false;

    if (descriptor.idVendor != vendorId || descriptor.idProduct != productId)
        return false;

    if (release != nullptr)
        *release = descriptor.bcdDevice;

    return true;
}
} // namespace

std::string versionText (uint16_t bcdRelease)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;

    for (int shift = 12; shift >= 0; shift -= 4)
    {
        if (! text.empty())
            text += '.';

        text += digits[(bcdRelease >> shift) & 0xF];
    }

    return text;
}

void updateDfuInterface (const libusb_config_descriptor* configuration)
{
    if (configuration == nullptr)
        return;

    for (int i = 0; i < configuration->bNumInterfaces; ++i)
    {
        const auto& interface = configuration->interface[i];

        if (interface.num_altsetting < 1 || interface.altsetting == nullptr)
            continue;

        const auto& first = interface.altsetting[0];

        if (first.bInterfaceClass == 0xFE && first.bInterfaceSubClass == 0x01)
            dfuInterface = first.bInterfaceNumber;
    }
}

std::optional<UsbLocation> locateDevice (libusb_context* context, uint16_t vendorId, uint16_t productId,
                                         const std::string& busPath)
{
    for (auto& location : locateDevices (context, vendorId, productId))
        if (busPath.empty() || location.busPath == busPath)
            return location;

    return std::nullopt;
}

std::vector<UsbLocation> locateDevices (libusb_context* context, uint16_t vendorId, uint16_t productId)
{
    std::vector<UsbLocation> found;

    if (context == nullptr)
        return found;

    DeviceList devices (context);

    for (auto* device : devices)
    {
        uint16_t release = 0;

        if (hasIds (device, vendorId, productId, &release))
            found.push_back ({ TevraRpcLinux::busPathOf (device), libusb_get_device_address (device), release });
    }

    return found;
}

std::string readSerial (libusb_device* device, libusb_device_handle* handle)
{
    libusb_device_descriptor descriptor {};
    unsigned char serial[128] = {};

    if (libusb_get_device_descriptor (device, &descriptor) != LIBUSB_SUCCESS || descriptor.iSerialNumber == 0
        || libusb_get_string_descriptor_ascii (handle, descriptor.iSerialNumber, serial, sizeof (serial) - 1) <= 0)
        return {};

    return reinterpret_cast<const char*> (serial);
}

std::string serialNumberAt (libusb_context* context, const UsbLocation& location)
{
    if (context == nullptr)
        return {};

    DeviceList devices (context);

    for (auto* device : devices)
    {
        if (libusb_get_device_address (device) != location.address || TevraRpcLinux::busPathOf (device) != location.busPath)
            continue;

        libusb_device_handle* handle = nullptr;

        if (libusb_open (device, &handle) != LIBUSB_SUCCESS)
            return {};

        auto serial = readSerial (device, handle);
        libusb_close (handle);
        return serial;
    }

    return {};
}

OpenResult openIntoDfuHandle (libusb_context* context, uint16_t vendorId, uint16_t productId,
                              const std::string& busPath)
{
    // A handle left from an earlier walk (its device may have gone) would leak when overwritten.
    closeDfuHandle();

    OpenResult result;

    if (context == nullptr)
    {
        result.status = OpenStatus::noContext;
        return result;
    }

    DeviceList devices (context);

    for (auto* device : devices)
    {
        uint16_t release = 0;

        if (! hasIds (device, vendorId, productId, &release)
            || (! busPath.empty() && TevraRpcLinux::busPathOf (device) != busPath))
            continue;

        libusb_device_handle* handle = nullptr;

        if (libusb_open (device, &handle) != LIBUSB_SUCCESS)
        {
            std::fputs ("Failed to open DFU device!\n", stderr);
            std::fflush (stderr);
            result.status = OpenStatus::openFailed;
            return result;
        }

        // The handle keeps the shared context alive until closeDfuHandle.
        acquireUsbContext();
        dfuHandle = handle;

        libusb_config_descriptor* configuration = nullptr;

        if (libusb_get_active_config_descriptor (device, &configuration) != LIBUSB_SUCCESS)
        {
            closeDfuHandle();
            result.status = OpenStatus::configFailed;
            return result;
        }

        updateDfuInterface (configuration);
        libusb_free_config_descriptor (configuration);

        result.status = OpenStatus::opened;
        result.releaseNumber = release;
        result.location = { TevraRpcLinux::busPathOf (device), libusb_get_device_address (device), release };
        result.serial = readSerial (device, handle);
        return result;
    }

    return result;
}

bool isDevicePresent (libusb_context* context, uint16_t vendorId, uint16_t productId)
{
    if (context == nullptr)
        return false;

    DeviceList devices (context);

    for (auto* device : devices)
        if (hasIds (device, vendorId, productId))
            return true;

    return false;
}

bool isInstrumentWithoutPermission (libusb_context* context, uint16_t vendorId)
{
    if (context == nullptr)
        return false;

    DeviceList devices (context);

    for (auto* device : devices)
    {
        libusb_device_descriptor descriptor {};

        if (libusb_get_device_descriptor (device, &descriptor) != LIBUSB_SUCCESS || descriptor.idVendor != vendorId)
            continue;

        libusb_device_handle* handle = nullptr;
        const int status = libusb_open (device, &handle);

        if (status == LIBUSB_SUCCESS)
            libusb_close (handle);
        else if (status == LIBUSB_ERROR_ACCESS)
            return true;
    }

    return false;
}

int sendSwitchRequest (unsigned int timeoutMs)
{
    if (dfuHandle == nullptr)
        return LIBUSB_ERROR_NO_DEVICE;

    return libusb_control_transfer (dfuHandle, LIBUSB_REQUEST_TYPE_CLASS | LIBUSB_RECIPIENT_INTERFACE,
                                    switchToDfuRequest, 0, static_cast<uint16_t> (dfuInterface),
                                    nullptr, 0, timeoutMs);
}

bool switchRequestReached (int result)
{
    return result >= 0 || result == LIBUSB_ERROR_PIPE || result == LIBUSB_ERROR_NO_DEVICE;
}

void closeDfuHandle()
{
    if (dfuHandle == nullptr)
        return;

    // Harmless when the interface was never claimed: libusb then answers NOT_FOUND.
    libusb_release_interface (dfuHandle, dfuInterface);
    libusb_close (dfuHandle);
    dfuHandle = nullptr;
    releaseUsbContext();
}
} // namespace tevra
