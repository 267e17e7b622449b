// Another program's hold on an instrument: its own libusb context and handle with one interface
// claimed, as the window holds a "Plimo"'s RPC interface or a writer a "Tarvo Pro"'s DFU interface.
// The emulated node keeps claims per client, so every other opener is refused the interface.
// Create it after the instrument is plugged; it lets go when destroyed.
#pragma once

#include <libusb.h>

#include <cstdint>

class HeldInterface
{
public:
    // Claims the first interface of this class (0xFF: the RPC interface, 0xFE: DFU) of the
    // first device with these ids.
    HeldInterface (uint16_t vendorId, uint16_t productId, uint8_t interfaceClass)
    {
        if (libusb_init (&context) != LIBUSB_SUCCESS)
        {
            context = nullptr;
            return;
        }

        handle = libusb_open_device_with_vid_pid (context, vendorId, productId);

        if (handle == nullptr)
            return;

        libusb_config_descriptor* config = nullptr;

        if (libusb_get_active_config_descriptor (libusb_get_device (handle), &config) != LIBUSB_SUCCESS)
            return;

        for (int i = 0; i < config->bNumInterfaces && number < 0; ++i)
        {
            const auto& setting = config->interface[i].altsetting[0];

            if (setting.bInterfaceClass == interfaceClass && libusb_claim_interface (handle, setting.bInterfaceNumber) == 0)
                number = setting.bInterfaceNumber;
        }

        libusb_free_config_descriptor (config);
    }

    ~HeldInterface()
    {
        if (number >= 0)
            libusb_release_interface (handle, number);
        if (handle != nullptr)
            libusb_close (handle);
        if (context != nullptr)
            libusb_exit (context);
    }

    HeldInterface (const HeldInterface&) = delete;
    HeldInterface& operator= (const HeldInterface&) = delete;

    bool held() const { return number >= 0; }

private:
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
    int number = -1;
};
