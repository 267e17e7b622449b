#include "UsbWalks.h"

#include "UsbContext.h"
#include "linux/TevraRpcLinux.h"

#include <libusb.h>

namespace tevra
{
DeviceList::DeviceList (libusb_context* context)
{
    const auto count = libusb_get_device_list (context, &devices);
    size = count < 0 ? 0 : static_cast<size_t> (count);
}

DeviceList::~DeviceList()
{
    if (devices != nullptr)
        libusb_free_device_list (devices, 1);
}

bool hasIds (libusb_device* device, uint16_t vendorId, uint16_t productId, uint16_t* release)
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

std::string readSerial (libusb_device* device, libusb_device_handle* handle, int* error)
{
    libusb_device_descriptor descriptor {};
    unsigned char serial[128] = {};

    if (error != nullptr)
        *error = 0;

    if (libusb_get_device_descriptor (device, &descriptor) != LIBUSB_SUCCESS || descriptor.iSerialNumber == 0)
        return {};

    const int read = libusb_get_string_descriptor_ascii (handle, descriptor.iSerialNumber, serial, sizeof (serial) - 1);

    if (read <= 0)
    {
        if (error != nullptr && read < 0)
            *error = read;
        return {};
    }

    return reinterpret_cast<const char*> (serial);
}

std::string serialNumberAt (libusb_context* context, const UsbLocation& location, int* openError)
{
    const auto failed = [openError] (int error)
    {
        if (openError != nullptr)
            *openError = error;
        return std::string();
    };

    failed (0);

    if (context == nullptr)
        return failed (LIBUSB_ERROR_OTHER);

    DeviceList devices (context);

    for (auto* device : devices)
    {
        if (libusb_get_device_address (device) != location.address || TevraRpcLinux::busPathOf (device) != location.busPath)
            continue;

        libusb_device_handle* handle = nullptr;

        if (const int opened = libusb_open (device, &handle); opened != LIBUSB_SUCCESS)
            return failed (opened);

        auto serial = readSerial (device, handle);
        libusb_close (handle);
        return serial;
    }

    return failed (LIBUSB_ERROR_NOT_FOUND);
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

} // namespace tevra
