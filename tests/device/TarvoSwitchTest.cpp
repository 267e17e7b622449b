// tevra-flash's way to a "Tarvo Pro" in normal mode (writeInstrument): the switch into DFU mode,
// the wait for it and the open again by bus path and serial number, through the real libusb
// against emulated instruments, several at once as `write --all` does it.
#include "Instruments.h"
#include "UsbContext.h"

#include "PatternImage.h"
#include "VirtualUsbFixture.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

using namespace tevra;
using namespace std::chrono_literals;

namespace
{
WriteCallbacks quietCallbacks()
{
    WriteCallbacks callbacks;
    callbacks.log = [] (LogChannel, const std::string&) {};
    return callbacks;
}
} // namespace

class TarvoSwitchTest : public VirtualUsbFixture
{
protected:
    void TearDown() override
    {
        EXPECT_EQ (UsbContextRef::referenceCount(), 0);
        VirtualUsbFixture::TearDown();
    }
};

// Eight instruments at full-speed timing, switched, opened again and written at the same time,
// round after round, as `write --all` does: each write reaches its own instrument. Switched
// together, they come back together, and their opens fall close to each other.
TEST_F (TarvoSwitchTest, ParallelSwitchesEachOpenTheirOwnInstrumentAgain)
{
    constexpr int count = 8;
    constexpr unsigned rounds = 6;

    std::map<std::string, vusb::TarvoPro*> bySerial;
    for (int i = 0; i < count; ++i)
    {
        vusb::TarvoConfig config;
        config.serial = "TP" + std::to_string (7100 + i);
        config.timing = vusb::Timing::fullSpeed;
        bySerial[*config.serial] = &addTarvo (config, "tarvo" + std::to_string (i + 1));
    }

    for (unsigned round = 1; round <= rounds; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round));
        const auto image = patternImage (3 * 2060 + 17, round);
        const auto listed = listInstruments();
        ASSERT_EQ (listed.size(), size_t (count));
        for (const auto& instrument : listed)
            ASSERT_EQ (instrument.mode, InstrumentMode::normal);

        std::vector<WriteReport> reports (count);
        std::vector<std::thread> writers;
        for (size_t i = 0; i < listed.size(); ++i)
            writers.emplace_back ([&, i]
            {
                reports[i] = writeInstrument (listed[i], {}, image.data(), image.size(), quietCallbacks());
            });
        for (auto& writer : writers)
            writer.join();

        for (size_t i = 0; i < listed.size(); ++i)
        {
            const auto& serial = listed[i].attachment.serial;
            SCOPED_TRACE (listed[i].attachment.busPath + " " + serial);
            EXPECT_TRUE (reports[i].ok()) << reports[i].failure.detail;
            ASSERT_EQ (bySerial.count (serial), 1u);
            auto& tarvo = *bySerial[serial];
            EXPECT_EQ (tarvo.memory(), image);
            // Written, it restarts in normal mode for the next round.
            EXPECT_EQ (tarvo.restartCount(), round);
            ASSERT_TRUE (tarvo.waitForMode (vusb::TarvoMode::Normal, 30s));
        }
    }
}

// A stop asked for while the switched instrument is awaited in DFU mode ends the write there as
// stopped, at the next poll step, instead of after the whole wait.
TEST_F (TarvoSwitchTest, AStopDuringTheWaitForDfuModeEndsTheWriteAsStopped)
{
    auto& tarvo = addTarvo();
    tarvo.setReturnsInDfuMode (false);
    const auto listed = listInstruments();
    ASSERT_EQ (listed.size(), 1u);

    // The poll steps are counted, not slept: the stop is asked for once three have passed.
    int steps = 0;
    auto callbacks = quietCallbacks();
    callbacks.switchWait = 5000ms;
    callbacks.wait = [&] (std::chrono::milliseconds step)
    {
        EXPECT_LE (step, stopCheckInterval);
        ++steps;
    };
    callbacks.shouldStop = [&] { return steps >= 3; };

    const auto image = patternImage (5000, 3);
    const auto report = writeInstrument (listed[0], {}, image.data(), image.size(), callbacks);

    EXPECT_EQ (report.failure.cause, FailureCause::stopped) << report.failure.detail;
    EXPECT_EQ (report.failure.step, FailureStep::switchMode);
    EXPECT_EQ (steps, 3);
    EXPECT_EQ (tarvo.switchCount(), 1u);
    EXPECT_TRUE (tarvo.memory().empty());
}

// The instrument opened again is checked by its serial number. One that cannot be read is a failed
// transfer of the open, never "another instrument" taken for an unplugged one.
TEST_F (TarvoSwitchTest, ASerialNumberThatCannotBeReadIsNotAnotherInstrument)
{
    vusb::TarvoConfig config;
    config.startMode = vusb::TarvoMode::Dfu;
    auto& tarvo = addTarvo (config);
    const auto listed = listInstruments();
    ASSERT_EQ (listed.size(), 1u);
    ASSERT_EQ (listed[0].attachment.serial, "TP1AA5000017");

    // The first descriptor read of the open again: the serial number's language table.
    tarvo.injectFault ({ vusb::FaultAction::Fail, 1, vusb::TransferType::Control, vusb::Direction::In, true });
    const auto image = patternImage (5000, 5);
    const auto report = writeInstrument (listed[0], {}, image.data(), image.size(), quietCallbacks());

    EXPECT_EQ (report.failure.cause, FailureCause::transfer);
    EXPECT_EQ (report.failure.step, FailureStep::open);
    EXPECT_EQ (report.failure.detail, "open: serial number: LIBUSB_ERROR_IO");
    EXPECT_TRUE (tarvo.memory().empty());
}
