// Internal: the usbdevfs emulation shared by all devices.
//
// Threads: umockdev calls handleIoctl on its ioctl worker thread, one for
// every device of the testbed; the public API is called from test threads;
// testbed changes (plug, unplug, uevents) run on the testbed's GLib main loop
// thread; URBs that take bus time are completed on the testbed's timer thread.
// All device state is guarded by `mutex`. The ioctl path never blocks (one
// device waiting would hold up every other): work that changes the testbed is
// posted to the loop, and a transfer that takes time is answered at once and
// completed later by the timer.
#pragma once

#include "vusb/VirtualDevice.h"

#include <umockdev.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vusb
{

struct TestbedContext;

// Setup packet values in host order.
struct Setup
{
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;

    bool isIn() const { return (requestType & 0x80) != 0; }
    uint8_t type() const { return requestType & 0x60; }        // 0x00 standard, 0x20 class, 0x40 vendor
    uint8_t recipient() const { return requestType & 0x1F; }   // 0 device, 1 interface, 2 endpoint
};

struct InterfaceInfo
{
    uint8_t number = 0;
    uint8_t cls = 0, subclass = 0, protocol = 0;
    std::vector<uint8_t> endpoints; // addresses
};

// What the device presents while plugged in one personality.
struct UsbIdentity
{
    std::vector<uint8_t> device;      // 18-byte device descriptor
    std::vector<uint8_t> config;      // full configuration descriptor set
    std::vector<std::string> strings; // strings[i] = string descriptor i (0 unused)
    std::vector<InterfaceInfo> interfaces; // parsed from config

    uint16_t vendorId() const { return uint16_t (device[8] | device[9] << 8); }
    uint16_t productId() const { return uint16_t (device[10] | device[11] << 8); }
    uint16_t bcdDevice() const { return uint16_t (device[12] | device[13] << 8); }
    const InterfaceInfo* findInterface (unsigned number) const;
    bool hasEndpoint (uint8_t address) const;
};

using Clock = std::chrono::steady_clock;

struct Urb
{
    UMockdevIoctlClient* client = nullptr; // reference held
    UMockdevIoctlData* data = nullptr;     // reference held; data->data is struct usbdevfs_urb
    UMockdevIoctlData* buffer = nullptr;   // reference held; may be null for empty buffers
    unsigned long clientAddress = 0;
    uint8_t type = 0;
    uint8_t endpoint = 0;
    size_t length = 0;
    bool stuck = false; // never completed by the device (fault)
    int status = 0;
    size_t actual = 0;
    Clock::time_point due; // when it completes, while in Node::timed

    uint8_t* bytes() const;
};

// One appearance of the device on the bus (one device address). Nodes of an
// unplugged device stay until the testbed ends, so that clients still holding
// them get ENODEV instead of a vanished socket.
struct Node
{
    int address = 0;
    std::string devnode;   // /dev/bus/usb/001/NNN
    std::string sysPath;   // /sys/devices/...
    std::string fifoPath;  // node file inside the testbed root
    int fifoFd = -1;
    bool readySignalled = false;
    bool plugged = false;
    UMockdevIoctlBase* handler = nullptr;
    gulong ioctlSignal = 0, vanishedSignal = 0;
    const UsbIdentity* identity = nullptr;
    std::deque<Urb*> pending; // submitted, not yet complete
    std::deque<Urb*> timed;   // answered, complete once their bus time has passed (in order)
    std::deque<Urb*> done;    // complete, waiting to be reaped
    std::map<unsigned, UMockdevIoctlClient*> claims;
    class DeviceCore* core = nullptr;
};

class DeviceCore
{
public:
    DeviceCore (TestbedContext& bed, std::string name, int port, Timing timing);
    virtual ~DeviceCore();

    // ---- implemented by a concrete device; called with `mutex` held -------
    virtual const UsbIdentity& identity() const = 0;
    // Class and vendor requests (standard ones are answered here). For IN
    // requests fill `data` (capacity setup.length) and set `actual`.
    // Return false to stall.
    virtual bool handleRequest (const Setup& setup, uint8_t* data, size_t& actual) = 0;
    // Extra check on claiming; return an errno value to refuse.
    virtual int claimCheck (unsigned /*interface*/) { return 0; }
    // Bulk OUT data; return the URB status (0 or a negative errno).
    virtual int bulkOut (uint8_t /*endpoint*/, const uint8_t* /*data*/, size_t /*length*/) { return 0; }
    virtual void onUnplugged() {}
    virtual void clearDeviceFaults() {}

    // ---- services for devices; call with `mutex` held ----------------------
    // Queues one IN transfer's worth of data (a message; an empty one is a
    // zero-length packet). Pending IN URBs take it in order.
    // With timing, the message is there once the transfer being handled has
    // ended and the work announced by workFor is done.
    void queueIn (uint8_t endpoint, std::vector<uint8_t> message);
    void clearIn (uint8_t endpoint);
    // The end of the transfer being handled: when its answer reaches the host
    // (now without timing).
    Clock::time_point transferEnd() const;
    // The device works for `duration` after the transfer being handled: its
    // next answers on bulk IN wait for that (no effect without timing).
    void workFor (Clock::duration duration);
    // Runs fn on the loop thread after delayMs, without the mutex held.
    void post (std::function<void()> fn, unsigned delayMs = 0);
    // Re-enumeration helpers for mode switches: unplug now, plug with the
    // device's current identity after delayMs (no plug when delayMs < 0).
    void scheduleReconnect (int delayMs);

    // ---- used by the public API ---------------------------------------------
    void plug();   // blocking; any thread but the loop thread
    void unplug(); // blocking; any thread but the loop thread
    void plugOnLoop();
    void unplugOnLoop();
    void detachAllOnLoop(); // testbed teardown

    gboolean handleIoctl (Node& node, UMockdevIoctlClient* client);
    void clientVanished (Node& node, UMockdevIoctlClient* client);

    struct ArmedFault
    {
        TransferFault fault;
        unsigned seen = 0;
    };

    mutable std::mutex mutex;
    TestbedContext& bed;
    const std::string name;
    const int port;
    const Timing timing;
    std::vector<std::unique_ptr<Node>> nodes;
    Node* current = nullptr; // plugged node or null
    std::vector<ControlRequest> controlRequests;
    size_t transfers = 0;
    std::vector<ArmedFault> faults;
    std::optional<size_t> unplugLimit;
    size_t outBytes = 0;
    struct InMessage
    {
        std::vector<uint8_t> bytes;
        Clock::time_point ready;
    };
    std::map<uint8_t, std::deque<InMessage>> inQueues;
    Clock::time_point busFree;    // the end of the last transfer given bus time
    Clock::time_point handledEnd; // the end of the transfer being handled
    Clock::time_point workDone;   // the end of the work announced by workFor
    unsigned generation = 0; // bumped on every plug/unplug, guards delayed actions

private:
    void submit (Node& node, UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void reap (Node& node, UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void discard (Node& node, UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void syncControl (Node& node, UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void process (Node& node, Urb* urb);
    // Standard requests, then the device's own; false = stall.
    bool control (const Setup& setup, uint8_t* data, size_t& actual);
    std::optional<FaultAction> matchFault (TransferType type, Direction dir, bool standard);
    bool accountOut (size_t bytes); // false: the unplug limit is crossed
    // Completes the URB now (no timing, or `at` passed) or at `at`.
    void finish (Node& node, Urb* urb, int status, size_t actual, Clock::time_point at = {});
    // Bus time for a transfer of `frames` frames that can start at `earliest`: its end.
    Clock::time_point reserveFrames (size_t frames, Clock::time_point earliest = {});
    void completeDue (Node& node); // timer thread
    void applyFault (Node& node, Urb* urb, FaultAction action);
    void holdAndUnplug (Node& node, Urb* urb);
    void matchIn (Node& node);
    void updateReady (Node& node);
    void freeUrb (Urb* urb);
    void purgeClosedClients (Node& node);
    void dropClient (Node& node, UMockdevIoctlClient* client);
};

} // namespace vusb
