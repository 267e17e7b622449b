// One libusb context for the whole process, shared by reference count: it lives while a walk runs
// or a DfuDevice is open, and is shut down when the last user lets go, so a later walk starts from a
// fresh device list. libusb's own LIBUSB_DEBUG environment variable sets its log level (default:
// silent); nothing here raises it, so users' terminals stay free of libusb's debug output.
#pragma once

struct libusb_context;

namespace tevra
{
class UsbContextRef
{
public:
    UsbContextRef();   // initialises the context when it is the first reference
    ~UsbContextRef();  // shuts it down when it is the last

    UsbContextRef (const UsbContextRef&) = delete;
    UsbContextRef& operator= (const UsbContextRef&) = delete;

    libusb_context* get() const noexcept { return context; }
    explicit operator bool() const noexcept { return context != nullptr; }

    // Number of references held right now (for diagnostics and tests).
    static int referenceCount();

private:
    libusb_context* context = nullptr;
};

// A libusb context for one write alone, shut down when the write ends. Its device list, opens and
// synchronous transfers are the write's own: another write's completions do not wake its thread.
class OwnUsbContext
{
public:
    OwnUsbContext();
    ~OwnUsbContext();

    OwnUsbContext (const OwnUsbContext&) = delete;
    OwnUsbContext& operator= (const OwnUsbContext&) = delete;

    libusb_context* get() const noexcept { return context; }
    explicit operator bool() const noexcept { return context != nullptr; }

private:
    libusb_context* context = nullptr;
};
} // namespace tevra
