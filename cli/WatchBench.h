// tevra-flash watch, once its file is in memory: the bench. It looks at the attached instruments
// whenever libusb reports a device arriving or leaving (device/UsbHotplug.h), takes every new
// attachment of the model as a unit, and writes each unit through the write session
// (device/WriteSession.h), at most --jobs at once, each on a thread of its own. A unit's own
// mode switch and restart are not new attachments; an unplug and plug, or another serial number
// at the port, are.
#pragma once

#include "Context.h"
#include "Output.h"
#include "WatchReport.h"
#include "WatchText.h"
#include "WriteSteps.h"

#include "device/FileRecords.h"
#include "device/Journal.h"
#include "device/WriteSession.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <string>
#include <vector>

namespace tevra::cli
{
struct BenchSetup
{
    WriteRequest request;                   // model, targetName, latest, yes, force, jobs (0: all)
    std::shared_ptr<const ImageFile> file;  // read or downloaded once
    std::string fileName;                   // as the journal and the report name it
    std::string sha256;
    std::vector<FileRecord> records;        // a local file's: what it was fetched as
    unsigned count = 0;                     // units until the end; 0: until a stop signal
    WatchReport* report = nullptr;          // null without --report
};

// Runs until a stop signal or --count; the table of the session, and the worst outcome's exit code.
int runBench (const Context& c, const WatchMessages& text, const BenchSetup& setup);

// Whether the journal's newest record for this serial (and model) is a successful write of this
// SHA-256 into this target, with the release the instrument has now as its release after the
// write. An instrument without a serial number or a known release never is, nor one whose restart
// showed the release it had before the write (the update did not take).
bool alreadyWritten (const std::vector<JournalRecord>& records, const Instrument& instrument, const std::string& target,
                     const std::string& sha256);

// A unit's serial number for people: "-" when it has none.
std::string serialOf (const Instrument& instrument);

// The arrived, left and already-written events: the instrument as the bench saw it come (and the
// file's SHA-256 when there is one).
json::Value instrumentEvent (const char* event, const Instrument& instrument, const std::string& sha256 = {});

// write's outcome event (with what the restart showed), and the release before and the time.
json::Value outcomeEvent (const Job& job, const WriteSessionOutcome& outcome);
} // namespace tevra::cli
