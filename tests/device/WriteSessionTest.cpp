// The write session through the real libusb against emulated instruments: each case's steps,
// its outcome kind, what the wait for the restart saw, and the journal record it leaves.
#include "WriteSession.h"

#include "PatternImage.h"
#include "VirtualUsbFixture.h"
#include "WithoutFileAccessOverride.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

using namespace tevra;
using namespace std::chrono_literals;

namespace
{
// Runs whole write sessions and checks each result from three sides: the returned outcome, the
// emulated instrument's own memory or counters, and the single journal record read back from a
// scratch folder. A table row chooses the instrument, arms its faults and holds the expected
// values; the parameterised test attaches, lists, arms, writes and compares in that order. Two
// further tests cover what a row cannot express: a second instrument attached beside the target,
// and the digest function by itself.
enum class Kind { plimo, tarvo, tarvoDfu, foreign };

// One row of the table. The members up to the image size and the three defaulted ones at the end
// set up the run, and those between are what it must produce. Rows are filled by position, so a
// new member belongs at the end with a default, or every row has to change.
struct Case
{
    const char* name;
    Kind kind;
    size_t imageSize;
    // Arms the instrument before it is listed (a busy interface) or after (faults).
    std::function<void (vusb::VirtualDevice&)> beforeListing, afterListing;
    OutcomeKind outcome;
    FailureCause cause;
    AfterRestart afterRestart;
    // Empty in the rows that start in DFU mode and in the one without permission. With no earlier
    // release to compare, the row found in DFU mode expects back rather than newRelease or
    // sameRelease.
    const char* releaseBefore;
    const char* releaseAfter;
    std::vector<SessionPhase> phases;
    // Asks for a stop as soon as progress reports more than zero bytes.
    bool stopAtFirstBlock = false;
    bool withoutPermission = false;
    // Only the instrument that never returns shortens this, to 300 ms, as its session has nothing
    // else to end the wait.
    std::chrono::milliseconds restartWait { 20000 };
};

void PrintTo (const Case& c, std::ostream* out)
{
    *out << c.name;
}

// The cast is unchecked: call it only for a device attached as tarvo or tarvoDfu.
vusb::TarvoPro& tarvoOf (vusb::VirtualDevice& device)
{
    return static_cast<vusb::TarvoPro&> (device);
}

// Unchecked as well. It fits plimo and also foreign, which attach builds from the same emulated
// class.
vusb::Plimo& plimoOf (vusb::VirtualDevice& device)
{
    return static_cast<vusb::Plimo&> (device);
}

using Phases = std::vector<SessionPhase>;
// Phases are compared as whole lists, so a missing, repeated or reordered one fails the row.
// Refused rows must end in this first phase, before any writing is announced.
const Phases reachedOnly { SessionPhase::reaching };
const Phases wrote { SessionPhase::reaching, SessionPhase::writing };
// Expected even of the instrument that never comes back, since the phase marks the start of the
// wait and not its success.
const Phases restarted { SessionPhase::reaching, SessionPhase::writing, SessionPhase::awaitingRestart };

// Many image sizes are whole blocks plus a rest, so that a short last block is covered: 3 * 2060 +
// 17 is 6197 bytes, three full blocks and one of 17. Release numbers show one hex digit of the BCD
// value per part, so 0x0102 reads 0.1.0.2. The unplugging row cuts off after 6280 of 16480 bytes,
// inside the fourth block.
const Case cases[] = {
    { "PlimoWritten", Kind::plimo, 3 * 512 + 100, {}, {},
      OutcomeKind::written, FailureCause::none, AfterRestart::notAwaited, "0.1.0.2", "", wrote },
    { "TarvoBackWithItsNewRelease", Kind::tarvo, 3 * 2060 + 17, {}, {},
      OutcomeKind::written, FailureCause::none, AfterRestart::newRelease, "0.1.0.2", "0.1.0.3", restarted },
    { "TarvoBackWithTheReleaseItHad", Kind::tarvo, 2 * 2060, {},
      [] (vusb::VirtualDevice& d) { tarvoOf (d).setBcdDeviceAfterUpdate (0x0102); },
      OutcomeKind::written, FailureCause::none, AfterRestart::sameRelease, "0.1.0.2", "0.1.0.2", restarted },
    { "TarvoNeverBackAfterTheClosingRequest", Kind::tarvo, 2 * 2060 + 5, {},
      [] (vusb::VirtualDevice& d) { tarvoOf (d).setReturnsAfterUpdate (false); },
      OutcomeKind::written, FailureCause::none, AfterRestart::notBack, "0.1.0.2", "", restarted,
      false, false, 300ms },
    { "TarvoFoundInDfuMode", Kind::tarvoDfu, 2060 + 1, {}, {},
      OutcomeKind::written, FailureCause::none, AfterRestart::back, "", "0.1.0.3", restarted },
    { "RefusedDoesNotFit", Kind::plimo, 2 * 65536 + 1, {}, {},
      OutcomeKind::refused, FailureCause::doesNotFit, AfterRestart::notAwaited, "0.1.0.2", "", reachedOnly },
    { "RefusedInUse", Kind::plimo, 1024,
      [] (vusb::VirtualDevice& d) { plimoOf (d).setRpcInterfaceBusy (true); }, {},
      OutcomeKind::refused, FailureCause::inUse, AfterRestart::notAwaited, "0.1.0.2", "", reachedOnly },
    { "RefusedWithoutPermission", Kind::tarvo, 2060, {}, {},
      OutcomeKind::refused, FailureCause::permission, AfterRestart::notAwaited, "", "", reachedOnly,
      false, true },
    { "RefusedUnknownDevice", Kind::foreign, 1024, {}, {},
      OutcomeKind::refused, FailureCause::notStarted, AfterRestart::notAwaited, "0.1.0.2", "", reachedOnly },
    { "FailedBulkFault", Kind::plimo, 8 * 512, {},
      [] (vusb::VirtualDevice& d) { d.injectFault ({ vusb::FaultAction::Stall, 2, vusb::TransferType::Bulk, vusb::Direction::Out }); },
      OutcomeKind::failed, FailureCause::transfer, AfterRestart::notAwaited, "0.1.0.2", "", wrote },
    { "FailedDfuStatus", Kind::tarvoDfu, 4 * 2060, {},
      [] (vusb::VirtualDevice& d) { tarvoOf (d).injectDfuStatusError (vusb::dfu::errWRITE, 1); },
      OutcomeKind::failed, FailureCause::deviceStatus, AfterRestart::notAwaited, "", "", wrote },
    { "FailedUnpluggedMidWrite", Kind::tarvoDfu, 8 * 2060, {},
      [] (vusb::VirtualDevice& d) { d.unplugAfterBytes (3 * 2060 + 100); },
      OutcomeKind::failed, FailureCause::unplugged, AfterRestart::notAwaited, "", "", wrote },
    { "StoppedAtItsFirstBlock", Kind::tarvo, 8 * 2060, {}, {},
      OutcomeKind::stopped, FailureCause::stopped, AfterRestart::notAwaited, "0.1.0.2", "", wrote, true },
};
} // namespace

class WriteSessionTest : public VirtualUsbFixture, public ::testing::WithParamInterface<Case>
{
protected:
    // Returns the base type so that the test body can treat all kinds alike; tarvoOf and plimoOf
    // get the concrete type back.
    vusb::VirtualDevice& attach (Kind kind)
    {
        if (kind == Kind::plimo || kind == Kind::foreign)
        {
            vusb::PlimoConfig config;
            // A small first range: an image one byte larger than 128 KiB does not fit.
            config.ranges[0] = { "firmware", 0x0000, 0x0001, 0x0001 };
            // Only the two ids differ from a plimo, so the refusal expected of this row rests on
            // them and not on how the device behaves.
            if (kind == Kind::foreign)
            {
                config.vendorId = 0x1234;
                config.productId = 0x5678;
            }
            return addPlimo (config);
        }

        vusb::TarvoConfig config;
        config.startMode = kind == Kind::tarvoDfu ? vusb::TarvoMode::Dfu : vusb::TarvoMode::Normal;
        return addTarvo (config);
    }
};

// The order of the steps matters: a busy interface and missing permission must be in place when
// the instruments are listed, while faults are armed afterwards.
TEST_P (WriteSessionTest, EndsWithItsKindAndRecordsIt)
{
    const auto& c = GetParam();
    auto& device = attach (c.kind);
    // An empty std::function would throw if called, so rows without a step are skipped here and
    // after the listing.
    if (c.beforeListing)
        c.beforeListing (device);

    // Lives in a pointer because only one row needs it, and so that it can be ended before the
    // test does its own checks.
    std::unique_ptr<WithoutFileAccessOverride> asUser;
    if (c.withoutPermission)
    {
        // Mode 0 alone would not stop a process that may override file permissions, such as one
        // run by root, hence the object made next.
        ASSERT_EQ (chmod ((testbed().root() + device.devNode()).c_str(), 0), 0);
        asUser = std::make_unique<WithoutFileAccessOverride>();
    }

    const auto listed = listInstruments();
    // Must abort the test on failure, as the first entry is used right after.
    ASSERT_EQ (listed.size(), 1u);
    const auto& instrument = listed[0];
    // Armed only now, so that the transfers of the listing cannot use up a fault that is counted,
    // such as the stall on bulk transfers.
    if (c.afterListing)
        c.afterListing (device);

    const auto image = patternImage (c.imageSize, 3);
    // Is given a bare pointer into image, which therefore has to stay alive and unchanged through
    // the session and the later comparisons.
    WriteImage written { image.data(), image.size(), "pattern.bin", "", "" };

    std::mutex mutex;
    std::vector<SessionPhase> phases;
    // Atomic, like the guarded phase list, so that the callbacks may come from a thread other than
    // the test's.
    std::atomic<bool> progressed { false };
    WriteSessionOptions options;
    options.frontEnd = "test";
    options.journalFolder = scratchDir() + "/journal";
    options.restartWait = c.restartWait;
    options.callbacks.log = [] (LogChannel, const std::string&) {};
    // Once true it stays true, so a later report of zero bytes cannot withdraw the stop.
    options.callbacks.progress = [&] (uint64_t done, uint64_t) { progressed = progressed || done > 0; };
    // Left unset in the other rows, which thereby also cover a session without a stop request.
    if (c.stopAtFirstBlock)
        options.callbacks.shouldStop = [&] { return progressed.load(); };
    options.phase = [&] (SessionPhase phase)
    {
        const std::lock_guard<std::mutex> guard (mutex);
        phases.push_back (phase);
    };

    const auto outcome = runWriteSession (instrument, { 0, "firmware" }, written, options);
    // Ended before the journal and the instrument are looked at, so the checks run with the test's
    // usual rights.
    asUser.reset();

    EXPECT_EQ (outcome.kind, c.outcome);
    EXPECT_EQ (outcome.failure.cause, c.cause) << outcome.failure.detail;
    EXPECT_EQ (outcome.afterRestart, c.afterRestart);
    EXPECT_EQ (outcome.releaseBefore, c.releaseBefore);
    EXPECT_EQ (outcome.releaseAfter, c.releaseAfter);
    // Holds for failed and refused rows too: a bad outcome must still be recorded without trouble.
    EXPECT_EQ (outcome.journalProblem, "");
    EXPECT_EQ (phases, c.phases);

    if (c.outcome == OutcomeKind::written)
    {
        // The flash is read from the start of the first range, the target named in the call, and
        // for the image's length only.
        if (c.kind == Kind::plimo)
            EXPECT_EQ (plimoOf (device).flash (plimoOf (device).config().ranges[0].startByte(), image.size()), image);
        else
            EXPECT_EQ (tarvoOf (device).memory(), image);
    }
    // A refusal has to come before the first byte; an outcome of refused with flash already
    // changed would mislead the user.
    if (c.outcome == OutcomeKind::refused && c.kind == Kind::plimo)
        EXPECT_EQ (plimoOf (device).flashBytesWritten(), 0u);
    // For this kind even the switch into DFU mode counts as touching the instrument.
    if (c.outcome == OutcomeKind::refused && c.kind == Kind::tarvo)
        EXPECT_EQ (tarvoOf (device).switchCount(), 0u);

    // Collects what the reader complains about, so that a damaged line fails the test instead of
    // being passed over.
    std::vector<std::string> warnings;
    const auto records = readJournal ([&] (LogChannel, const std::string& line) { warnings.push_back (line); },
                                      options.journalFolder);
    EXPECT_TRUE (warnings.empty());
    // Exactly one record per session, whatever its outcome. The scratch journal folder keeps other
    // journals out of the count.
    ASSERT_EQ (records.size(), 1u);
    const auto& record = records[0];
    EXPECT_EQ (record.frontEnd, "test");
    EXPECT_EQ (record.model, instrument.model());
    EXPECT_EQ (record.busPath, instrument.attachment.busPath);
    EXPECT_EQ (record.serial, instrument.attachment.serial);
    EXPECT_EQ (record.target, "firmware");
    EXPECT_EQ (record.fileName, "pattern.bin");
    EXPECT_EQ (record.size, image.size());
    EXPECT_EQ (record.sha256, sha256Hex (image.data(), image.size()));
    // The journal stores ids as text, so the expected enum values go through the same functions
    // before they are compared.
    EXPECT_EQ (record.outcome, outcomeId (c.outcome));
    EXPECT_EQ (record.cause, causeId (c.cause));
    EXPECT_EQ (record.releaseBefore, c.releaseBefore);
    EXPECT_EQ (record.releaseAfter, c.releaseAfter);
    EXPECT_EQ (record.afterRestart, afterRestartId (c.afterRestart));
    EXPECT_GE (record.seconds, 0.0);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P (Cases, WriteSessionTest, ::testing::ValuesIn (cases),
                          [] (const ::testing::TestParamInfo<Case>& info) { return std::string (info.param.name); });

// A fixture without a parameter, as TEST_F cannot supply the one that WriteSessionTest requires.
class WriteSessionUsbTest : public VirtualUsbFixture
{
};

// Of two "Tarvo Pro"s in normal mode, only the one written is switched into DFU mode; the other
// stays in normal mode, untouched.
TEST_F (WriteSessionUsbTest, WritingOneTarvoSwitchesOnlyThatOne)
{
    vusb::TarvoConfig first, second;
    first.serial = "TP7001";
    second.serial = "TP7002";
    auto& written = addTarvo (first, "tarvo1");
    auto& other = addTarvo (second, "tarvo2");

    const auto listed = listInstruments();
    ASSERT_EQ (listed.size(), 2u);
    // Picks the target by serial number because the listing's order is not assumed. The size check
    // above makes the other entry the only alternative.
    const auto& target = listed[0].attachment.serial == "TP7001" ? listed[0] : listed[1];

    // 10303 bytes: five full blocks and a last one of three.
    const auto image = patternImage (5 * 2060 + 3, 4);
    WriteSessionOptions options;
    options.frontEnd = "test";
    options.journalFolder = scratchDir() + "/journal";
    options.callbacks.log = [] (LogChannel, const std::string&) {};

    const auto outcome = runWriteSession (target, {}, { image.data(), image.size(), "two.bin", "", "" }, options);
    EXPECT_TRUE (outcome.written()) << outcome.failure.detail;
    EXPECT_EQ (outcome.afterRestart, AfterRestart::newRelease);
    EXPECT_EQ (written.switchCount(), 1u);
    EXPECT_EQ (written.memory(), image);
    // No switches and normal mode are both checked: an instrument that had switched and come back
    // would pass the mode check alone.
    EXPECT_EQ (other.switchCount(), 0u);
    EXPECT_EQ (other.mode(), vusb::TarvoMode::Normal);
    EXPECT_TRUE (other.memory().empty());
}

// The digest the journal records, against the standard's own example.
TEST (WriteSessionDigest, IsSha256InLowerCaseHex)
{
    // An array rather than a string literal, whose terminating zero sizeof would count, giving the
    // digest of four bytes instead of three.
    const uint8_t abc[] = { 'a', 'b', 'c' };
    EXPECT_EQ (sha256Hex (abc, sizeof (abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
