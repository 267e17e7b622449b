// Common part of every emulated USB instrument: identity, plug state, the
// transfer log and fault injection. All public methods are thread-safe; they
// may be called from a test thread while a client talks to the device.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vusb
{

class DeviceCore;

// A control request as the device saw it on endpoint 0 (setup packet values).
struct ControlRequest
{
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;

    // Standard requests (type bits 00) are what every client sends while it
    // enumerates; tests normally look at class and vendor requests only.
    bool isStandard() const { return (requestType & 0x60) == 0; }
    bool operator== (const ControlRequest& o) const
    {
        return requestType == o.requestType && request == o.request && value == o.value
               && index == o.index && length == o.length;
    }
};

enum class TransferType { Any, Control, Bulk };
enum class Direction { Any, In, Out };

enum class FaultAction
{
    Stall,       // completes with -EPIPE: libusb reports LIBUSB_ERROR_PIPE / LIBUSB_TRANSFER_STALL
    Fail,        // completes with -EPROTO: libusb reports LIBUSB_ERROR_IO / LIBUSB_TRANSFER_ERROR
    NeverAnswer, // stays pending until the client cancels it or the device is unplugged
    Unplug,      // the device is unplugged while the transfer is pending (-ENODEV)
};

// One armed fault: the nth transfer (1 = the next one) that matches type and
// direction, counted from the moment the fault is armed, gets `action`.
// Standard control requests (descriptor reads, SET_CONFIGURATION, ...) are
// not counted unless countStandardRequests is set, so a fault on "the 3rd
// control transfer" of a DFU device means the 3rd class request.
struct TransferFault
{
    FaultAction action = FaultAction::Fail;
    unsigned nth = 1;
    TransferType type = TransferType::Any;
    Direction direction = Direction::Any;
    bool countStandardRequests = false;
};

class VirtualDevice
{
public:
    virtual ~VirtualDevice();
    VirtualDevice (const VirtualDevice&) = delete;
    VirtualDevice& operator= (const VirtualDevice&) = delete;

    // Short name used by the host program's command line ("plimo", "tarvo").
    const std::string& name() const { return deviceName; }

    // Identity as currently presented on the bus (changes on mode switches).
    uint16_t vendorId() const;
    uint16_t productId() const;
    uint16_t bcdDevice() const;

    // Plugging. plug() and unplug() return once the testbed has been changed
    // and the "add" / "remove" uevent has been sent. Each plug gets a new
    // device address, like a real hub port. Pending transfers of an unplugged
    // device fail with -ENODEV (LIBUSB_ERROR_NO_DEVICE).
    void plug();
    void unplug();
    bool isPlugged() const;
    int busNumber() const;     // 1
    int deviceAddress() const; // 0 while unplugged
    std::string devNode() const; // "/dev/bus/usb/001/NNN" while plugged, else empty

    // Fault injection. Faults accumulate until they fire once or are cleared.
    void injectFault (const TransferFault& fault);
    // The device disappears when the OUT data it has accepted (bulk OUT
    // payload plus control OUT data stages) would exceed `bytes`; the transfer
    // that crosses the limit fails with -ENODEV.
    void unplugAfterBytes (size_t bytes);
    virtual void clearFaults();

    // Every control request received on endpoint 0 while plugged, in order.
    std::vector<ControlRequest> controlLog (bool includeStandard = false) const;
    void clearControlLog();

    // Number of bulk and control transfers submitted since creation (all kinds).
    size_t transferCount() const;

    // Polls `condition` every few milliseconds until it holds or `timeout`
    // passes; returns the last result. For waiting on effects of a client.
    static bool waitUntil (const std::function<bool()>& condition,
                           std::chrono::milliseconds timeout = std::chrono::seconds (5));

    // The emulation behind this device (internal to the library).
    DeviceCore& core() const { return *coreImpl; }

protected:
    VirtualDevice (std::string shortName, std::unique_ptr<DeviceCore> implementation);

private:
    std::string deviceName;
    std::unique_ptr<DeviceCore> coreImpl;
};

} // namespace vusb
