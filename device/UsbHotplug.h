// Tells when a USB device arrives or leaves, from libusb's hot-plug callbacks, so that the
// discovery looks when something changed instead of polling. It has a libusb context and an
// event thread of its own for as long as it lives: the callbacks are delivered by that thread's
// libusb_handle_events, which never takes the event lock of the contexts that walks and writes use.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

struct libusb_context;

namespace tevra
{
class UsbHotplug
{
public:
    enum class Change
    {
        arrived,
        left,
    };

    // Called on the hot-plug thread, for every device of any vendor (a "Plimo" is recognised by
    // its interface, not its ids): keep it short.
    using ChangeFunction = std::function<void (Change)>;

    explicit UsbHotplug (ChangeFunction onChange);
    ~UsbHotplug();

    UsbHotplug (const UsbHotplug&) = delete;
    UsbHotplug& operator= (const UsbHotplug&) = delete;

    // False when this libusb cannot report hot-plugging (no udev, no netlink): nothing is called
    // then, and the caller has to look for itself.
    bool isWatching() const noexcept { return watching; }

    // Changes delivered so far (for diagnostics and tests).
    int changesSeen() const noexcept { return seen.load(); }

private:
    void run();
    void notify (Change change);

    ChangeFunction onChange;
    libusb_context* context = nullptr;
    int handle = 0;
    bool watching = false;
    std::atomic<bool> stopping { false };
    std::atomic<int> seen { 0 };
    std::thread thread;

    friend struct UsbHotplugCallback;
};
} // namespace tevra
