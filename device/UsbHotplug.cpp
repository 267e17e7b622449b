/*
 * Listens for USB devices coming and going on a thread that runs libusb's event loop. The
 * constructor sets up the context, registers the callback and starts the thread last; from then on
 * libusb calls UsbHotplugCallback::call, which passes the change to notify and so to the owner's
 * function. The destructor stops the thread first and then undoes the rest.
 */
#include "UsbHotplug.h"

#include <libusb.h>
#include <pthread.h>

namespace tevra
{
struct UsbHotplugCallback
{
    static int LIBUSB_CALL call (libusb_context*, libusb_device*, libusb_hotplug_event event, void* user)
    {
        static_cast<UsbHotplug*> (user)->notify (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? UsbHotplug::Change::arrived
                                                                                             : UsbHotplug::Change::left);
        return 0;   // stay registered
    }
};

UsbHotplug::UsbHotplug (ChangeFunction change) : onChange (std::move (change))
{
    if (libusb_init (&context) != LIBUSB_SUCCESS)
    {
        // A null context tells the destructor that there is nothing to undo.
        context = nullptr;
        return;
    }

    // No enumerate flag is given below, so devices already attached at this point are not
    // reported.
    libusb_hotplug_callback_handle registered = 0;

    if (! libusb_has_capability (LIBUSB_CAP_HAS_HOTPLUG)
        || libusb_hotplug_register_callback (context,
                                             static_cast<libusb_hotplug_event> (LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED
                                                                                | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                                             static_cast<libusb_hotplug_flag> (0), LIBUSB_HOTPLUG_MATCH_ANY,
                                             LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, &UsbHotplugCallback::call,
                                             this, &registered)
               != LIBUSB_SUCCESS)
    {
        libusb_exit (context);
        context = nullptr;
        return;
    }

    handle = registered;
    watching = true;
    thread = std::thread ([this] { run(); });
}

UsbHotplug::~UsbHotplug()
{
    if (context == nullptr)
        return;

    // The flag is set before the interrupt, so the woken loop sees it and ends. The thread is
    // joined before the callback and the context it uses are taken away.
    stopping.store (true);
    libusb_interrupt_event_handler (context);

    if (thread.joinable())
        thread.join();

    libusb_hotplug_deregister_callback (context, handle);
    libusb_exit (context);
}

void UsbHotplug::notify (Change change)
{
    // Counted even while stopping, when the owner's function is no longer called.
    ++seen;

    if (onChange && ! stopping.load())
        onChange (change);
}

void UsbHotplug::run()
{
    pthread_setname_np (pthread_self(), "UsbHotplug");

    // Sleeps in poll() until a uevent comes in or the destructor interrupts it; the long time-out
    // only bounds a lost wake-up.
    timeval timeout { 60, 0 };

    while (! stopping.load())
        libusb_handle_events_timeout_completed (context, &timeout, nullptr);
}
} // namespace tevra
