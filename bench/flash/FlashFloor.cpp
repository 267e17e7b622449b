#include "FlashFloor.h"

#include "DfuDownload.h"
#include "RpcProgramming.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

namespace flashfloor
{
namespace
{
constexpr unsigned timeoutMs = 10000;

std::string usbError (const char* what, int code)
{
    return std::string (what) + ": " + libusb_error_name (code);
}

void put16 (uint8_t* at, uint32_t value)
{
    at[0] = uint8_t (value & 0xFF);
    at[1] = uint8_t ((value >> 8) & 0xFF);
}

// One request of the RPC interface: "BUbu", chunk length, chunk count, command, parameter words,
// two zero words, the parameters.
std::vector<uint8_t> rpcHeader (uint16_t command, uint32_t chunkLength, uint32_t chunkCount,
                                const std::vector<uint16_t>& parameters)
{
    std::vector<uint8_t> request (16 + 2 * parameters.size(), 0);
    std::memcpy (request.data(), "BUbu", 4);
    put16 (request.data() + 4, chunkLength);
    put16 (request.data() + 6, chunkCount);
    put16 (request.data() + 8, command);
    put16 (request.data() + 10, uint32_t (parameters.size()));
    for (size_t i = 0; i < parameters.size(); ++i)
        put16 (request.data() + 16 + 2 * i, parameters[i]);
    return request;
}

std::string bulkOut (const Interface& rpc, const uint8_t* data, size_t length)
{
    int moved = 0;
    const int result = libusb_bulk_transfer (rpc.handle, rpc.outEndpoint, const_cast<uint8_t*> (data), int (length),
                                             &moved, timeoutMs);
    if (result != 0)
        return usbError ("bulk OUT", result);
    return size_t (moved) == length ? std::string() : "bulk OUT: short transfer";
}

// Reads the reply to the last request; it must carry status 0.
std::string readReply (const Interface& rpc, const char* what)
{
    uint8_t reply[512];
    int moved = 0;
    const int result = libusb_bulk_transfer (rpc.handle, rpc.inEndpoint, reply, int (sizeof reply), &moved, timeoutMs);
    if (result != 0)
        return usbError (what, result);
    if (moved < 8 || reply[6] != 0 || reply[7] != 0)
        return std::string (what) + ": refused";
    return {};
}

std::string getStatus (const Interface& dfu, uint8_t& state, unsigned& pollMs)
{
    uint8_t reply[6] = {};
    const int moved = libusb_control_transfer (dfu.handle, tevra::dfuClassIn, tevra::dfuGetStatusRequest, 0,
                                               uint16_t (dfu.number), reply, sizeof reply, timeoutMs);
    if (moved != int (sizeof reply))
        return moved < 0 ? usbError ("DFU_GETSTATUS", moved) : "DFU_GETSTATUS: short reply";
    if (reply[0] != 0)
        return "DFU_GETSTATUS: status " + std::to_string (reply[0]);
    state = reply[4];
    pollMs = unsigned (reply[1] | reply[2] << 8 | reply[3] << 16);
    return {};
}
} // namespace

bool openInterface (libusb_context* context, uint16_t vendor, uint16_t product, uint8_t interfaceClass,
                    uint8_t interfaceSubclass, Interface& opened, std::string& error)
{
    opened = {};
    opened.handle = libusb_open_device_with_vid_pid (context, vendor, product);
    if (opened.handle == nullptr)
    {
        error = "no device " + std::to_string (vendor) + ":" + std::to_string (product) + " opened";
        return false;
    }

    libusb_config_descriptor* config = nullptr;
    if (const int result = libusb_get_active_config_descriptor (libusb_get_device (opened.handle), &config); result != 0)
    {
        error = usbError ("configuration descriptor", result);
        closeInterface (opened);
        return false;
    }
    for (int i = 0; i < config->bNumInterfaces && opened.number < 0; ++i)
    {
        const auto& setting = config->interface[i].altsetting[0];
        if (setting.bInterfaceClass != interfaceClass || setting.bInterfaceSubClass != interfaceSubclass)
            continue;
        opened.number = setting.bInterfaceNumber;
        for (int e = 0; e < setting.bNumEndpoints; ++e)
        {
            const auto& endpoint = setting.endpoint[e];
            if ((endpoint.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK)
                continue;
            uint8_t& slot = (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0 ? opened.inEndpoint : opened.outEndpoint;
            if (slot == 0)
                slot = endpoint.bEndpointAddress;
        }
    }
    libusb_free_config_descriptor (config);

    if (opened.number < 0)
    {
        error = "no interface of the class asked for";
        closeInterface (opened);
        return false;
    }
    if (const int result = libusb_claim_interface (opened.handle, opened.number); result != 0)
    {
        error = usbError ("claim", result);
        opened.number = -1;
        closeInterface (opened);
        return false;
    }
    return true;
}

void closeInterface (Interface& opened)
{
    if (opened.handle != nullptr)
    {
        if (opened.number >= 0)
            libusb_release_interface (opened.handle, opened.number);
        libusb_close (opened.handle);
    }
    opened = {};
}

std::string dfuLoop (const Interface& dfu, const uint8_t* image, size_t size, size_t& blocksSent)
{
    blocksSent = 0;
    for (size_t offset = 0;; offset += tevra::dfuBlockSize)
    {
        const size_t length = offset < size ? std::min (tevra::dfuBlockSize, size - offset) : 0;
        const int moved = libusb_control_transfer (dfu.handle, tevra::dfuClassOut, tevra::dfuDownloadRequest,
                                                   uint16_t (blocksSent), uint16_t (dfu.number),
                                                   const_cast<uint8_t*> (image + std::min (offset, size)),
                                                   uint16_t (length), timeoutMs);
        if (moved != int (length))
            return moved < 0 ? usbError ("DFU_DNLOAD", moved) : "DFU_DNLOAD: short transfer";
        ++blocksSent;

        // After a data block the device is ready again in dfuDNLOAD-IDLE; after the closing block
        // it manifests and comes back to dfuIDLE.
        const uint8_t ready = length != 0 ? tevra::dfuStateDownloadIdle : tevra::dfuStateIdle;
        for (int asked = 0;; ++asked)
        {
            uint8_t state = 0;
            unsigned pollMs = 0;
            if (auto error = getStatus (dfu, state, pollMs); ! error.empty())
                return error;
            if (state == ready)
                break;
            if (asked == 100)
                return "DFU_GETSTATUS: still in state " + std::to_string (state);
            if (pollMs != 0)
                std::this_thread::sleep_for (std::chrono::milliseconds (pollMs));
        }
        if (length == 0)
            return {};
    }
}

std::string bulkLoop (const Interface& rpc, uint32_t startWord, uint32_t pageWords, const uint8_t* image,
                      size_t size, BulkPlan& plan)
{
    enum : uint16_t { setAddress = 0x1001, writePages = 0x1003 };

    const uint64_t imageWords = (uint64_t (size) + 1) / 2;
    const auto chunkPlan = tevra::planChunks (pageWords, imageWords);
    plan = { chunkPlan.chunkCount, chunkPlan.pagesPerChunk, pageWords * 2 };
    if (plan.chunks == 0)
        return "nothing to send";

    const auto address = rpcHeader (setAddress, 0, 0, { uint16_t (startWord & 0xFFFF), uint16_t (startWord >> 16) });
    if (auto error = bulkOut (rpc, address.data(), address.size()); ! error.empty())
        return error;
    if (auto error = readReply (rpc, "address"); ! error.empty())
        return error;

    const size_t chunkBytes = size_t (plan.pagesPerChunk) * plan.pageBytes;
    std::vector<uint8_t> lastPage (plan.pageBytes);
    for (size_t offset = 0; offset < size; offset += chunkBytes)
    {
        const size_t bytes = std::min (chunkBytes, size - offset);
        const uint32_t pages = uint32_t ((bytes + plan.pageBytes - 1) / plan.pageBytes);
        const auto header = rpcHeader (writePages, plan.pageBytes, pages, {});
        if (auto error = bulkOut (rpc, header.data(), header.size()); ! error.empty())
            return error;
        for (uint32_t page = 0; page < pages; ++page)
        {
            const size_t at = offset + size_t (page) * plan.pageBytes;
            const uint8_t* data = image + at;
            if (size - at < plan.pageBytes)
            {
                std::fill (lastPage.begin(), lastPage.end(), uint8_t (0xFF));
                std::memcpy (lastPage.data(), data, size - at);
                data = lastPage.data();
            }
            if (auto error = bulkOut (rpc, data, plan.pageBytes); ! error.empty())
                return error;
        }
        if (auto error = readReply (rpc, "page write"); ! error.empty())
            return error;
    }
    return {};
}

bool readFile (const std::string& path, std::vector<uint8_t>& bytes)
{
    std::ifstream in (path, std::ios::binary | std::ios::ate);
    if (! in)
        return false;
    bytes.resize (size_t (in.tellg()));
    in.seekg (0);
    return bool (in.read (reinterpret_cast<char*> (bytes.data()), std::streamsize (bytes.size())));
}
} // namespace flashfloor
