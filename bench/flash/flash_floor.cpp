// The floors as programs, run inside virtual-instrument like any other flashing program:
//   flash_floor dfu FILE
//   flash_floor bulk [--start-word W] [--page-words P] FILE
// "dfu" opens the "Tarvo Pro" in DFU mode, "bulk" the "Plimo" RPC interface (its "sound" range
// and page size by default). The last line of the output says what was sent.
#include "FlashFloor.h"

#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main (int argc, char** argv)
{
    const char* const usage = "usage: flash_floor dfu FILE | flash_floor bulk [--start-word W] [--page-words P] FILE\n";
    if (argc < 3)
    {
        std::fputs (usage, stderr);
        return 2;
    }
    const std::string mode = argv[1];
    uint32_t startWord = 0x80000, pageWords = 256;
    int i = 2;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2)
    {
        const std::string option = argv[i];
        const auto value = uint32_t (std::strtoul (argv[i + 1], nullptr, 0));
        if (option == "--start-word")
            startWord = value;
        else if (option == "--page-words")
            pageWords = value;
        else
        {
            std::fputs (usage, stderr);
            return 2;
        }
    }
    if (i + 1 != argc || (mode != "dfu" && mode != "bulk") || pageWords == 0)
    {
        std::fputs (usage, stderr);
        return 2;
    }

    std::vector<uint8_t> image;
    if (! flashfloor::readFile (argv[i], image) || image.empty())
    {
        std::fprintf (stderr, "flash_floor: cannot read %s\n", argv[i]);
        return 2;
    }

    libusb_context* context = nullptr;
    if (libusb_init (&context) != 0)
        return 1;

    flashfloor::Interface opened;
    std::string error;
    const bool dfu = mode == "dfu";
    if (! flashfloor::openInterface (context, 0x1ACC, dfu ? 0x1AA6 : 0x1A87, dfu ? 0xFE : 0xFF, dfu ? 0x01 : 0x44,
                                     opened, error))
    {
        std::fprintf (stderr, "flash_floor: %s\n", error.c_str());
        libusb_exit (context);
        return 3;
    }

    if (dfu)
    {
        size_t blocks = 0;
        error = flashfloor::dfuLoop (opened, image.data(), image.size(), blocks);
        if (error.empty())
            std::printf ("dfu: %zu bytes, blocks=%zu (the last one empty)\n", image.size(), blocks);
    }
    else
    {
        flashfloor::BulkPlan plan;
        error = flashfloor::bulkLoop (opened, startWord, pageWords, image.data(), image.size(), plan);
        if (error.empty())
            std::printf ("bulk: %zu bytes, chunks=%llu pages_per_chunk=%u page_bytes=%u\n", image.size(),
                         static_cast<unsigned long long> (plan.chunks), plan.pagesPerChunk, plan.pageBytes);
    }
    flashfloor::closeInterface (opened);
    libusb_exit (context);

    if (! error.empty())
    {
        std::fprintf (stderr, "flash_floor: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
