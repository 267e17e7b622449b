// Writes through writeInstrument side by side, as `tevra-flash write --all` runs them: each on a
// libusb context of its own, through the real libusb against emulated instruments.
#include "Instruments.h"

#include "PatternImage.h"
#include "VirtualUsbFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tevra;
using namespace std::chrono_literals;

namespace
{
// The pauses of the programming are counted, not slept: the written instrument is done as soon
// as its transfers are.
WriteCallbacks unpausedCallbacks()
{
    WriteCallbacks callbacks;
    callbacks.log = [] (LogChannel, const std::string&) {};
    callbacks.wait = [] (std::chrono::milliseconds) {};
    return callbacks;
}

const Instrument* withSerial (const std::vector<Instrument>& listed, const std::string& serial)
{
    for (const auto& instrument : listed)
        if (instrument.attachment.serial == serial)
            return &instrument;
    return nullptr;
}
} // namespace

class InstrumentWriteTest : public VirtualUsbFixture
{
};

// One instrument whose transfer never answers holds up only its own write: the other is written
// whole while that transfer is still pending, and the stuck write ends once its instrument is
// unplugged. Both models: a "Plimo" whose RPC reads never answer, a "Tarvo Pro" whose first DFU
// request never answers.
TEST_F (InstrumentWriteTest, AWriteWhoseTransferNeverAnswersDoesNotHoldUpAnother)
{
    for (const bool plimo : { true, false })
    {
        SCOPED_TRACE (plimo ? "Plimo" : "Tarvo Pro");
        const std::string tag = plimo ? "plimo" : "tarvo";

        vusb::VirtualDevice* stuck = nullptr;
        vusb::VirtualDevice* free = nullptr;
        for (int i = 0; i < 2; ++i)
        {
            const auto name = tag + "-own-" + std::to_string (i);
            if (plimo)
            {
                vusb::PlimoConfig config;
                config.serial = "PL9" + std::to_string (i);
                (i == 0 ? stuck : free) = &addPlimo (config, name);
            }
            else
            {
                vusb::TarvoConfig config;
                config.serial = "TP9" + std::to_string (i);
                config.startMode = vusb::TarvoMode::Dfu;
                (i == 0 ? stuck : free) = &addTarvo (config, name);
            }
        }

        const auto listed = listInstruments();
        const auto* stuckInstrument = withSerial (listed, plimo ? "PL90" : "TP90");
        const auto* freeInstrument = withSerial (listed, plimo ? "PL91" : "TP91");
        ASSERT_NE (stuckInstrument, nullptr);
        ASSERT_NE (freeInstrument, nullptr);

        // Armed after the listing, which reads a "Plimo"'s ranges.
        auto* stuckPlimo = plimo ? static_cast<vusb::Plimo*> (stuck) : nullptr;
        if (plimo)
        {
            stuckPlimo->clearCommandLog();
            stuckPlimo->setRpcSilent (true);
        }
        else
        {
            stuck->clearControlLog();
            stuck->injectFault ({ vusb::FaultAction::NeverAnswer, 1, vusb::TransferType::Control, vusb::Direction::Any });
        }

        const auto image = patternImage (plimo ? 3 * 512 + 100 : 2 * 2060 + 9, plimo ? 1 : 2);
        std::atomic<bool> stuckEnded { false };
        WriteReport stuckReport;
        std::thread stuckWriter ([&]
        {
            stuckReport = writeInstrument (*stuckInstrument, {}, image.data(), image.size(), unpausedCallbacks());
            stuckEnded = true;
        });

        // Its write is under way: opened, its first request waits for an answer that never comes.
        EXPECT_TRUE (vusb::VirtualDevice::waitUntil ([&]
        {
            return plimo ? ! stuckPlimo->commandLog().empty() : ! stuck->controlLog().empty();
        }, 30s));

        const auto report = writeInstrument (*freeInstrument, {}, image.data(), image.size(), unpausedCallbacks());
        EXPECT_TRUE (report.ok()) << report.failure.detail;
        if (plimo)
        {
            auto& written = *static_cast<vusb::Plimo*> (free);
            EXPECT_EQ (written.flash (written.config().ranges[0].startByte(), image.size()), image);
        }
        else
            EXPECT_EQ (static_cast<vusb::TarvoPro*> (free)->memory(), image);

        // The other write is still waiting for its instrument (its transfers' limit is 10 s).
        EXPECT_FALSE (stuckEnded.load());

        stuck->unplug();
        stuckWriter.join();
        EXPECT_FALSE (stuckReport.ok());
        free->unplug();
    }
}
