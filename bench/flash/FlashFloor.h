// The least a host program has to send to put an image into the emulated instruments: the floors
// that the flashing programs are measured against. No checks beyond what each transfer returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct libusb_context;
struct libusb_device_handle;

namespace flashfloor
{
struct Interface
{
    libusb_device_handle* handle = nullptr;
    int number = -1;
    uint8_t outEndpoint = 0; // first bulk endpoints of the interface, 0 when it has none
    uint8_t inEndpoint = 0;
};

// Opens the first device vendor:product and claims its first interface of the given class and
// subclass. On failure returns false with `error` set and nothing left open.
bool openInterface (libusb_context* context, uint16_t vendor, uint16_t product, uint8_t interfaceClass,
                    uint8_t interfaceSubclass, Interface& opened, std::string& error);
void closeInterface (Interface& opened);

// DFU_DNLOAD blocks of the size the updater uses, each followed by DFU_GETSTATUS (asked again
// after the poll time while the device reports dfuDNBUSY), then the zero-length block and
// DFU_GETSTATUS until the device is back in dfuIDLE. Empty on success, else what failed.
std::string dfuLoop (const Interface& dfu, const uint8_t* image, size_t size, size_t& blocksSent);

struct BulkPlan
{
    uint64_t chunks = 0;
    uint32_t pagesPerChunk = 0;
    uint32_t pageBytes = 0;
};

// The image in the chunks the updater plans, each page one bulk OUT transfer as the updater sends
// it. The emulated RPC interface keeps only framed data, so the minimum framing goes with it: one
// address request before the first chunk, one page-write header before each chunk and the
// device's short status reply after it. The last page is padded with 0xFF.
std::string bulkLoop (const Interface& rpc, uint32_t startWord, uint32_t pageWords, const uint8_t* image,
                      size_t size, BulkPlan& plan);

bool readFile (const std::string& path, std::vector<uint8_t>& bytes);
} // namespace flashfloor
