// The emulated instruments seen by clients written elsewhere: lsusb and
// dfu-util, run as child processes inside the testbed, and the
// virtual-instrument host program that wraps a command.
#include "VirtualUsbFixture.h"

#include <fstream>
#include <iterator>
#include <random>

namespace
{
using Bytes = std::vector<uint8_t>;

Bytes readFile (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    return Bytes (std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>());
}

void writeFile (const std::string& path, const Bytes& bytes)
{
    std::ofstream out (path, std::ios::binary);
    out.write (reinterpret_cast<const char*> (bytes.data()), std::streamsize (bytes.size()));
}

Bytes randomImage (size_t size)
{
    std::mt19937 random (20260101);
    Bytes image (size);
    for (auto& b : image)
        b = uint8_t (random());
    return image;
}

bool contains (const std::string& text, const std::string& part)
{
    return text.find (part) != std::string::npos;
}

class ForeignClientTest : public VirtualUsbFixture
{
};

TEST_F (ForeignClientTest, LsusbShowsDescriptorsAndStringsOfBothInstruments)
{
    addPlimo();
    addTarvo();
    const auto r = runInTestbed ({ "lsusb", "-v", "-d", "1acc:" });
    ASSERT_EQ (r.exitCode, 0) << r.output;
    for (const char* expected : {
             "ID 1acc:1a87", "ID 1acc:1aa5", "bcdDevice            1.02", "iManufacturer           1 Tevra",
             "iProduct                2 Plimo", "iProduct                2 Tarvo Pro", "iSerial                 3 PL1A87000042",
             "iInterface              4 Plimo (RPC)", "iInterface              4 Tarvo Pro DFU",
             "bInterfaceClass       255", "bInterfaceSubClass     68", "bInterfaceClass       254",
             "MIDIStreaming Interface Descriptor", "Device Firmware Upgrade Interface Descriptor",
             "wTransferSize                    2060 bytes" })
        EXPECT_TRUE (contains (r.output, expected)) << "missing: " << expected << "\n" << r.output;
}

TEST_F (ForeignClientTest, DfuUtilListsBothModes)
{
    struct Case
    {
        vusb::TarvoMode mode;
        const char* line;
    };
    for (const Case c : { Case { vusb::TarvoMode::Dfu, "Found DFU: [1acc:1aa6] ver=0102" },
                          Case { vusb::TarvoMode::Normal, "Found Runtime: [1acc:1aa5] ver=0102" } })
    {
        vusb::TarvoConfig config;
        config.startMode = c.mode;
        auto& tarvo = addTarvo (config, c.mode == vusb::TarvoMode::Dfu ? "dfu" : "normal");
        const auto r = runInTestbed ({ "dfu-util", "-l" });
        EXPECT_EQ (r.exitCode, 0) << r.output;
        EXPECT_TRUE (contains (r.output, c.line)) << r.output;
        tarvo.unplug();
    }
}

TEST_F (ForeignClientTest, DfuUtilDownloadsAndUploadsAMebibyte)
{
    vusb::TarvoConfig config;
    config.startMode = vusb::TarvoMode::Dfu;
    auto& tarvo = addTarvo (config);
    const Bytes image = randomImage (1 << 20);
    const std::string in = scratchDir() + "/image.bin", out = scratchDir() + "/upload.bin";
    writeFile (in, image);

    const auto down = runInTestbed ({ "dfu-util", "-D", in });
    ASSERT_EQ (down.exitCode, 0) << down.output;
    EXPECT_TRUE (tarvo.memory() == image) << "device memory differs from the image";
    const auto blocks = tarvo.downloadBlocks();
    ASSERT_EQ (blocks.size(), (image.size() + 2059) / 2060 + 1);
    EXPECT_EQ (blocks.back().length, 0u);
    EXPECT_EQ (tarvo.dfuState(), vusb::dfu::dfuIDLE);

    const auto up = runInTestbed ({ "dfu-util", "-U", out });
    ASSERT_EQ (up.exitCode, 0) << up.output;
    EXPECT_TRUE (readFile (out) == image) << "uploaded file differs from the image";
}

TEST_F (ForeignClientTest, DfuUtilReportsAnInjectedStatusError)
{
    vusb::TarvoConfig config;
    config.startMode = vusb::TarvoMode::Dfu;
    auto& tarvo = addTarvo (config);
    tarvo.injectDfuStatusError (vusb::dfu::errVERIFY, 2);
    const std::string in = scratchDir() + "/image.bin";
    writeFile (in, randomImage (5 * 2060));
    const auto r = runInTestbed ({ "dfu-util", "-D", in });
    EXPECT_NE (r.exitCode, 0);
    EXPECT_TRUE (contains (r.output, "status(7)")) << r.output;
}

// The host program: instruments from its command line, the command's exit
// code, the control FIFO.
TEST_F (ForeignClientTest, HostProgramRunsACommandInsideItsTestbed)
{
    const std::string host = VIRTUAL_INSTRUMENT;
    const auto listing = runInTestbed ({ host, "--tarvo", "--plimo-no-serial", "--bcd", "0x0103", "--", "lsusb" });
    EXPECT_EQ (listing.exitCode, 0) << listing.output;
    EXPECT_TRUE (contains (listing.output, "ID 1acc:1aa5")) << listing.output;
    EXPECT_TRUE (contains (listing.output, "ID 1acc:1a87")) << listing.output;

    const auto dfu = runInTestbed ({ host, "--tarvo", "--", "dfu-util", "-l" });
    EXPECT_EQ (dfu.exitCode, 0) << dfu.output;
    EXPECT_TRUE (contains (dfu.output, "Found Runtime: [1acc:1aa5] ver=0102")) << dfu.output;

    EXPECT_EQ (runInTestbed ({ host, "--plimo", "--", "sh", "-c", "exit 7" }).exitCode, 7);

    // Plugged late, unplugged and dumped through the control FIFO.
    const std::string control = scratchDir() + "/control", dump = scratchDir() + "/memory.bin";
    const std::string script =
        "lsusb | grep -c 1acc; sleep 1.5; lsusb | grep -c 1acc;"
        "echo 'dump tarvo " + dump + "' > " + control + "; echo 'unplug tarvo' > " + control + "; sleep 0.5;"
        "lsusb | grep -c 1acc; test -f " + dump;
    const auto late = runInTestbed ({ host, "--tarvo-dfu", "--plug-after", "0.5", "--control", control, "--", "sh", "-c", script });
    EXPECT_EQ (late.output, "0\n1\n0\n");
    EXPECT_EQ (late.exitCode, 0);
}

#ifdef TEVRA_FLASH
// Several instruments of a model from one option, each on its own port with its own serial
// number, each addressed by its own name in control lines; listed by tevra-flash.
size_t count (const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find (part); at != std::string::npos; at = text.find (part, at + 1))
        ++n;
    return n;
}

std::string instrumentJson (const std::string& busPath, const std::string& serial)
{
    return "\"busPath\": \"" + busPath + "\", \"serial\": \"" + serial + "\"";
}

TEST_F (ForeignClientTest, HostProgramAttachesSeveralInstrumentsOfAModel)
{
    const std::string host = VIRTUAL_INSTRUMENT, flash = TEVRA_FLASH, control = scratchDir() + "/control";
    // Unplugging is done by the host in its own time: the list is read again until it changes.
    const std::string script = flash + " list --json; echo 'unplug tarvo2' > " + control + "; echo 'unplug plimo1' > "
                               + control + "; for i in $(seq 100); do " + flash + " list --json > " + scratchDir()
                               + "/after; grep -q 1-4 " + scratchDir() + "/after || break; sleep 0.1; done; echo after:; cat "
                               + scratchDir() + "/after";
    const auto r = runInTestbed ({ host, "--plimo", "2", "--tarvo", "3", "--control", control, "--", "sh", "-c", script });
    ASSERT_EQ (r.exitCode, 0) << r.output;
    const auto split = r.output.find ("after:");
    ASSERT_NE (split, std::string::npos) << r.output;
    const std::string before = r.output.substr (0, split), after = r.output.substr (split);

    struct Instrument
    {
        const char* busPath;
        const char* serial;
        bool unplugged;
    };
    for (const auto& i : { Instrument { "1-1", "PL1A87000042", true }, Instrument { "1-2", "PL1A87000043", false },
                           Instrument { "1-3", "TP1AA5000017", false }, Instrument { "1-4", "TP1AA5000018", true },
                           Instrument { "1-5", "TP1AA5000019", false } })
    {
        SCOPED_TRACE (i.serial);
        EXPECT_EQ (count (before, instrumentJson (i.busPath, i.serial)), 1u) << before;
        EXPECT_EQ (count (after, instrumentJson (i.busPath, i.serial)), i.unplugged ? 0u : 1u) << after;
    }
    EXPECT_EQ (count (before, "\"busPath\""), 5u);
}

// Writing one "Tarvo Pro" of three (normal mode, switched to DFU mode and back, full-speed
// timing) leaves the others alone; the written one kept to every poll time it asked for.
TEST_F (ForeignClientTest, HostProgramWritesOneOfSeveralTarvosOnly)
{
    const std::string host = VIRTUAL_INSTRUMENT, flash = TEVRA_FLASH, dir = scratchDir();
    const Bytes image = randomImage (20 * 2060 + 100);
    writeFile (dir + "/image.bin", image);
    const std::string control = dir + "/control";
    const std::string atExit = "echo 'at-exit dump tarvo2 " + dir + "/dump' > " + control + "; "
                               + "for n in 1 2 3; do echo \"at-exit log tarvo$n " + dir + "/log$n\" > " + control
                               + "; done; ";
    // The written instrument restarts after the write: the listing waits until it is back (at
    // most 30 s), so that it shows the instrument back in normal mode, not its restart.
    const std::string script = atExit + flash + " write --device TP1AA5000018 --yes " + dir + "/image.bin && "
                               + "for i in $(seq 300); do out=$(" + flash + " list --json); "
                               + "case \"$out\" in *'\"mode\": \"normal\", \"busPath\": \"1-2\"'*) break;; esac; sleep 0.1; done; "
                               + "printf '%s\\n' \"$out\"";
    const auto r = runInTestbed ({ host, "--tarvo", "2", "--tarvo-dfu", "--timing", "full-speed", "--control", control,
                                   "--", "sh", "-c", script });
    ASSERT_EQ (r.exitCode, 0) << r.output;
    EXPECT_TRUE (readFile (dir + "/dump") == image) << "tarvo2 does not hold the image";

    // The written one is back in normal mode with its new release; the others kept theirs.
    EXPECT_TRUE (contains (r.output, "\"mode\": \"normal\", " + instrumentJson ("1-2", "TP1AA5000018")
                                         + ", \"release\": \"0.1.0.3\"")) << r.output;
    EXPECT_TRUE (contains (r.output, "\"mode\": \"normal\", " + instrumentJson ("1-1", "TP1AA5000017")
                                         + ", \"release\": \"0.1.0.2\"")) << r.output;
    EXPECT_TRUE (contains (r.output, "\"mode\": \"dfu\", " + instrumentJson ("1-3", "TP1AA5000019")
                                         + ", \"release\": \"0.1.0.2\"")) << r.output;

    const auto log = [&] (int n) {
        std::ifstream in (dir + "/log" + std::to_string (n));
        return std::string (std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>());
    };
    // One busy answer per data block, none of the host's requests too early.
    EXPECT_TRUE (contains (log (2), "dfu busy-answers 21 too-early 0")) << log (2);
    // The others were asked for nothing but what every host reads (standard requests).
    for (const int n : { 1, 3 })
        EXPECT_TRUE (contains (log (n), "dfu busy-answers 0 too-early 0")
                     && !contains (log (n), "control 21 ") && !contains (log (n), "control a1 ")) << log (n);
}
#endif

} // namespace
