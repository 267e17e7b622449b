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

// How long the emulated bus and flash take.
//   instant    every transfer completes when it is submitted (the tests' default: fast).
//   fullSpeed  a USB 2.0 full-speed device (12 Mbit/s, 1 ms frames, 64-byte packets) on a hub
//              port of its own, with NOR flash behind it; see namespace fullSpeed.
enum class Timing { instant, fullSpeed };

// The full-speed model. A transfer occupies whole 1 ms frames, its completion reported at the
// end of the frame of its last packet, as a host controller reports it:
// - control: setup, one transaction per 64-byte data packet (wMaxPacketSize0), status; 4 of
//   them per frame. A frame would carry 13 single-packet control transfers (109 byte times
//   each of 1500), but a host schedule visits a control pipe only a few times per frame and
//   split transactions through a hub take a start and a complete split each.
// - bulk: 64-byte packets (full speed's largest bulk wMaxPacketSize), 19 per frame, the most a
//   frame carries (77 byte times each).
// - one device's transfers follow each other; devices do not share bus time (a hub with one
//   transaction translator per port).
// - flash: 0.7 ms per 256-byte page programmed (typical serial NOR); erasing is not modelled.
namespace fullSpeed
{
constexpr std::chrono::microseconds frame { 1000 };
constexpr size_t packetBytes = 64;
constexpr size_t controlTransactionsPerFrame = 4;
constexpr size_t bulkPacketsPerFrame = 19;
constexpr size_t flashPageBytes = 256;
constexpr std::chrono::microseconds flashPageProgram { 700 };

constexpr size_t packets (size_t bytes) { return bytes == 0 ? 1 : (bytes + packetBytes - 1) / packetBytes; }
constexpr size_t controlFrames (size_t dataBytes)
{
    const size_t transactions = 1 + (dataBytes == 0 ? 0 : packets (dataBytes)) + 1;
    return (transactions + controlTransactionsPerFrame - 1) / controlTransactionsPerFrame;
}
constexpr size_t bulkFrames (size_t bytes) { return (packets (bytes) + bulkPacketsPerFrame - 1) / bulkPacketsPerFrame; }
constexpr std::chrono::microseconds flashProgramTime (size_t bytes)
{
    return flashPageProgram * long ((bytes + flashPageBytes - 1) / flashPageBytes);
}
// A DFU bwPollTimeout (whole milliseconds) long enough for the flash to take `bytes`.
constexpr std::chrono::milliseconds flashPollTimeout (size_t bytes)
{
    return std::chrono::ceil<std::chrono::milliseconds> (flashProgramTime (bytes));
}
} // namespace fullSpeed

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
    // device fail with -ENODEV (LIBUSB_ERROR_NO_DEVICE). unplug() between the
    // two halves of a restart (a mode switch, a closing request) cancels the
    // replug, as a pulled cable would.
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
