// 16 MiB DFU download to the emulated "Tarvo Pro": this program's download against dfu-util's,
// same file, same emulated device, one run each.
#include "BenchSupport.h"

#include "UsbContext.h"
#include "DfuDownload.h"
#include "DfuDevice.h"
#include "UsbWalks.h"

#include <fstream>

int main (int argc, char** argv)
{
    if (! vusb::ensurePreloaded (argc, argv) && ! vusb::isPreloaded())
    {
        std::fprintf (stderr, "needs libumockdev-preload.so.0\n");
        return 1;
    }

    const size_t size = 16u << 20;
    const auto image = bench::image (size);

    vusb::Testbed testbed;
    vusb::TarvoConfig config;
    config.startMode = vusb::TarvoMode::Dfu;
    auto& tarvo = testbed.addTarvo (config);

    // dfu-util, from a file, to the DFU-mode device.
    char path[] = "/tmp/tevra-bench-XXXXXX";
    const int fd = mkstemp (path);
    close (fd);
    std::ofstream (path, std::ios::binary).write (reinterpret_cast<const char*> (image.data()), std::streamsize (size));

    double start = bench::now();
    const int exitCode = bench::runInTestbed (testbed, { "dfu-util", "-d", "1acc:1aa6", "-a", "0", "-D", path });
    const double dfuUtilSeconds = bench::now() - start;
    const bool dfuUtilOk = exitCode == 0 && tarvo.memory() == image;
    std::remove (path);

    // This program: open, then the download with its fixed pauses measured apart.
    tevra::DfuDevice device;
    tevra::OpenStatus opened;
    {
        tevra::UsbContextRef context;
        opened = device.open (context.get(), tevra::tarvoPro().vendorId, tevra::tarvoPro().dfuProductId, {}, tevra::tarvoPro().name).status;
    }
    if (opened != tevra::OpenStatus::opened)
    {
        std::fprintf (stderr, "DFU-mode device not found\n");
        return 1;
    }

    double waited = 0;
    tevra::DfuCallbacks callbacks;
    callbacks.wait = [&] (std::chrono::milliseconds duration)
    {
        const double t = bench::now();
        tevra::sleepFor (duration);
        waited += bench::now() - t;
    };

    std::fflush (stdout);
    const int savedStdout = dup (1);
    std::freopen ("/dev/null", "w", stdout);
    start = bench::now();
    const auto result = tevra::runDfuUpdate (device, image.data(), image.size(), callbacks);
    const double ourSeconds = bench::now() - start;
    std::fflush (stdout);
    dup2 (savedStdout, 1);
    close (savedStdout);

    const bool ourOk = result.ok() && tarvo.memory() == image;
    const double ourTransfer = ourSeconds - waited;

    std::printf ("DFU download of %zu bytes (%zu blocks of 2060) to the emulated Tarvo Pro\n", size, size / 2060 + 1);
    std::printf ("  dfu-util -D          : %7.3f s  %6.2f MiB/s  (%s)\n", dfuUtilSeconds,
                 16.0 / dfuUtilSeconds, dfuUtilOk ? "image verified" : "FAILED");
    std::printf ("  tevra, whole run     : %7.3f s  (%s)\n", ourSeconds, ourOk ? "image verified" : "FAILED");
    std::printf ("  tevra, fixed pauses  : %7.3f s  (1 s before the closing block, 0.2 s before closing)\n", waited);
    std::printf ("  tevra, transfers     : %7.3f s  %6.2f MiB/s\n", ourTransfer, 16.0 / ourTransfer);
    std::printf ("  ratio tevra/dfu-util : %7.3f without the pauses, %.3f with them\n",
                 ourTransfer / dfuUtilSeconds, ourSeconds / dfuUtilSeconds);

    device.close();
    return dfuUtilOk && ourOk ? 0 : 2;
}
