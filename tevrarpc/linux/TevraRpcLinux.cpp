#include "TevraRpcLinux.h"

#include <libusb.h>

#include <ctime>
#include <mutex>
#include <string>

namespace
{
libusb_context* initialisedContext()
{
    libusb_context* created = nullptr;
    return libusb_init (&created) == LIBUSB_SUCCESS ? created : nullptr;
}

// A context held by the library instance, its enumerators and its devices, so nothing outlives
// the context it came from; the last holder shuts it down.
TevraRpcLinux::ContextHold holdContext (libusb_context* context)
{
    if (context == nullptr)
        return {};

    return TevraRpcLinux::ContextHold (context, libusb_exit);
}

// One context for the whole process, shared by every instance made by create(); a later one
// after the last holder let go starts from a fresh device list.
TevraRpcLinux::ContextHold sharedContext()
{
    static std::mutex mutex;
    static std::weak_ptr<libusb_context> shared;

    const std::lock_guard<std::mutex> lock (mutex);
    auto context = shared.lock();

    if (context == nullptr)
    {
        context = holdContext (initialisedContext());
        shared = context;
    }

    return context;
}

constexpr size_t identityStringMaxChars = 128;
constexpr size_t interfaceStringMaxChars = 256;

// GET_DESCRIPTOR for a string with language id 0; false when the request fails.
bool readStringDescriptor (libusb_device_handle* handle, uint8_t index, size_t maxChars, std::string& text)
{
    const size_t requestLength = 2 * maxChars + 2;
    std::string reply (requestLength, '\0');
    auto* bytes = reinterpret_cast<unsigned char*> (reply.data());

    // The value holds the descriptor type 3 in its high byte and the index in its low byte, so
    // index 2 asks for 0x0302. The result is a byte count, or negative on failure.
    const int received = libusb_control_transfer (handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                                  static_cast<uint16_t> (0x0300 | index), 0,
                                                  bytes, static_cast<uint16_t> (requestLength),
                                                  TevraRpcLinux::transferTimeoutMs);
    if (received < 0)
        return false;

    std::string decoded (maxChars + 1, '\0');
    TevraRpcCore::decodeStringDescriptor (bytes, static_cast<size_t> (received), maxChars, decoded.data());
    // Going through c_str() cuts the text at the first NUL; decoded itself keeps its full maxChars
    // + 1 length, so an empty string would not look empty.
    text.assign (decoded.c_str());
    return true;
}

// Identity strings: index 0, a failed request and an empty string all mean "no string".
std::string readIdentityString (libusb_device_handle* handle, uint8_t index)
{
    std::string text;

    if (index == 0 || ! readStringDescriptor (handle, index, identityStringMaxChars, text))
        return {};

    return text;
}

const char* nullIfEmpty (const std::string& text)
{
    return text.empty() ? nullptr : text.c_str();
}

// The descriptor checks of the RPC interface that need nothing opened or claimed.
bool hasRpcShape (const libusb_interface_descriptor& candidate)
{
    return candidate.bNumEndpoints == 2 && candidate.bInterfaceClass == 0xFF && candidate.bInterfaceSubClass == 0x44
           && candidate.bInterfaceProtocol == 0x00 && candidate.iInterface != 0;
}

// The bulk IN and OUT endpoints of the interface (the last of each wins); false when one is missing.
bool findBulkPipes (const libusb_interface_descriptor& candidate, uint8_t& bulkIn, uint8_t& bulkOut)
{
    bulkIn = 0;
    bulkOut = 0;

    for (int e = 0; e < candidate.bNumEndpoints; ++e)
    {
        const libusb_endpoint_descriptor& endpoint = candidate.endpoint[e];

        if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK)
            continue;

        if ((endpoint.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN)
            bulkIn = endpoint.bEndpointAddress;
        else
            bulkOut = endpoint.bEndpointAddress;
    }

    return bulkIn != 0 && bulkOut != 0;
}

// The checks after the claim: both bulk pipes and the interface string ending in "(RPC)".
bool passesRpcChecks (libusb_device_handle* handle, const libusb_interface_descriptor& candidate,
                      uint8_t& bulkIn, uint8_t& bulkOut)
{
    std::string interfaceString;

    return findBulkPipes (candidate, bulkIn, bulkOut)
           && readStringDescriptor (handle, candidate.iInterface, interfaceStringMaxChars, interfaceString)
           && TevraRpcCore::isRpcInterfaceString (interfaceString.c_str());
}
} // namespace

//==============================================================================
TevraRpc* createTevraRpc (int interfaceVersion)
{
    if (interfaceVersion != 0x100)
        return nullptr;

    return TevraRpcLinux::create();
}

TevraRpcLinux* TevraRpcLinux::create()
{
    auto context = sharedContext();
    return context == nullptr ? nullptr : new TevraRpcLinux (std::move (context));
}

TevraRpcLinux* TevraRpcLinux::createOnOwnContext()
{
    auto context = holdContext (initialisedContext());
    return context == nullptr ? nullptr : new TevraRpcLinux (std::move (context));
}

TevraRpcLinux::TevraRpcLinux (ContextHold usbContext)
    : secondsPerTick (1.0e-9), context (std::move (usbContext))
{
}

TevraRpcLinux::~TevraRpcLinux() = default;

double TevraRpcLinux::seconds()
{
    timespec now {};
    clock_gettime (CLOCK_MONOTONIC, &now);
    // 5 s and 250000000 ns make 5.25e9 ticks, or 5.25 seconds. The monotonic clock has no calendar
    // meaning, so only differences between two calls are useful.
    return (static_cast<double> (now.tv_sec) * 1.0e9 + static_cast<double> (now.tv_nsec)) * secondsPerTick;
}

TevraRpc::Enumerator* TevraRpcLinux::createEnumerator (uint16_t vendorId, uint16_t productId)
{
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list (context.get(), &list);

    if (count < 0)
        return nullptr;

    // The enumerator keeps the list's reference on each device and drops them one by one.
    std::vector<libusb_device*> devices (list, list + count);
    libusb_free_device_list (list, 0);

    return new Enumerator_Linux (context, std::move (devices), vendorId, productId);
}

//==============================================================================
TevraRpcLinux::Enumerator_Linux::Enumerator_Linux (ContextHold usbContext, std::vector<libusb_device*> deviceList,
                                                   uint16_t vendorId, uint16_t productId)
    : context (std::move (usbContext)), devices (std::move (deviceList)), vendorIdFilter (vendorId),
      productIdFilter (productId)
{
}

TevraRpcLinux::Enumerator_Linux::~Enumerator_Linux()
{
    for (; position < devices.size(); ++position)
        libusb_unref_device (devices[position]);
}

bool TevraRpcLinux::Enumerator_Linux::hasCurrent() const
{
    return position < devices.size();
}

// True means that another list entry is there, not that it can be opened; with two devices the
// first call returns true and the second false.
bool TevraRpcLinux::Enumerator_Linux::next()
{
    if (! hasCurrent())
        return false;

    libusb_unref_device (devices[position]);
    ++position;
    return hasCurrent();
}

TevraRpc::UsbDevice* TevraRpcLinux::Enumerator_Linux::currentDevice()
{
    for (; hasCurrent(); next())
        if (auto* device = openRpcDevice (context, devices[position]))
            return device;

    return nullptr;
}

TevraRpcLinux::UsbDevice_Linux* TevraRpcLinux::Enumerator_Linux::openRpcDevice (const ContextHold& context,
                                                                                libusb_device* device)
{
    libusb_device_descriptor descriptor {};

    if (libusb_get_device_descriptor (device, &descriptor) != LIBUSB_SUCCESS)
        return nullptr;

    libusb_device_handle* handle = nullptr;

    if (libusb_open (device, &handle) != LIBUSB_SUCCESS)
        return nullptr;

    libusb_config_descriptor* config = nullptr;

    if (libusb_get_active_config_descriptor (device, &config) != LIBUSB_SUCCESS)
    {
        libusb_close (handle);
        return nullptr;
    }

    int claimedInterface = -1;
    uint8_t inPipe = 0, outPipe = 0;

    for (int i = 0; i < config->bNumInterfaces && claimedInterface < 0; ++i)
    {
        if (config->interface[i].num_altsetting < 1)
            continue;

        // The default alternate setting is the one in use once the interface is claimed.
        const libusb_interface_descriptor& candidate = config->interface[i].altsetting[0];

        if (! hasRpcShape (candidate))
            continue;

        const int number = candidate.bInterfaceNumber;

        // An interface someone else holds fails here and is passed over.
        if (libusb_claim_interface (handle, number) != LIBUSB_SUCCESS)
            continue;

        uint8_t bulkIn = 0, bulkOut = 0;

        if (passesRpcChecks (handle, candidate, bulkIn, bulkOut))
        {
            claimedInterface = number;
            inPipe = bulkIn;
            outPipe = bulkOut;
        }
        else
        {
            libusb_release_interface (handle, number);
        }
    }

    libusb_free_config_descriptor (config);

    if (claimedInterface < 0)
    {
        libusb_close (handle);
        return nullptr;
    }

    const std::string manufacturer = readIdentityString (handle, descriptor.iManufacturer);
    const std::string product = readIdentityString (handle, descriptor.iProduct);
    const std::string serialNumber = readIdentityString (handle, descriptor.iSerialNumber);

    return new UsbDevice_Linux (context, handle, claimedInterface, inPipe, outPipe,
                                descriptor.idVendor, descriptor.idProduct, descriptor.bcdDevice,
                                nullIfEmpty (manufacturer), nullIfEmpty (product), nullIfEmpty (serialNumber));
}

//==============================================================================
TevraRpcLinux::UsbDevice_Linux::UsbDevice_Linux (ContextHold usbContext, libusb_device_handle* openHandle,
                                                 int claimedInterface,
                                                 uint8_t bulkInPipe, uint8_t bulkOutPipe,
                                                 uint16_t vendorId, uint16_t productId, uint16_t releaseNumber,
                                                 const char* manufacturer, const char* product,
                                                 const char* serialNumber)
    : UsbDevice_Core (vendorId, productId, releaseNumber, manufacturer, product, serialNumber),
      context (std::move (usbContext)),
      handle (openHandle),
      interfaceNumber (claimedInterface),
      inPipe (bulkInPipe),
      outPipe (bulkOutPipe)
{
}

TevraRpcLinux::UsbDevice_Linux::~UsbDevice_Linux()
{
    libusb_release_interface (handle, interfaceNumber);
    libusb_close (handle);
}

bool TevraRpcLinux::UsbDevice_Linux::pipeWrite (const void* data, uint32_t length)
{
    int transferred = 0;
    // libusb only reads from an OUT transfer's buffer.
    auto* bytes = const_cast<unsigned char*> (static_cast<const unsigned char*> (data));

    const int status = libusb_bulk_transfer (handle, outPipe, bytes, static_cast<int> (length), &transferred,
                                             transferTimeoutMs);

    if (status != LIBUSB_SUCCESS)
        lastError = status;

    return status == LIBUSB_SUCCESS && static_cast<uint32_t> (transferred) == length;
}

// A short read is a success, which transact() relies on when it asks for 512 bytes and the
// response is smaller. On failure received stays 0, even if some bytes arrived.
bool TevraRpcLinux::UsbDevice_Linux::pipeRead (void* buffer, uint32_t maxLength, uint32_t& received)
{
    int transferred = 0;
    received = 0;

    const int status = libusb_bulk_transfer (handle, inPipe, static_cast<unsigned char*> (buffer),
                                             static_cast<int> (maxLength), &transferred, transferTimeoutMs);

    if (status != LIBUSB_SUCCESS)
    {
        lastError = status;
        return false;
    }

    received = static_cast<uint32_t> (transferred);
    return true;
}

// Bus 1 with ports 2 and 4 gives "1-2.4". A device without port numbers, or a failed query with a
// negative depth, skips the loop and yields the bus number alone.
std::string TevraRpcLinux::busPathOf (libusb_device* device)
{
    uint8_t ports[8] = {};
    const int depth = libusb_get_port_numbers (device, ports, static_cast<int> (sizeof (ports)));

    std::string path = std::to_string (libusb_get_bus_number (device));

    for (int i = 0; i < depth; ++i)
        path += (i == 0 ? "-" : ".") + std::to_string (ports[i]);

    return path;
}

std::string TevraRpcLinux::UsbDevice_Linux::busPath() const
{
    return busPathOf (libusb_get_device (handle));
}

int TevraRpcLinux::UsbDevice_Linux::busAddress() const
{
    return libusb_get_device_address (libusb_get_device (handle));
}

bool TevraRpcLinux::mayCarryRpcInterface (libusb_device* device)
{
    libusb_config_descriptor* config = nullptr;

    if (libusb_get_active_config_descriptor (device, &config) != LIBUSB_SUCCESS)
        return false;

    bool shaped = false;

    for (int i = 0; i < config->bNumInterfaces && ! shaped; ++i)
        shaped = config->interface[i].num_altsetting >= 1 && hasRpcShape (config->interface[i].altsetting[0]);

    libusb_free_config_descriptor (config);
    return shaped;
}

bool TevraRpcLinux::rpcInterfaceHeld (libusb_device_handle* handle)
{
    libusb_config_descriptor* config = nullptr;

    if (libusb_get_active_config_descriptor (libusb_get_device (handle), &config) != LIBUSB_SUCCESS)
        return false;

    bool held = false;

    for (int i = 0; i < config->bNumInterfaces && ! held; ++i)
    {
        if (config->interface[i].num_altsetting < 1 || ! hasRpcShape (config->interface[i].altsetting[0]))
            continue;

        const libusb_interface_descriptor& candidate = config->interface[i].altsetting[0];
        const int claimed = libusb_claim_interface (handle, candidate.bInterfaceNumber);

        // Free after all (its holder let go since the search): not held.
        if (claimed == LIBUSB_SUCCESS)
        {
            libusb_release_interface (handle, candidate.bInterfaceNumber);
            continue;
        }

        uint8_t bulkIn = 0, bulkOut = 0;
        held = claimed == LIBUSB_ERROR_BUSY && passesRpcChecks (handle, candidate, bulkIn, bulkOut);
    }

    libusb_free_config_descriptor (config);
    return held;
}
