#include "DeviceCore.h"

#include "Descriptors.h"
#include "TestbedContext.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vusb
{

namespace
{
constexpr size_t fifoSize = 4096;

UMockdevIoctlData* resolve (UMockdevIoctlData* data, size_t offset, size_t length)
{
    GError* error = nullptr;
    UMockdevIoctlData* child = umockdev_ioctl_data_resolve (data, offset, length, &error);
    if (error != nullptr)
    {
        g_error_free (error);
        return nullptr;
    }
    return child;
}

void unrefData (UMockdevIoctlData* data)
{
    if (data != nullptr)
        g_object_unref (data);
}

// Reads a 32-bit value the ioctl argument points to.
bool readArgument (UMockdevIoctlData* arg, void* out, size_t length)
{
    UMockdevIoctlData* value = resolve (arg, 0, length);
    if (value == nullptr)
        return false;
    std::memcpy (out, value->data, length);
    unrefData (value);
    return true;
}

gboolean onIoctl (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
{
    auto* node = static_cast<Node*> (user);
    return node->core->handleIoctl (*node, client);
}

void onClientVanished (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
{
    auto* node = static_cast<Node*> (user);
    node->core->clientVanished (*node, client);
}

void makeDirectories (const std::string& path)
{
    for (size_t pos = 1; (pos = path.find ('/', pos)) != std::string::npos; ++pos)
        mkdir (path.substr (0, pos).c_str(), 0755);
}
} // namespace

uint8_t* Urb::bytes() const
{
    return buffer != nullptr ? buffer->data : nullptr;
}

const InterfaceInfo* UsbIdentity::findInterface (unsigned number) const
{
    for (const auto& i : interfaces)
        if (i.number == number)
            return &i;
    return nullptr;
}

bool UsbIdentity::hasEndpoint (uint8_t address) const
{
    for (const auto& i : interfaces)
        if (std::find (i.endpoints.begin(), i.endpoints.end(), address) != i.endpoints.end())
            return true;
    return false;
}

DeviceCore::DeviceCore (TestbedContext& testbed, std::string deviceName, int devicePort, Timing busTiming)
    : bed (testbed), name (std::move (deviceName)), port (devicePort), timing (busTiming)
{
}

DeviceCore::~DeviceCore()
{
    for (auto& node : nodes)
    {
        for (Urb* u : node->pending)
            freeUrb (u);
        for (Urb* u : node->done)
            freeUrb (u);
        for (Urb* u : node->timed)
            freeUrb (u);
        for (auto& claim : node->claims)
            g_object_unref (claim.second);
        if (node->fifoFd >= 0)
            close (node->fifoFd);
    }
}

// ---------------------------------------------------------------------------
// Plugging (loop thread)

void DeviceCore::plug()
{
    bed.runSync ([this] { plugOnLoop(); });
}

void DeviceCore::unplug()
{
    bed.runSync ([this] { unplugOnLoop(); });
}

void DeviceCore::plugOnLoop()
{
    auto node = std::make_unique<Node>();
    std::string record, sysPath;
    std::vector<uint8_t> descriptors;
    {
        std::lock_guard<std::mutex> lock (mutex);
        if (current != nullptr)
            return;
        node->core = this;
        node->identity = &identity();
        // The next free address, as a hub hands them out: never one another
        // plugged device holds, also after wrapping around.
        auto& inUse = bed.addressesInUse;
        do
        {
            node->address = bed.nextAddress++;
            if (bed.nextAddress > 127)
                bed.nextAddress = 2;
        } while (std::find (inUse.begin(), inUse.end(), node->address) != inUse.end() && inUse.size() < 126);
        inUse.push_back (node->address);
        char devnode[64];
        std::snprintf (devnode, sizeof devnode, "/dev/bus/usb/001/%03d", node->address);
        node->devnode = devnode;
        node->sysPath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string (port);
        node->fifoPath = bed.root + node->devnode;
        record = deviceRecord (identity(), node->sysPath, node->devnode, node->address, port,
                               timing == Timing::fullSpeed ? 12 : 480);
        descriptors = identity().device;
        descriptors.insert (descriptors.end(), identity().config.begin(), identity().config.end());
        sysPath = node->sysPath;
    }

    // The node is a FIFO that is writable only while a URB waits to be
    // reaped: libusb polls usbfs nodes for POLLOUT, so its event loop
    // sleeps instead of spinning on REAPURBNDELAY.
    makeDirectories (node->fifoPath);
    unlink (node->fifoPath.c_str());
    if (mkfifo (node->fifoPath.c_str(), 0666) != 0)
        g_error ("vusb: cannot create %s: %s", node->fifoPath.c_str(), g_strerror (errno));
    node->fifoFd = open (node->fifoPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (node->fifoFd < 0)
        g_error ("vusb: cannot open %s: %s", node->fifoPath.c_str(), g_strerror (errno));
    fcntl (node->fifoFd, F_SETPIPE_SZ, int (fifoSize));
    node->readySignalled = true;
    updateReady (*node);
    node->plugged = true;

    // Attached without the lock held: umockdev's worker may be waiting for
    // it in a handler of an older node of this device.
    node->handler = umockdev_ioctl_base_new();
    node->ioctlSignal = g_signal_connect (node->handler, "handle-ioctl", G_CALLBACK (onIoctl), node.get());
    node->vanishedSignal = g_signal_connect (node->handler, "client-vanished", G_CALLBACK (onClientVanished), node.get());
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl (bed.testbed, node->devnode.c_str(), node->handler, &error))
        g_error ("vusb: cannot attach ioctl handler to %s: %s", node->devnode.c_str(),
                 error != nullptr ? error->message : "?");
    {
        std::lock_guard<std::mutex> lock (mutex);
        current = node.get();
        nodes.push_back (std::move (node));
        ++generation;
    }

    // Adding the device sends its "add" uevent, possibly before the record's
    // binary attributes are written; libusb reads the descriptors as soon as
    // it sees the event, so they are in place beforehand.
    const std::string sysDir = bed.root + sysPath;
    makeDirectories (sysDir + "/descriptors");
    if (!g_file_set_contents ((sysDir + "/descriptors").c_str(), reinterpret_cast<const char*> (descriptors.data()),
                              gssize (descriptors.size()), &error))
        g_error ("vusb: cannot write descriptors: %s", error->message);
    if (!umockdev_testbed_add_from_string (bed.testbed, record.c_str(), &error))
        g_error ("vusb: cannot add device: %s", error != nullptr ? error->message : "?");
}

void DeviceCore::unplugOnLoop()
{
    std::string sysPath, fifoPath;
    {
        std::lock_guard<std::mutex> lock (mutex);
        if (current == nullptr)
        {
            // Pulled during its own restart: the cable is out, so the pending
            // replug must not bring it back.
            ++generation;
            return;
        }
        Node& node = *current;
        current = nullptr;
        node.plugged = false;
        ++generation;
        auto& inUse = bed.addressesInUse;
        inUse.erase (std::remove (inUse.begin(), inUse.end(), node.address), inUse.end());
        for (auto* list : { &node.pending, &node.timed })
        {
            while (!list->empty())
            {
                Urb* u = list->front();
                list->pop_front();
                u->status = -ENODEV;
                u->actual = 0;
                node.done.push_back (u);
            }
        }
        updateReady (node);
        for (auto& claim : node.claims)
            g_object_unref (claim.second);
        node.claims.clear();
        inQueues.clear();
        onUnplugged();
        sysPath = node.sysPath;
        fifoPath = node.fifoPath;
    }

    // libusb drops the device from its list only on the "remove" uevent,
    // which removing the device does not send.
    umockdev_testbed_uevent (bed.testbed, sysPath.c_str(), "remove");
    umockdev_testbed_remove_device (bed.testbed, sysPath.c_str());
    unlink (fifoPath.c_str());
}

void DeviceCore::detachAllOnLoop()
{
    std::vector<Node*> attached;
    {
        std::lock_guard<std::mutex> lock (mutex);
        for (auto& node : nodes)
            if (node->handler != nullptr)
                attached.push_back (node.get());
    }
    // Without the lock, for the same reason as in plugOnLoop.
    for (Node* node : attached)
    {
        umockdev_testbed_detach_ioctl (bed.testbed, node->devnode.c_str(), nullptr);
        g_signal_handler_disconnect (node->handler, node->ioctlSignal);
        g_signal_handler_disconnect (node->handler, node->vanishedSignal);
        g_object_unref (node->handler);
        node->handler = nullptr;
    }
}

void DeviceCore::post (std::function<void()> fn, unsigned delayMs)
{
    bed.post (std::move (fn), delayMs);
}

void DeviceCore::scheduleReconnect (int delayMs)
{
    const unsigned gen = generation;
    post ([this, gen, delayMs] {
        {
            std::lock_guard<std::mutex> lock (mutex);
            if (gen != generation) // plugged or unplugged by someone else meanwhile
                return;
        }
        unplugOnLoop();
        if (delayMs < 0)
            return;
        unsigned afterUnplug;
        {
            std::lock_guard<std::mutex> lock (mutex);
            afterUnplug = generation;
        }
        post ([this, afterUnplug] {
            {
                std::lock_guard<std::mutex> lock (mutex);
                if (afterUnplug != generation)
                    return;
            }
            plugOnLoop();
        }, unsigned (delayMs));
    });
}

// ---------------------------------------------------------------------------
// ioctl handling (umockdev worker thread)

gboolean DeviceCore::handleIoctl (Node& node, UMockdevIoctlClient* client)
{
    const gulong request = umockdev_ioctl_client_get_request (client);

    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg (client);
    std::lock_guard<std::mutex> lock (mutex);
    purgeClosedClients (node);

    auto fail = [client] (int error) { umockdev_ioctl_client_complete (client, -1, error); };
    auto ok = [client] (long result = 0) { umockdev_ioctl_client_complete (client, result, 0); };

    const bool reapish = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY
                         || request == USBDEVFS_DISCARDURB || request == USBDEVFS_RELEASEINTERFACE;
    if (!node.plugged && !reapish)
    {
        fail (ENODEV);
        return TRUE;
    }

    switch (request)
    {
        case USBDEVFS_GET_CAPABILITIES:
        {
            UMockdevIoctlData* caps = resolve (arg, 0, sizeof (uint32_t));
            if (caps == nullptr)
                return fail (EFAULT), TRUE;
            // No BULK_CONTINUATION: libusb prefers it to NO_PACKET_SIZE_LIM
            // and would split large bulk transfers into 16 KiB URBs.
            const uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM
                                   | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            std::memcpy (caps->data, &value, sizeof value);
            unrefData (caps);
            ok();
            return TRUE;
        }

        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_DISCONNECT_CLAIM:
        {
            unsigned number = 0;
            if (!readArgument (arg, &number, sizeof number))
                return fail (EFAULT), TRUE;
            if (node.identity->findInterface (number) == nullptr)
                return fail (ENOENT), TRUE;
            auto held = node.claims.find (number);
            if (held != node.claims.end() && held->second != client)
                return fail (EBUSY), TRUE;
            if (const int refused = claimCheck (number))
                return fail (refused), TRUE;
            node.claims[number] = UMOCKDEV_IOCTL_CLIENT (g_object_ref (client));
            ok();
            return TRUE;
        }

        case USBDEVFS_RELEASEINTERFACE:
        {
            unsigned number = 0;
            if (!readArgument (arg, &number, sizeof number))
                return fail (EFAULT), TRUE;
            auto held = node.claims.find (number);
            if (held == node.claims.end() || held->second != client)
                return fail (node.plugged ? EINVAL : ENODEV), TRUE;
            g_object_unref (held->second);
            node.claims.erase (held);
            ok();
            return TRUE;
        }

        case USBDEVFS_SETINTERFACE:
        {
            usbdevfs_setinterface s {};
            if (!readArgument (arg, &s, sizeof s))
                return fail (EFAULT), TRUE;
            if (node.identity->findInterface (s.interface) == nullptr || s.altsetting != 0)
                return fail (EINVAL), TRUE;
            ok();
            return TRUE;
        }

        case USBDEVFS_SETCONFIGURATION:
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP:
        case USBDEVFS_RESET:
            ok();
            return TRUE;

        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            fail (ENODATA); // no kernel driver is bound to any interface
            return TRUE;

        case USBDEVFS_GET_SPEED:
            ok (timing == Timing::fullSpeed ? 2 : 3); // USB_SPEED_FULL, USB_SPEED_HIGH
            return TRUE;

        case USBDEVFS_CONTROL:
            syncControl (node, client, arg);
            return TRUE;

        case USBDEVFS_SUBMITURB:
            submit (node, client, arg);
            return TRUE;

        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            reap (node, client, arg);
            return TRUE;

        case USBDEVFS_DISCARDURB:
            discard (node, client, arg);
            return TRUE;

        default:
            fail (ENOTTY);
            return TRUE;
    }
}

void DeviceCore::clientVanished (Node& node, UMockdevIoctlClient* client)
{
    std::lock_guard<std::mutex> lock (mutex);
    dropClient (node, client);
}

void DeviceCore::purgeClosedClients (Node& node)
{
    // A client that closed its node (or exited) loses its claims and URBs,
    // as the kernel does on close.
    std::vector<UMockdevIoctlClient*> closed;
    auto check = [&] (UMockdevIoctlClient* c) {
        if (!umockdev_ioctl_client_get_connected (c) && std::find (closed.begin(), closed.end(), c) == closed.end())
            closed.push_back (c);
    };
    for (auto* list : { &node.pending, &node.done, &node.timed })
        for (Urb* u : *list)
            check (u->client);
    for (auto& claim : node.claims)
        check (claim.second);
    for (auto* c : closed)
        dropClient (node, c);
}

void DeviceCore::dropClient (Node& node, UMockdevIoctlClient* client)
{
    for (auto* list : { &node.pending, &node.done, &node.timed })
    {
        for (auto it = list->begin(); it != list->end();)
        {
            if ((*it)->client == client)
            {
                freeUrb (*it);
                it = list->erase (it);
            }
            else
                ++it;
        }
    }
    for (auto it = node.claims.begin(); it != node.claims.end();)
    {
        if (it->second == client)
        {
            g_object_unref (it->second);
            it = node.claims.erase (it);
        }
        else
            ++it;
    }
    updateReady (node);
}

void DeviceCore::submit (Node& node, UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    UMockdevIoctlData* data = resolve (arg, 0, sizeof (usbdevfs_urb));
    if (data == nullptr)
    {
        umockdev_ioctl_client_complete (client, -1, EFAULT);
        return;
    }
    auto* raw = reinterpret_cast<usbdevfs_urb*> (data->data);
    const bool control = raw->type == USBDEVFS_URB_TYPE_CONTROL;
    const bool bulk = raw->type == USBDEVFS_URB_TYPE_BULK || raw->type == USBDEVFS_URB_TYPE_INTERRUPT;
    int refused = 0;
    if (!control && !bulk)
        refused = EINVAL;
    else if (raw->buffer_length < 0 || (control && raw->buffer_length < 8))
        refused = EINVAL;
    else if (control && raw->endpoint != 0)
        refused = ENOENT;
    else if (bulk && !node.identity->hasEndpoint (raw->endpoint))
        refused = ENOENT;
    if (refused != 0)
    {
        unrefData (data);
        umockdev_ioctl_client_complete (client, -1, refused);
        return;
    }

    auto* urb = new Urb;
    urb->client = UMOCKDEV_IOCTL_CLIENT (g_object_ref (client));
    urb->data = data;
    urb->clientAddress = data->client_addr;
    urb->type = raw->type;
    urb->endpoint = raw->endpoint;
    urb->length = size_t (raw->buffer_length);
    if (urb->length > 0)
        urb->buffer = resolve (data, offsetof (usbdevfs_urb, buffer), urb->length);
    if (urb->length > 0 && urb->buffer == nullptr)
    {
        freeUrb (urb);
        umockdev_ioctl_client_complete (client, -1, EFAULT);
        return;
    }
    ++transfers;
    // Accept the URB first: its data goes back to the client only when reaped.
    umockdev_ioctl_client_complete (client, 0, 0);
    process (node, urb);
}

void DeviceCore::process (Node& node, Urb* urb)
{
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL)
    {
        uint8_t* b = urb->bytes();
        Setup s;
        s.requestType = b[0];
        s.request = b[1];
        s.value = uint16_t (b[2] | b[3] << 8);
        s.index = uint16_t (b[4] | b[5] << 8);
        s.length = uint16_t (b[6] | b[7] << 8);
        s.length = uint16_t (std::min<size_t> (s.length, urb->length - 8));

        controlRequests.push_back ({ s.requestType, s.request, s.value, s.index, s.length });
        // The device sees the request at once; the host learns the answer when the
        // transfer's bus time has passed.
        handledEnd = reserveFrames (fullSpeed::controlFrames (s.length));
        if (auto action = matchFault (TransferType::Control, s.isIn() ? Direction::In : Direction::Out, s.type() == 0))
            return applyFault (node, urb, *action);
        if (!s.isIn() && !accountOut (s.length))
            return holdAndUnplug (node, urb);
        size_t actual = s.isIn() ? 0 : s.length;
        const bool accepted = control (s, b + 8, actual);
        finish (node, urb, accepted ? 0 : -EPIPE, accepted ? actual : 0, handledEnd);
        return;
    }

    const bool in = (urb->endpoint & 0x80) != 0;
    if (in)
    {
        if (auto action = matchFault (TransferType::Bulk, Direction::In, false))
        {
            handledEnd = reserveFrames (1);
            return applyFault (node, urb, *action);
        }
        node.pending.push_back (urb);
        matchIn (node);
        return;
    }
    handledEnd = reserveFrames (fullSpeed::bulkFrames (urb->length));
    if (auto action = matchFault (TransferType::Bulk, Direction::Out, false))
        return applyFault (node, urb, *action);
    if (!accountOut (urb->length))
        return holdAndUnplug (node, urb);
    const int status = bulkOut (urb->endpoint, urb->bytes(), urb->length);
    finish (node, urb, status, status == 0 ? urb->length : 0, handledEnd);
    // A request may have produced an answer for a waiting IN URB.
    if (current == &node)
        matchIn (node);
}

// Answered at once, also with timing: libusb sends its control transfers as URBs, so only other
// clients come here.
void DeviceCore::syncControl (Node& /*node*/, UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    UMockdevIoctlData* ctrl = resolve (arg, 0, sizeof (usbdevfs_ctrltransfer));
    if (ctrl == nullptr)
    {
        umockdev_ioctl_client_complete (client, -1, EFAULT);
        return;
    }
    usbdevfs_ctrltransfer t;
    std::memcpy (&t, ctrl->data, sizeof t);
    Setup s { t.bRequestType, t.bRequest, t.wValue, t.wIndex, t.wLength };
    UMockdevIoctlData* buffer = s.length > 0 ? resolve (ctrl, offsetof (usbdevfs_ctrltransfer, data), s.length) : nullptr;
    if (s.length > 0 && buffer == nullptr)
    {
        unrefData (ctrl);
        umockdev_ioctl_client_complete (client, -1, EFAULT);
        return;
    }
    ++transfers;
    std::vector<uint8_t> scratch (s.length);
    if (buffer != nullptr)
        std::memcpy (scratch.data(), buffer->data, s.length);

    int error = 0;
    size_t actual = s.isIn() ? 0 : s.length;
    controlRequests.push_back ({ s.requestType, s.request, s.value, s.index, s.length });
    if (auto action = matchFault (TransferType::Control, s.isIn() ? Direction::In : Direction::Out, s.type() == 0))
        error = *action == FaultAction::Stall ? EPIPE : *action == FaultAction::Fail ? EPROTO : ETIMEDOUT;
    else
    {
        if (!s.isIn() && !accountOut (s.length))
        {
            error = ENODEV;
            scheduleReconnect (-1);
        }
        else if (!control (s, scratch.data(), actual))
            error = EPIPE;
    }
    if (error == 0 && s.isIn() && buffer != nullptr)
        std::memcpy (buffer->data, scratch.data(), actual);
    unrefData (buffer);
    unrefData (ctrl);
    if (error != 0)
        umockdev_ioctl_client_complete (client, -1, error);
    else
        umockdev_ioctl_client_complete (client, long (actual), 0);
}

void DeviceCore::reap (Node& node, UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    auto it = std::find_if (node.done.begin(), node.done.end(), [client] (Urb* u) { return u->client == client; });
    if (it == node.done.end())
    {
        umockdev_ioctl_client_complete (client, -1, node.plugged ? EAGAIN : ENODEV);
        return;
    }
    Urb* urb = *it;
    node.done.erase (it);
    auto* raw = reinterpret_cast<usbdevfs_urb*> (urb->data->data);
    raw->status = urb->status;
    raw->actual_length = int (urb->actual);

    UMockdevIoctlData* pointer = resolve (arg, 0, sizeof (void*));
    if (pointer == nullptr)
    {
        freeUrb (urb);
        updateReady (node);
        umockdev_ioctl_client_complete (client, -1, EFAULT);
        return;
    }
    umockdev_ioctl_data_set_ptr (pointer, 0, urb->data);
    umockdev_ioctl_client_complete (client, 0, 0);
    unrefData (pointer);
    freeUrb (urb);
    updateReady (node);
}

void DeviceCore::discard (Node& node, UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    unsigned long address = 0;
    std::memcpy (&address, arg->data, sizeof address);
    auto ofClient = [&] (Urb* u) { return u->client == client && u->clientAddress == address; };
    std::deque<Urb*>* list = &node.pending;
    auto it = std::find_if (list->begin(), list->end(), ofClient);
    if (it == list->end())
    {
        list = &node.timed; // cancelled while its bus time runs
        it = std::find_if (list->begin(), list->end(), ofClient);
    }
    if (it == list->end())
    {
        umockdev_ioctl_client_complete (client, -1, EINVAL);
        return;
    }
    Urb* urb = *it;
    list->erase (it);
    urb->status = -ENOENT;
    urb->actual = 0;
    node.done.push_back (urb);
    updateReady (node);
    umockdev_ioctl_client_complete (client, 0, 0);
}

bool DeviceCore::control (const Setup& s, uint8_t* data, size_t& actual)
{
    auto reply = [&] (const std::vector<uint8_t>& bytes) {
        actual = std::min<size_t> (bytes.size(), s.length);
        std::memcpy (data, bytes.data(), actual);
        return true;
    };
    if (s.type() != 0)
        return handleRequest (s, data, actual);

    const UsbIdentity& id = identity();
    switch (s.request)
    {
        case 0: // GET_STATUS
            return s.isIn() ? reply ({ 0, 0 }) : false;
        case 1: // CLEAR_FEATURE
        case 3: // SET_FEATURE
        case 5: // SET_ADDRESS
        case 9: // SET_CONFIGURATION
            return !s.isIn();
        case 6: // GET_DESCRIPTOR
        {
            if (!s.isIn())
                return false;
            if (s.recipient() != 0)
                return handleRequest (s, data, actual);
            const uint8_t type = uint8_t (s.value >> 8), index = uint8_t (s.value & 0xFF);
            switch (type)
            {
                case 1: return reply (id.device);
                case 2: return index == 0 ? reply (id.config) : false;
                case 3:
                    if (index == 0)
                        return reply ({ 4, 3, 0x09, 0x04 });
                    if (index < id.strings.size() && !id.strings[index].empty())
                        return reply (stringDescriptor (id.strings[index]));
                    return false;
                case 6: // a full-speed-only device has no other speed to describe
                    return timing == Timing::instant && reply (deviceQualifier (id.device));
                default: return false;
            }
        }
        case 8: // GET_CONFIGURATION
            return s.isIn() ? reply ({ 1 }) : false;
        case 10: // GET_INTERFACE
            return s.isIn() ? reply ({ 0 }) : false;
        case 11: // SET_INTERFACE
            return !s.isIn() && s.value == 0 && id.findInterface (s.index) != nullptr;
        default:
            return false;
    }
}

// An injected fault on a submitted URB: a stall or error completes it at once; a URB that
// never answers stays pending until the client cancels it or the device goes away.
void DeviceCore::applyFault (Node& node, Urb* urb, FaultAction action)
{
    switch (action)
    {
        case FaultAction::Stall: finish (node, urb, -EPIPE, 0, handledEnd); return;
        case FaultAction::Fail: finish (node, urb, -EPROTO, 0, handledEnd); return;
        case FaultAction::NeverAnswer: urb->stuck = true; node.pending.push_back (urb); return;
        case FaultAction::Unplug: holdAndUnplug (node, urb); return;
    }
}

// The device disappears while this URB is in flight (-ENODEV for the client).
void DeviceCore::holdAndUnplug (Node& node, Urb* urb)
{
    urb->stuck = true;
    node.pending.push_back (urb);
    scheduleReconnect (-1);
}

std::optional<FaultAction> DeviceCore::matchFault (TransferType type, Direction dir, bool standard)
{
    for (auto it = faults.begin(); it != faults.end(); ++it)
    {
        const TransferFault& f = it->fault;
        if (f.type != TransferType::Any && f.type != type)
            continue;
        if (f.direction != Direction::Any && f.direction != dir)
            continue;
        if (standard && !f.countStandardRequests)
            continue;
        if (++it->seen >= std::max (1u, f.nth))
        {
            const FaultAction action = f.action;
            faults.erase (it);
            return action;
        }
    }
    return std::nullopt;
}

bool DeviceCore::accountOut (size_t bytes)
{
    outBytes += bytes;
    if (unplugLimit && outBytes > *unplugLimit)
    {
        unplugLimit.reset();
        return false;
    }
    return true;
}

void DeviceCore::finish (Node& node, Urb* urb, int status, size_t actual, Clock::time_point at)
{
    urb->status = status;
    urb->actual = actual;
    if (timing == Timing::instant || at <= Clock::now())
    {
        node.done.push_back (urb);
        updateReady (node);
        return;
    }
    // Bus time is handed out in order, so the list stays sorted by `due`.
    urb->due = at;
    node.timed.push_back (urb);
    bed.timer.at (at, [this, &node] {
        std::lock_guard<std::mutex> lock (mutex);
        completeDue (node);
    });
}

void DeviceCore::completeDue (Node& node)
{
    const auto now = Clock::now();
    bool moved = false;
    while (!node.timed.empty() && node.timed.front()->due <= now)
    {
        node.done.push_back (node.timed.front());
        node.timed.pop_front();
        moved = true;
    }
    if (moved)
        updateReady (node);
}

Clock::time_point DeviceCore::reserveFrames (size_t frames, Clock::time_point earliest)
{
    if (timing == Timing::instant)
        return {};
    const auto start = std::max ({ Clock::now(), busFree, earliest });
    busFree = start + fullSpeed::frame * long (frames);
    return busFree;
}

Clock::time_point DeviceCore::transferEnd() const
{
    return timing == Timing::instant ? Clock::now() : std::max (handledEnd, Clock::now());
}

void DeviceCore::workFor (Clock::duration duration)
{
    if (timing != Timing::instant)
        workDone = transferEnd() + duration;
}

void DeviceCore::queueIn (uint8_t endpoint, std::vector<uint8_t> message)
{
    const auto ready = timing == Timing::instant ? Clock::time_point {} : std::max (transferEnd(), workDone);
    inQueues[endpoint].push_back ({ std::move (message), ready });
    if (current != nullptr)
        matchIn (*current);
}

void DeviceCore::clearIn (uint8_t endpoint)
{
    inQueues.erase (endpoint);
}

void DeviceCore::matchIn (Node& node)
{
    for (auto it = node.pending.begin(); it != node.pending.end();)
    {
        Urb* urb = *it;
        auto queue = inQueues.find (urb->endpoint);
        if (urb->stuck || (urb->endpoint & 0x80) == 0 || queue == inQueues.end() || queue->second.empty())
        {
            ++it;
            continue;
        }
        // A read ends when its buffer is full or the message ends, like a
        // bulk IN transfer that ends on a short packet.
        std::vector<uint8_t>& message = queue->second.front().bytes;
        const auto at = reserveFrames (fullSpeed::bulkFrames (std::min (message.size(), urb->length)),
                                       queue->second.front().ready);
        const size_t n = std::min (message.size(), urb->length);
        if (n > 0)
            std::memcpy (urb->bytes(), message.data(), n);
        if (n == message.size())
            queue->second.pop_front();
        else
            message.erase (message.begin(), message.begin() + std::ptrdiff_t (n));
        it = node.pending.erase (it);
        finish (node, urb, 0, n, at);
    }
    updateReady (node);
}

void DeviceCore::updateReady (Node& node)
{
    const bool ready = !node.done.empty();
    if (ready == node.readySignalled || node.fifoFd < 0)
        return;
    char scratch[fifoSize] = {};
    if (ready)
    {
        // Emptying the FIFO makes it writable: the client's poll wakes up.
        while (read (node.fifoFd, scratch, sizeof scratch) > 0)
        {
        }
    }
    else
    {
        // Filling it makes it unwritable: the client's poll sleeps.
        while (write (node.fifoFd, scratch, sizeof scratch) > 0)
        {
        }
    }
    node.readySignalled = ready;
}

void DeviceCore::freeUrb (Urb* urb)
{
    unrefData (urb->buffer);
    unrefData (urb->data);
    if (urb->client != nullptr)
        g_object_unref (urb->client);
    delete urb;
}

} // namespace vusb
