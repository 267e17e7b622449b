// tevra-flash watch against emulated "Tarvo Pro"s that are plugged in, swapped and unplugged while
// it runs: every wait is for an event in its output, never for a time.

#include "CliFixture.h"

#include "cli/BenchBoard.h"
#include "cli/WatchBench.h"
#include "cli/WatchReport.h"

#include "device/Journal.h"

#include <set>
#include <sys/stat.h>

namespace
{
using tevra::cli::PortLine;

vusb::TarvoConfig unit (const std::string& serial, bool plugged = true, vusb::Timing timing = vusb::Timing::instant)
{
    vusb::TarvoConfig config;
    config.serial = serial;
    config.plugged = plugged;
    config.timing = timing;
    return config;
}

// The complete lines of a --json run so far.
std::vector<juce::var> eventsIn (const std::string& out)
{
    // The child may be caught halfway through a line, and half a JSON object would not parse. With
    // {"a":1} and a newline followed by {"b", rfind gives 7 and the first 8 characters are kept;
    // with no newline yet there are no events.
    const auto end = out.rfind ('\n');
    return end == std::string::npos ? std::vector<juce::var>() : jsonLines (out.substr (0, end + 1));
}

// Keeps the order in which the events were printed, so an index into the result follows time. An
// empty device matches events at any port.
std::vector<juce::var> eventsOf (const std::vector<juce::var>& events, const char* name, const std::string& device = {})
{
    std::vector<juce::var> found;
    for (auto& event : events)
        if (event["event"].toString() == name && (device.empty() || event["device"].toString().toStdString() == device))
            found.push_back (event);
    return found;
}

// Reads the output as it comes until `count` events of that name (at that port) are in it.
bool waitForEvents (Child& child, const char* name, const std::string& device = {}, size_t count = 1,
                    const std::function<bool (const juce::var&)>& also = {})
{
    // The predicate parses the whole output again on each call, so it counts from the start of the
    // run and not from this call. An event printed before the wait began satisfies it too; waiting
    // for a second one at the same port needs a count of 2.
    return child.waitForOutput ([&] (const std::string& out)
    {
        size_t seen = 0;
        // The condition groups as (! also || also (event)) ? 1 : 0. The test for an empty function
        // comes first because calling an empty std::function throws.
        for (auto& event : eventsOf (eventsIn (out), name, device))
            seen += ! also || also (event) ? 1 : 0;
        // At least, not exactly: one read can bring several events at once.
        return seen >= count;
    }, 120s);
}

// An event at 0 percent does not count, so a test that waits for this knows that the write has
// made progress before it plugs, swaps or sends a signal.
bool startedWriting (const juce::var& event)
{
    return static_cast<int> (event["percent"]) >= 1;
}

// Reads the whole file and not just its complete lines, so the tests call it once the session that
// writes the report has ended.
std::vector<juce::var> reportLines (const std::string& path)
{
    const auto bytes = readFile (path);
    return jsonLines (std::string (bytes.begin(), bytes.end()));
}

// Compares the start of the memory with the image and lets the memory be longer. The size test has
// to come first: std::equal takes its length from the image and would otherwise read past the end
// of a shorter memory.
bool holdsImage (const vusb::TarvoPro& tarvo, const std::vector<uint8_t>& bytes)
{
    const auto memory = tarvo.memory();
    return memory.size() >= bytes.size() && std::equal (bytes.begin(), bytes.end(), memory.begin());
}
} // namespace

// Runs watch as a child process beside the emulated instruments, so a test can plug and unplug
// them while it reads the child's output. Instruments take the ports 1-1, 1-2 and 1-3 in the order
// in which a test adds them, and the expected port names rest on that order.
class WatchCommandTest : public CliTest
{
protected:
    // Supplies the model and --yes, without which watch ends with a usage error; the caller's
    // options follow, with the image last. The child is already running on return, and the test
    // waits for its end before it checks the final results.
    std::unique_ptr<Child> watch (const std::vector<std::string>& options)
    {
        std::vector<std::string> arguments { "watch", "--model", "Tarvo Pro", "--yes" };
        arguments.insert (arguments.end(), options.begin(), options.end());
        return start (arguments);
    }

    // Gives the same path within a test, so the file named to --report is the one reportLines
    // reads afterwards.
    std::string reportPath() { return scratchDir() + "/bench.jsonl"; }
};

// Two units attached at the start are written at once; a third is plugged in while they are
// written and a fourth takes the first one's place on its cable: each is written once, the first
// one's own switch and restart are no new units, and the report has a line for each.
TEST_F (WatchCommandTest, WritesEachUnitOncePerAttachmentAtOnceAndOneAfterAnother)
{
    // At full speed the writes last long enough for the test to act while they run; with instant
    // timing they could be over before the third unit is plugged in.
    auto& first = addTarvo (unit ("TP1AA5000017", true, vusb::Timing::fullSpeed), "tarvo");
    auto& second = addTarvo (unit ("TP1AA5000018", true, vusb::Timing::fullSpeed), "tarvo2");
    auto& third = addTarvo (unit ("TP1AA5000019", false, vusb::Timing::fullSpeed), "tarvo3");
    const auto bytes = randomBytes (150000, 31);
    const auto image = localFile (bytes);

    // Four units come from three emulated instruments, since the first is given a second serial
    // number later. The count lets the session end by itself after the fourth outcome.
    auto child = watch ({ "--json", "--count", "4", "--report", reportPath(), image });

    // Both ports must show progress before the third unit is plugged in, otherwise it might arrive
    // before the first two writes have begun.
    ASSERT_TRUE (waitForEvents (*child, "progress", "1-1", 1, startedWriting)) << child->out() << child->err();
    ASSERT_TRUE (waitForEvents (*child, "progress", "1-2", 1, startedWriting)) << child->out() << child->err();
    third.plug();

    // The swap waits for the first unit's outcome, because replacing the unit earlier would break
    // into its write.
    ASSERT_TRUE (waitForEvents (*child, "outcome", "1-1")) << child->out() << child->err();
    first.replaceUnit ("TP1AA5000099");

    ASSERT_EQ (child->wait (120s), 0) << child->out() << child->err();
    const auto events = eventsIn (child->out());

    struct Port
    {
        std::string device;
        std::vector<std::string> serials;
    };
    // The serial numbers stand in the order of their arrival at the port, so the i-th one belongs
    // to the i-th arrived and the i-th outcome event. Port 1-1 has two, the unit from the start
    // and its replacement.
    for (const auto& port : { Port { "1-1", { "TP1AA5000017", "TP1AA5000099" } }, Port { "1-2", { "TP1AA5000018" } },
                              Port { "1-3", { "TP1AA5000019" } } })
    {
        SCOPED_TRACE (port.device);
        const auto arrived = eventsOf (events, "arrived", port.device);
        const auto outcomes = eventsOf (events, "outcome", port.device);
        // The sizes are asserted before the loop indexes both lists. They also show that a restart
        // is no arrival: had the first unit's restart counted, port 1-1 would have three arrivals
        // and not two.
        ASSERT_EQ (arrived.size(), port.serials.size());
        ASSERT_EQ (outcomes.size(), port.serials.size());
        for (size_t i = 0; i < port.serials.size(); ++i)
        {
            EXPECT_EQ (arrived[i]["serial"].toString().toStdString(), port.serials[i]);
            EXPECT_EQ (outcomes[i]["serial"].toString().toStdString(), port.serials[i]);
            EXPECT_EQ (outcomes[i]["state"].toString(), "written");
        }
    }

    const auto summary = eventsOf (events, "summary");
    ASSERT_EQ (summary.size(), 1u);
    EXPECT_EQ (summary[0]["outcomes"].size(), 4);

    for (auto* tarvo : { &first, &second, &third })
        EXPECT_TRUE (holdsImage (*tarvo, bytes)) << tarvo->name();

    const auto lines = reportLines (reportPath());
    ASSERT_EQ (lines.size(), 4u);
    // A set, because the order of the lines depends on which write ends first. Four lines that
    // give four different serial numbers also prove that no unit was written twice.
    std::set<std::string> serials;
    for (auto& line : lines)
    {
        serials.insert (line["serial"].toString().toStdString());
        EXPECT_EQ (line["outcome"].toString(), "written");
        EXPECT_EQ (line["sha256"].toString().toStdString(), sha256Of (bytes));
        EXPECT_EQ (line["file"].toString().toStdString(), image);
        EXPECT_EQ (line["model"].toString(), "Tarvo Pro");
        EXPECT_EQ (line["releaseBefore"].toString(), "0.1.0.2");
        EXPECT_EQ (line["cause"].toString(), "");
        EXPECT_GT (static_cast<double> (line["seconds"]), 0.0);
        EXPECT_TRUE (line["time"].toString().endsWith ("Z"));
        EXPECT_TRUE (line["port"].toString().startsWith ("1-"));
    }
    EXPECT_EQ (serials, (std::set<std::string> { "TP1AA5000017", "TP1AA5000018", "TP1AA5000019", "TP1AA5000099" }));
    // The journal is kept apart from the report and must have one record for each of the four
    // writes as well.
    EXPECT_EQ (history().size(), 4u);
}

// One unit fails with a DFU status, one is unplugged in the middle of its write; the third is
// written all the same, the unplugged one again once it is plugged back in, and the session ends
// with the worst outcome. Without a terminal each event is a line.
TEST_F (WatchCommandTest, AFailedOrUnpluggedUnitNeverStopsTheOthers)
{
    auto& failing = addTarvo (unit ("TP1AA5000017"), "tarvo");
    auto& pulled = addTarvo (unit ("TP1AA5000018"), "tarvo2");
    auto& fine = addTarvo (unit ("TP1AA5000019"), "tarvo3");
    failing.injectDfuStatusError (vusb::dfu::errWRITE, 3);
    // The unit goes away after 40000 of the 120000 bytes below, so its write is well under way but
    // far from complete.
    pulled.unplugAfterBytes (40000);
    const auto bytes = randomBytes (120000, 32);
    const auto image = localFile (bytes);

    // Failed units count as well: three first attempts and the second attempt of the unit plugged
    // back in make four, and the session ends with two written and two failed.
    auto child = watch ({ "--count", "4", "--report", reportPath(), image });

    // The unit is plugged back in after watch has reported it gone, so that it is seen as a new
    // attachment. The faults are cleared before the plug, or the second write could be cut off at
    // 40000 bytes again.
    ASSERT_TRUE (child->waitForOut ("1-2 TP1AA5000018: unplugged\n", 120s)) << child->out() << child->err();
    pulled.clearFaults();
    pulled.plug();

    // Two units were written in the end, yet the exit code is 1: a later success does not make up
    // for an earlier failure in the same session.
    EXPECT_EQ (child->wait (120s), 1) << child->out() << child->err();
    const auto out = child->out();
    // Each text is looked for anywhere in the output. Their order is left open, because the units
    // are written at the same time.
    for (const auto* line : { "1-1 TP1AA5000017: failed: ", "1-2 TP1AA5000018: failed: ", "1-3 TP1AA5000019: written",
                              "1-2 TP1AA5000018: written", "unplug and plug in the next unit", "written 2, failed 2, already written 0",
                              "Outcomes:" })
        EXPECT_NE (out.find (line), std::string::npos) << line << "\n" << out;

    EXPECT_TRUE (holdsImage (fine, bytes));
    EXPECT_TRUE (holdsImage (pulled, bytes));

    // Outcome and cause are joined with a space, so a written unit, whose cause is empty, gives
    // "written " with the space at its end. The order within one serial number is that of the
    // report: first unplugged, then written.
    std::map<std::string, std::vector<std::string>> causes;  // serial: the causes of its units, in order
    for (auto& line : reportLines (reportPath()))
        causes[line["serial"].toString().toStdString()].push_back (line["outcome"].toString().toStdString() + " "
                                                                    + line["cause"].toString().toStdString());
    EXPECT_EQ (causes["TP1AA5000017"], (std::vector<std::string> { "failed device-status" }));
    EXPECT_EQ (causes["TP1AA5000018"], (std::vector<std::string> { "failed unplugged", "written " }));
    EXPECT_EQ (causes["TP1AA5000019"], (std::vector<std::string> { "written " }));
}

// The journal's last write of a unit with this file, its release unchanged since, leaves it alone;
// --force writes it all the same.
TEST_F (WatchCommandTest, AUnitAlreadyWrittenWithThisFileIsLeftAloneUnlessForced)
{
    auto& done = addTarvo (unit ("TP1AA5000017"), "tarvo");
    auto& changed = addTarvo (unit ("TP1AA5000018"), "tarvo2");
    const auto bytes = randomBytes (50000, 33);
    const auto image = localFile (bytes);

    for (const auto& [serial, releaseAfter] : { std::pair<std::string, std::string> { "TP1AA5000017", "0.1.0.2" },
                                                std::pair<std::string, std::string> { "TP1AA5000018", "0.1.0.1" } })
    {
        tevra::JournalRecord record;
        record.frontEnd = "tevra-flash";
        record.model = "Tarvo Pro";
        record.serial = serial;
        // Neither unit is attached at this port, so the record can be matched by the serial number
        // but not by where the unit is plugged in.
        record.busPath = "1-9";
        record.target = "firmware";
        record.releaseBefore = "0.1.0.1";
        record.releaseAfter = releaseAfter;
        record.fileName = image;
        record.size = bytes.size();
        record.sha256 = sha256Of (bytes);
        record.outcome = "written";
        // The record must be in the journal before watch starts. An empty string is the result for
        // success; any other text fails the test and is shown.
        ASSERT_EQ (tevra::appendToJournal (record, scratchDir() + "/state/TevraProgrammer"), "");
    }

    // The unit left alone counts towards --count too: one already written and one outcome make the
    // two that end the session, with exit code 0.
    auto child = watch ({ "--json", "--count", "2", "--report", reportPath(), image });
    ASSERT_EQ (child->wait (120s), 0) << child->out() << child->err();
    const auto events = eventsIn (child->out());
    ASSERT_EQ (eventsOf (events, "already-written").size(), 1u) << child->out();
    EXPECT_EQ (eventsOf (events, "already-written")[0]["device"].toString(), "1-1");
    ASSERT_EQ (eventsOf (events, "outcome").size(), 1u) << child->out();
    EXPECT_EQ (eventsOf (events, "outcome")[0]["device"].toString(), "1-2");
    // Nothing was sent to this unit at all: its memory is still as empty as at the start. That
    // also lets the forced run below prove its own write.
    EXPECT_TRUE (done.memory().empty());
    EXPECT_TRUE (holdsImage (changed, bytes));
    const auto lines = reportLines (reportPath());
    ASSERT_EQ (lines.size(), 2u);
    // The unit left alone comes first in the report, as it needs no write while the other one has
    // 50000 bytes to take.
    EXPECT_EQ (lines[0]["outcome"].toString(), "already-written");
    EXPECT_EQ (lines[0]["serial"].toString(), "TP1AA5000017");

    // The journal still says that this unit has the file, so without --force it would be left
    // alone again and its memory would stay empty.
    auto forced = watch ({ "--json", "--count", "1", "--force", image });
    ASSERT_EQ (forced->wait (120s), 0) << forced->out() << forced->err();
    EXPECT_TRUE (eventsOf (eventsIn (forced->out()), "already-written").empty()) << forced->out();
    EXPECT_TRUE (holdsImage (done, bytes));
}

// Ctrl-C while two units are written: both stop at their next block, are reported as stopped
// (they need a new write) and tabulated; the exit code is the stop's.
TEST_F (WatchCommandTest, CtrlCStopsTheWritesUnderWayAndEndsWithTheTable)
{
    addTarvo (unit ("TP1AA5000017", true, vusb::Timing::fullSpeed), "tarvo");
    addTarvo (unit ("TP1AA5000018", true, vusb::Timing::fullSpeed), "tarvo2");
    // 2 << 20 is 2097152 bytes, enough at full speed for both writes to be still running when the
    // signal comes.
    const auto image = localFile (randomBytes (2 << 20, 34));

    // There is no --count here, so the signal is what ends the session.
    auto child = watch ({ "--json", "--report", reportPath(), image });
    // Both writes must have begun before the signal, since two stopped outcomes are expected
    // below.
    ASSERT_TRUE (waitForEvents (*child, "progress", "1-1", 1, startedWriting)) << child->out() << child->err();
    ASSERT_TRUE (waitForEvents (*child, "progress", "1-2", 1, startedWriting)) << child->out() << child->err();
    child->signal (SIGINT);

    // 130 is the shell's convention for an end by SIGINT: 128 plus the signal's number, 2.
    EXPECT_EQ (child->wait (120s), 130) << child->out() << child->err();
    const auto events = eventsIn (child->out());
    const auto outcomes = eventsOf (events, "outcome");
    ASSERT_EQ (outcomes.size(), 2u) << child->out();
    for (auto& outcome : outcomes)
        EXPECT_EQ (outcome["state"].toString(), "stopped");
    const auto summary = eventsOf (events, "summary");
    ASSERT_EQ (summary.size(), 1u);
    EXPECT_EQ (summary[0]["outcomes"].size(), 2);
    for (auto& line : reportLines (reportPath()))
        EXPECT_EQ (line["outcome"].toString(), "stopped");
    for (auto& record : history())
        EXPECT_EQ (record["outcome"].toString(), "stopped");
}

// A unit written by one session is back with its new release, which the journal records: the
// next session leaves it alone. One that comes back with its old release is written, but not
// confirmed: a warning, and the exit code says so; the next session writes it again.
TEST_F (WatchCommandTest, TheReleaseAfterTheRestartDecidesWhatTheNextSessionLeavesAlone)
{
    auto& updates = addTarvo (unit ("TP1AA5000017"), "tarvo");
    // The release after the update is set to the one before it, so this unit takes the whole image
    // and still comes back as 0.1.0.2. The config has to be changed before addTarvo gets it.
    auto stuckConfig = unit ("TP1AA5000018");
    stuckConfig.bcdDeviceAfterUpdate = stuckConfig.bcdDevice;
    auto& stuck = addTarvo (stuckConfig, "tarvo2");
    const auto bytes = randomBytes (60000, 36);
    const auto image = localFile (bytes);

    auto first = watch ({ "--json", "--count", "2", "--report", reportPath(), image });
    // The unit at 1-1 is confirmed; the 8 comes from the one at 1-2 and becomes the exit code of
    // the whole session.
    EXPECT_EQ (first->wait (120s), 8) << first->out() << first->err();
    auto events = eventsIn (first->out());
    ASSERT_EQ (eventsOf (events, "outcome", "1-1").size(), 1u) << first->out();
    ASSERT_EQ (eventsOf (events, "outcome", "1-2").size(), 1u) << first->out();
    EXPECT_EQ (eventsOf (events, "outcome", "1-1")[0]["releaseAfter"].toString(), "0.1.0.3");
    EXPECT_EQ (eventsOf (events, "outcome", "1-2")[0]["afterRestart"].toString(), "same-release");
    // Its restart is part of its write: no unit arrives twice.
    EXPECT_EQ (eventsOf (events, "arrived").size(), 2u) << first->out();
    EXPECT_EQ (static_cast<int> (eventsOf (events, "outcome", "1-2")[0]["exit"]), 8);
    // Keyed by serial number because the two lines can come in either order. The value joins what
    // the restart showed with the release seen after it.
    std::map<std::string, std::string> restarts;
    for (auto& line : reportLines (reportPath()))
        restarts[line["serial"].toString().toStdString()] = line["afterRestart"].toString().toStdString() + " "
                                                            + line["releaseAfter"].toString().toStdString();
    EXPECT_EQ (restarts["TP1AA5000017"], "new-release 0.1.0.3");
    EXPECT_EQ (restarts["TP1AA5000018"], "same-release 0.1.0.2");
    EXPECT_TRUE (holdsImage (updates, bytes));

    // Emptied between the sessions, because the image from the first one would otherwise satisfy
    // the holdsImage check at the end even if the second session wrote nothing.
    stuck.setMemory ({});
    auto second = watch ({ "--json", "--count", "2", image });
    // Again 8: the unit written in this session still comes back with its old release, and the one
    // left alone adds no error.
    EXPECT_EQ (second->wait (120s), 8) << second->out() << second->err();
    events = eventsIn (second->out());
    ASSERT_EQ (eventsOf (events, "already-written").size(), 1u) << second->out();
    EXPECT_EQ (eventsOf (events, "already-written")[0]["serial"].toString(), "TP1AA5000017");
    ASSERT_EQ (eventsOf (events, "outcome").size(), 1u) << second->out();
    EXPECT_EQ (eventsOf (events, "outcome")[0]["serial"].toString(), "TP1AA5000018");
    EXPECT_TRUE (holdsImage (stuck, bytes));
}

// The bench as a person runs it on emulated instruments: virtual-instrument with none attached,
// its control FIFO plugging one unit in and then swapping it for the next one on the same cable.
TEST_F (WatchCommandTest, TheEmulatorsControlLinesPlugAndSwapUnitsOnOneCable)
{
    const auto bytes = randomBytes (40000, 37);
    const auto image = localFile (bytes);
    const auto control = scratchDir() + "/control", dump = scratchDir() + "/unit.bin";
    ASSERT_EQ (mkfifo (control.c_str(), 0600), 0);
    // Held open for writing: each line waits in the FIFO until the emulator reads it.
    const int lines = open (control.c_str(), O_RDWR | O_CLOEXEC);
    // Opened for reading and writing, the FIFO does not make open wait on Linux for a reader, and
    // the emulator that will read it is started further down.
    ASSERT_GE (lines, 0);
    // Sends a line with its newline in one write, so the emulator never gets it in pieces. The
    // lambda returns nothing because ASSERT_EQ needs a void function; a failure leaves the lambda
    // and not the test.
    const auto say = [&] (const std::string& line)
    {
        const auto text = line + "\n";
        ASSERT_EQ (::write (lines, text.data(), text.size()), static_cast<ssize_t> (text.size()));
    };

    // LANG is C and the two variables that would override it are emptied, so the language of the
    // person running the tests has no effect. The testbed's own variables are added afterwards and
    // win where a name is in both.
    Environment environment { { "LANG", "C" }, { "LANGUAGE", "" }, { "LC_ALL", "" }, { "XDG_STATE_HOME", scratchDir() + "/state" } };
    for (auto& [key, value] : testbed().environment())
        environment[key] = value;
    // What follows "--" is the command the emulator runs against its instruments. Its output and
    // exit code come through the emulator, so the test reads watch's events from bench.
    Child bench ({ VIRTUAL_INSTRUMENT, "--tarvo", "--unplugged", "--control", control, "--", TEVRA_FLASH, "watch", "--model",
                   "Tarvo Pro", "--yes", "--json", "--count", "2", image },
                 environment);

    // Ordered before the unit is plugged in, so that it is in place however soon the session ends.
    // The file is there to read once bench.wait has returned.
    say ("at-exit dump tarvo " + dump);
    say ("plug tarvo");
    // The swap must wait for the first outcome, or it would pull the unit out of its own write.
    ASSERT_TRUE (waitForEvents (bench, "outcome", "1-1")) << bench.out() << bench.err();
    say ("swap tarvo");
    EXPECT_EQ (bench.wait (120s), 0) << bench.out() << bench.err();
    close (lines);

    // Both outcomes are at 1-1, as the swap keeps the cable and changes the unit; the two serial
    // numbers below tell them apart.
    const auto outcomes = eventsOf (eventsIn (bench.out()), "outcome", "1-1");
    ASSERT_EQ (outcomes.size(), 2u) << bench.out();
    EXPECT_EQ (outcomes[0]["serial"].toString(), "TP1AA5000017");
    EXPECT_EQ (outcomes[1]["serial"].toString(), "TP1AA5000081");
    for (auto& outcome : outcomes)
    {
        EXPECT_EQ (outcome["state"].toString(), "written");
        EXPECT_EQ (outcome["releaseBefore"].toString(), "0.1.0.2");
        EXPECT_EQ (outcome["releaseAfter"].toString(), "0.1.0.3");
    }
    // Stricter than holdsImage: the dump must equal the image in length as well, with nothing
    // after it.
    EXPECT_EQ (readFile (dump), bytes);
}

// No instrument is attached here, so exit code 2 has to come from the arguments alone, and the
// message must name what is wrong with them.
TEST_F (WatchCommandTest, UsageErrorsEndBeforeAnyInstrumentIsTouched)
{
    const auto image = localFile (randomBytes (1000, 35));
    struct Case
    {
        std::vector<std::string> arguments;
        const char* says;
    };
    // The earlier cases lack --yes as well, yet their own mistake has to be named. The report's
    // folder "none" does not exist, so a report that cannot be opened is found at the start and
    // not after the first write. In the last case --yes is all that is missing.
    for (const auto& c : { Case { { "watch", "--latest" }, "--model" },
                           Case { { "watch", "--model", "tarvo", "--latest", image }, "not both" },
                           Case { { "watch", "--model", "tarvo", "--count", "0", image }, "--count" },
                           Case { { "watch", "--model", "tarvo", "--jobs", "x", image }, "--jobs" },
                           Case { { "watch", "--model", "tarvo", "--report", scratchDir() + "/none/r.jsonl", image }, "report" },
                           Case { { "watch", "--model", "tarvo", image }, "--yes" } })
    {
        SCOPED_TRACE (c.arguments.back());
        const auto run = flash (c.arguments);
        EXPECT_EQ (run.exitCode, 2) << describe (run);
        EXPECT_NE (run.err.find (c.says), std::string::npos) << describe (run);
    }
}

TEST (WatchText, AlreadyWrittenOnlyWhenTheNewestRecordIsThisFileAndItsReleaseIsUnchanged)
{
    tevra::Instrument instrument;
    instrument.attachment = { "Tarvo Pro", "1-1", "TP1AA5000017", 5 };
    instrument.version = "0.1.0.3";

    // Fills in the fields in which the cases differ, with the model and target the same
    // throughout, so a false result comes from the serial number, outcome, hash or release under
    // test.
    const auto record = [] (const char* serial, const char* outcome, const char* sha, const char* after)
    {
        tevra::JournalRecord r;
        r.model = "Tarvo Pro";
        r.serial = serial;
        r.outcome = outcome;
        r.sha256 = sha;
        r.target = "firmware";
        r.releaseAfter = after;
        return r;
    };

    auto sameRelease = record ("TP1AA5000017", "written", "aa", "0.1.0.3");
    sameRelease.afterRestart = "same-release";

    struct Case
    {
        const char* what;
        std::vector<tevra::JournalRecord> records;
        bool already;
    };
    // Records run from oldest to newest, and the newest one of this serial number decides. A
    // failed write after a good one therefore gives false, while a later failure of TP1AA5000018
    // is passed over and leaves the answer true.
    for (const auto& c : { Case { "this file, release unchanged", { record ("TP1AA5000017", "written", "aa", "0.1.0.3") }, true },
                           Case { "another file", { record ("TP1AA5000017", "written", "bb", "0.1.0.3") }, false },
                           Case { "release changed since", { record ("TP1AA5000017", "written", "aa", "0.1.0.2") }, false },
                           Case { "release after not known", { record ("TP1AA5000017", "written", "aa", "") }, false },
                           Case { "a later failed write", { record ("TP1AA5000017", "written", "aa", "0.1.0.3"),
                                                            record ("TP1AA5000017", "failed", "aa", "") }, false },
                           Case { "another unit's record after it", { record ("TP1AA5000017", "written", "aa", "0.1.0.3"),
                                                                     record ("TP1AA5000018", "failed", "aa", "") }, true },
                           Case { "back with its old release", { sameRelease }, false },
                           Case { "nothing journaled", {}, false } })
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (tevra::cli::alreadyWritten (c.records, instrument, "firmware", "aa"), c.already);
    }

    // Without a serial number no record can be told to be this unit's.
    instrument.attachment.serial.clear();
    // The record's serial number is empty too, so a plain comparison would find a match. Two units
    // without a number cannot be told apart, and the answer has to be false.
    EXPECT_FALSE (tevra::cli::alreadyWritten ({ record ("", "written", "aa", "0.1.0.3") }, instrument, "firmware", "aa"));
}

TEST (WatchText, PortLinesAndTheirOrder)
{
    const auto& text = tevra::cli::watchMessages ("en");
    PortLine line;
    line.busPath = "1-3";
    line.serial = "TP1AA5000019";
    line.last = "written TP1AA5000018";

    struct Case
    {
        PortLine::Phase phase;
        int percent;
        const char* cause;
        const char* shown;
    };
    // The port and serial number fill columns of 9 and 16 characters, so the phases line up below
    // each other. While writing or empty, the line ends with the port's last result; after written
    // or failed, it ends with what the person has to do next. Phases without progress pass -1 as
    // the percent.
    for (const auto& c : { Case { PortLine::Phase::writing, 42, "", "1-3      TP1AA5000019    writing      42%  last: written TP1AA5000018" },
                           Case { PortLine::Phase::written, -1, "", "1-3      TP1AA5000019    written  unplug and plug in the next unit" },
                           Case { PortLine::Phase::failed, -1, "the instrument was unplugged",
                                  "1-3      TP1AA5000019    failed: the instrument was unplugged  unplug and plug in the next unit" },
                           Case { PortLine::Phase::empty, -1, "", "1-3      TP1AA5000019    (empty)  last: written TP1AA5000018" } })
    {
        line.phase = c.phase;
        line.percent = c.percent;
        line.cause = c.cause;
        // 200 columns leave room for the whole line. With 30, at most 29 characters may come back,
        // which keeps the last column free.
        EXPECT_EQ (tevra::cli::portLineText (text, line, 200), c.shown);
        // Cut to the terminal, never wrapped.
        EXPECT_LE (tevra::cli::portLineText (text, line, 30).size(), 29u);
    }

    // The numbers in a path are compared as numbers: sorted as text, "1-10" would come before
    // "1-2". A port comes before the ports behind it, so 1-4 precedes 1-4.1, and the bus number
    // counts first, which puts 2-1 last.
    std::vector<std::string> paths { "1-10", "1-2", "2-1", "1-4.1", "1-4" };
    std::sort (paths.begin(), paths.end(), tevra::cli::busPathBefore);
    EXPECT_EQ (paths, (std::vector<std::string> { "1-2", "1-4", "1-4.1", "1-10", "2-1" }));
}

TEST (WatchText, ReportLinesAreOneJsonObjectEach)
{
    tevra::cli::ReportLine line;
    line.port = "1-2";
    // The length is given so that exactly these four bytes are taken. 0xff never occurs in valid
    // UTF-8 and 0x01 is a control character, so neither can go into JSON as it stands.
    line.serial = std::string ("TP\x01\xff", 4);  // what an instrument sends is not always text
    line.outcome = "failed";
    // More digits than the report keeps: 1.23456 is rounded to three decimals and read back as
    // 1.235.
    line.seconds = 1.23456;
    const auto text = tevra::cli::reportLineText (line);
    ASSERT_EQ (text.back(), '\n');
    // The first newline is also the last character, so the object stays on one line and the report
    // can be read line by line.
    EXPECT_EQ (text.find ('\n'), text.size() - 1);
    const auto value = parseJson (text);
    EXPECT_EQ (value["port"].toString(), "1-2");
    EXPECT_EQ (value["outcome"].toString(), "failed");
    EXPECT_DOUBLE_EQ (static_cast<double> (value["seconds"]), 1.235);
    // Just the readable start is checked; how the two odd bytes are shown is left open, as long as
    // the line still parses.
    EXPECT_TRUE (value["serial"].toString().startsWith ("TP"));
}
