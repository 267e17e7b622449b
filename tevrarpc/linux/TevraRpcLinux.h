// Linux backend of the TevraRpc library on libusb-1.0.
#pragma once

#include "TevraRpcCore.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

class TevraRpcLinux : public TevraRpcCore
{
public:
    class UsbDevice_Linux;
    class Enumerator_Linux;

    // A libusb context held by whoever uses it; the last holder shuts it down.
    using ContextHold = std::shared_ptr<libusb_context>;

    // Null when the shared libusb context cannot be set up.
    static TevraRpcLinux* create();

    // An instance on a libusb context of its own, null when it cannot be set up. Synchronous
    // transfers wait for the events of their own context only: several writers at once, each on
    // its own, do not wake each other at every completion.
    static TevraRpcLinux* createOnOwnContext();

    ~TevraRpcLinux() override;

    Enumerator* createEnumerator (uint16_t vendorId, uint16_t productId) override;
    double seconds() override;

    // The libusb context of this instance: the process-wide one every instance from create()
    // shares, or its own.
    libusb_context* usbContext() const noexcept { return context.get(); }

    // "<bus>-<port>[.<port>...]" of a listed device: where it is attached, the same after a
    // restart on the same port.
    static std::string busPathOf (libusb_device* device);

    // Whether an interface of the device's active configuration has the RPC interface's class,
    // subclass, protocol, two endpoints and a string: read from the descriptors, nothing opened.
    static bool mayCarryRpcInterface (libusb_device* device);

    // Whether the open device has an RPC interface that another owner has claimed: one that the
    // search passes over as busy. A free interface is claimed for the check and released again.
    static bool rpcInterfaceHeld (libusb_device_handle* handle);

    // Time limit of every bulk and control transfer; expiry counts as a transfer failure.
    static constexpr unsigned int transferTimeoutMs = 10000;

private:
    explicit TevraRpcLinux (ContextHold usbContext);

    double secondsPerTick;     // CLOCK_MONOTONIC counts nanoseconds
    ContextHold context;
};

class TevraRpcLinux::UsbDevice_Linux : public TevraRpcCore::UsbDevice_Core
{
public:
    // Takes over the open handle with its claimed interface; holds the handle's context.
    UsbDevice_Linux (ContextHold context, libusb_device_handle* handle, int interfaceNumber, uint8_t inPipe,
                     uint8_t outPipe, uint16_t vendorId, uint16_t productId, uint16_t releaseNumber,
                     const char* manufacturer, const char* product, const char* serialNumber);
    ~UsbDevice_Linux() override;

    // Where the device is attached: "<bus>-<port>[.<port>...]", the same after a restart on the
    // same port, and its current bus address, new at every attachment.
    std::string busPath() const;
    int busAddress() const;

    // libusb's code of the last failed transfer (0 when none failed): tells an unplugged device
    // (LIBUSB_ERROR_NO_DEVICE) from a silent one (LIBUSB_ERROR_TIMEOUT) after the latch.
    int lastTransferError() const noexcept { return lastError; }

protected:
    bool pipeWrite (const void* data, uint32_t length) override;
    bool pipeRead (void* buffer, uint32_t maxLength, uint32_t& received) override;

private:
    ContextHold context;   // outlives the handle
    libusb_device_handle* handle;
    int interfaceNumber;
    uint8_t inPipe;    // bulk IN endpoint address
    uint8_t outPipe;   // bulk OUT endpoint address
    int lastError = 0;
};

class TevraRpcLinux::Enumerator_Linux : public TevraRpc::Enumerator
{
public:
    // Takes over one reference on each device of the context's list; holds the context.
    Enumerator_Linux (ContextHold context, std::vector<libusb_device*> devices, uint16_t vendorId,
                      uint16_t productId);
    ~Enumerator_Linux() override;

    UsbDevice* currentDevice() override;
    bool next() override;
    bool hasCurrent() const override;

    // The ids given at creation; they take no part in the search.
    uint16_t requestedVendorId() const noexcept { return vendorIdFilter; }
    uint16_t requestedProductId() const noexcept { return productIdFilter; }

private:
    static UsbDevice_Linux* openRpcDevice (const ContextHold& context, libusb_device* device);

    ContextHold context;   // outlives the devices' references
    std::vector<libusb_device*> devices;
    size_t position = 0;          // devices.size() when exhausted
    uint16_t vendorIdFilter;      // stored only: every device is examined
    uint16_t productIdFilter;
};
