// What tevra-flash watch says of a unit besides the board: its events, and whether the journal
// has it written with this file already.

#include "WatchBench.h"

#include "InstrumentText.h"
#include "Output.h"
#include "WriteOutcome.h"

namespace tevra::cli
{
// Walks the records from the back, so it relies on the caller passing them oldest first. The first
// record matching both serial and model settles the answer, and older ones are not consulted. If a
// unit was written with file A and later with file B, asking about A gives false, because B's
// record is met first and its SHA-256 differs.
bool alreadyWritten (const std::vector<JournalRecord>& records, const Instrument& instrument, const std::string& target,
                     const std::string& sha256)
{
    const auto& serial = instrument.attachment.serial;
    // Without this check, an empty serial would compare equal to a record that has none, and an
    // empty version to an empty releaseAfter.
    if (serial.empty() || instrument.version.empty())
        return false;

    // The newest record of this instrument decides: a later failed write leaves it unwritten.
    for (auto record = records.rbegin(); record != records.rend(); ++record)
        if (record->serial == serial && record->model == instrument.model())
            return record->outcome == "written" && record->sha256 == sha256 && record->target == target
                && record->releaseAfter == instrument.version && record->afterRestart != afterRestartId (AfterRestart::sameRelease);
    // Reached when no record matches, which includes an empty journal.
    return false;
}

std::string serialOf (const Instrument& instrument)
{
    return instrument.attachment.serial.empty() ? std::string ("-") : terminalText (instrument.attachment.serial);
}

json::Value instrumentEvent (const char* event, const Instrument& instrument, const std::string& sha256)
{
    // An empty release or SHA-256 becomes a default json::Value, while the serial is passed on
    // even when empty.
    return json::object ({ { "event", event },
                           { "model", json::text (instrument.model()) },
                           { "device", json::text (instrument.attachment.busPath) },
                           { "serial", json::text (instrument.attachment.serial) },
                           { "release", instrument.version.empty() ? json::Value() : json::text (instrument.version) },
                           { "mode", modeId (instrument.mode) },
                           { "sha256", sha256.empty() ? json::Value() : json::text (sha256) } });
}

json::Value outcomeEvent (const Job& job, const WriteSessionOutcome& outcome)
{
    // outcomeJson sees only the job, so these two values are added from the session's outcome.
    auto event = outcomeJson (job);
    event["releaseBefore"] = outcome.releaseBefore.empty() ? json::Value() : json::text (outcome.releaseBefore);
    event["seconds"] = json::seconds (outcome.seconds);
    return event;
}
} // namespace tevra::cli
