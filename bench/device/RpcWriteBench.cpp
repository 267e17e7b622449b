// 16 MiB RPC write into the emulated "Plimo": host time per chunk without the 50 ms pauses, and
// the peak resident set size.
#include "BenchSupport.h"

#include "DeviceDiscovery.h"
#include "RpcProgramming.h"

namespace
{
// A range that takes every page at once: what is left is this program's own work per chunk.
class InstantRange : public TevraRpc::TevraProgrammer::RangeInfo
{
public:
    InstantRange() { end = 1u << 24; }
    bool setAddress (uint32_t) override { return true; }
    bool writePages (const void* data, uint32_t, uint32_t) override { return data != nullptr; }
    bool finishRange() override { return true; }
    bool finishProgramming() override { return true; }
    uint32_t pageSizeWords() const override { return 256; }
};
} // namespace

int main (int argc, char** argv)
{
    if (! vusb::ensurePreloaded (argc, argv) && ! vusb::isPreloaded())
    {
        std::fprintf (stderr, "needs libumockdev-preload.so.0\n");
        return 1;
    }

    const size_t size = 16u << 20;
    vusb::Testbed testbed;
    auto& plimo = testbed.addPlimo();
    const auto image = bench::image (size);

    tevra::DeviceDiscovery discovery;
    if (discovery.scanDevices().kind != tevra::DeviceKind::rpc)
    {
        std::fprintf (stderr, "Plimo not found\n");
        return 1;
    }

    auto* range = discovery.rpc().rangeForTarget (2);  // the sound range holds 32 MiB
    const long rssBefore = bench::peakRssKiB();

    int chunks = 0;
    tevra::RpcWriteCallbacks callbacks;
    callbacks.wait = [&] (std::chrono::milliseconds) { ++chunks; };  // the 50 ms pauses left out

    const double start = bench::now();
    const auto result = tevra::writeRange (range, image.data(), image.size(), callbacks);
    const double seconds = bench::now() - start;
    const bool ok = result.ok() && plimo.flash (plimo.config().ranges[1].startByte(), size) == image;

    std::printf ("RPC write of %zu bytes into the emulated Plimo (page 256 words)\n", size);
    std::printf ("  chunks               : %d of %u pages (%u bytes)\n", chunks,
                 result.plan.pagesPerChunk, result.plan.chunkWords * 2);
    std::printf ("  host time, no pauses : %7.3f s  %6.2f MiB/s  (%s)\n", seconds, 16.0 / seconds,
                 ok ? "flash verified" : "FAILED");
    std::printf ("  per chunk            : %7.2f ms (+ 50 ms pause each: %.1f s in all)\n",
                 1000.0 * seconds / chunks, 0.05 * chunks);
    std::printf ("  peak RSS             : %ld KiB before the write, %ld KiB after (image %zu KiB, emulated flash in-process)\n",
                 rssBefore, bench::peakRssKiB(), size / 1024);

    InstantRange instant;
    const auto noWait = [] (std::chrono::milliseconds) {};
    tevra::RpcWriteCallbacks instantCallbacks;
    instantCallbacks.wait = noWait;
    const int rounds = 20;
    const double instantStart = bench::now();
    for (int i = 0; i < rounds; ++i)
        tevra::writeRange (&instant, image.data(), image.size(), instantCallbacks);
    const double instantSeconds = (bench::now() - instantStart) / rounds;
    std::printf ("  own work per chunk   : %7.1f us (the same write into a range that takes pages at once)\n",
                 1e6 * instantSeconds / chunks);
    return ok ? 0 : 2;
}
