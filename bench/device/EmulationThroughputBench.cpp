// Throughput of the USB emulation itself, through an unmodified libusb client: 64 KiB bulk OUT
// transfers to the "Plimo", 2060-byte DFU_DNLOAD + DFU_GETSTATUS pairs to the "Tarvo Pro", and
// the CPU an idle wait costs. CPU time covers both sides (client and emulation share the
// process), so it shows the cost apart from the machine's load.
#include "BenchSupport.h"

#include <libusb.h>

#include <ctime>

namespace
{
struct Usb
{
    Usb() { libusb_init (&context); }
    ~Usb()
    {
        if (handle != nullptr)
            libusb_close (handle);
        libusb_exit (context);
    }

    bool open (uint16_t vendor, uint16_t product, int interface)
    {
        if (handle != nullptr)
            libusb_close (handle);
        handle = libusb_open_device_with_vid_pid (context, vendor, product);
        return handle != nullptr && libusb_claim_interface (handle, interface) == 0;
    }

    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
};

double cpuSeconds() { return double (std::clock()) / CLOCKS_PER_SEC; }
} // namespace

int main (int argc, char** argv)
{
    if (! vusb::ensurePreloaded (argc, argv) && ! vusb::isPreloaded())
    {
        std::fprintf (stderr, "needs libumockdev-preload.so.0\n");
        return 1;
    }

    vusb::Testbed testbed;
    testbed.addPlimo();
    vusb::TarvoConfig config;
    config.startMode = vusb::TarvoMode::Dfu;
    testbed.addTarvo (config);

    Usb usb;
    if (! usb.open (0x1ACC, 0x1A87, 1))
    {
        std::fprintf (stderr, "the emulated Plimo did not open\n");
        return 1;
    }

    std::vector<uint8_t> big (65536, 0x11);
    int transfers = 0;
    double cpu = cpuSeconds();
    double start = bench::now();
    while (bench::now() - start < 1.0)
    {
        int n = 0;
        if (libusb_bulk_transfer (usb.handle, 0x01, big.data(), int (big.size()), &n, 2000) != 0 || n != 65536)
        {
            std::fprintf (stderr, "bulk OUT failed\n");
            return 1;
        }
        ++transfers;
    }
    const double mib = transfers * 65536.0 / (1 << 20) / (bench::now() - start);
    const double bulkCpu = (cpuSeconds() - cpu) / transfers;

    if (! usb.open (0x1ACC, 0x1AA6, 0))
    {
        std::fprintf (stderr, "the emulated Tarvo Pro did not open\n");
        return 1;
    }
    // DFU download blocks, each followed by its status request as a downloader sends them;
    // both count.
    std::vector<uint8_t> block (2060, 0x22), status (6);
    transfers = 0;
    cpu = cpuSeconds();
    start = bench::now();
    while (bench::now() - start < 1.0)
    {
        if (libusb_control_transfer (usb.handle, 0x21, 1, uint16_t (transfers), 0, block.data(), 2060, 2000) != 2060
            || libusb_control_transfer (usb.handle, 0xA1, 3, 0, 0, status.data(), 6, 2000) != 6)
        {
            std::fprintf (stderr, "DFU exchange failed\n");
            return 1;
        }
        transfers += 2;
    }
    const double controls = transfers / (bench::now() - start);
    const double controlCpu = (cpuSeconds() - cpu) / transfers;

    // An idle wait: a bulk IN that nobody answers, for one second.
    if (! usb.open (0x1ACC, 0x1A87, 2))
    {
        std::fprintf (stderr, "the emulated Plimo did not open again\n");
        return 1;
    }
    std::vector<uint8_t> reply (512);
    int n = 0;
    cpu = cpuSeconds();
    const int idle = libusb_bulk_transfer (usb.handle, 0x82, reply.data(), 512, &n, 1000);
    const double idleCpu = cpuSeconds() - cpu;
    if (idle != LIBUSB_ERROR_TIMEOUT)
        std::fprintf (stderr, "the idle wait was answered (%d)\n", idle);

    std::printf ("bulk OUT 64 KiB: %.1f MiB/s (%.2f ms CPU each)\n", mib, bulkCpu * 1000);
    std::printf ("control transfers (2060-byte DNLOAD + GETSTATUS): %.0f/s (%.2f ms CPU each)\n", controls, controlCpu * 1000);
    std::printf ("CPU during a 1 s idle wait: %.1f ms\n", idleCpu * 1000);
    return 0;
}
