// The write journal: one line of JSON for every write, from the window and from tevra-flash, in
// $XDG_STATE_HOME/TevraProgrammer/writes.jsonl (~/.local/state/... when unset), so that "what did
// this instrument get, from which file, and did it work" has an answer afterwards.
//
// An append is one write() of a whole line on a descriptor opened with O_APPEND, then fsync,
// under an flock on writes.lock beside it: lines of parallel workers and of other processes never
// mix, and the rotation (past journalRotateBytes the file becomes writes.jsonl.1, replacing the
// older one) is never done twice. A line that is not a record of ours (torn by a crash, or
// written by someone else) is skipped with a warning when the journal is read.
#pragma once

#include "DeviceLog.h"
#include "Outcomes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tevra
{
struct JournalRecord
{
    std::string time;            // when the write ended, UTC: "2026-03-02T10:15:30.123Z"
    std::string frontEnd;        // "window" or "tevra-flash"
    std::string model, serial, busPath;
    std::string target;          // "firmware", "soundbank" or a "Plimo" range's name
    std::string releaseBefore;   // empty: not known
    std::string releaseAfter;    // empty: not known
    std::string fileName;
    uint64_t size = 0;
    std::string sha256;          // lower-case hexadecimal
    std::string catalogueVersion;  // empty: a local file
    std::string outcome;         // "written", "failed", "refused", "stopped"
    std::string cause;           // causeId(): "unplugged", "device-status", ...; empty when written
    std::string detail;          // the failed step and its reason, "block 12: LIBUSB_ERROR_PIPE"
    int code = 0;                // the device's status or libusb's code of the failure
    double seconds = 0;          // how long the write took
};

// The outcome, cause, detail and code of a write that ended with failure (cause none: written).
void setOutcome (JournalRecord& record, const WriteFailure& failure);

// Now, as the journal writes times.
std::string journalTimeNow();

constexpr const char* journalFileName = "writes.jsonl";
constexpr uint64_t journalRotateBytes = 1u << 20;

// $XDG_STATE_HOME/TevraProgrammer (an absolute XDG_STATE_HOME only, as the XDG rules say), else
// $HOME/.local/state/TevraProgrammer; empty when there is no home folder either.
std::string journalFolder();

// Appends the record (its time set now when empty), creating the folders (0700) and the file
// (0600) when missing; a symbolic link in the journal's place is refused. Empty when it was
// written, else why not ("<path>: <reason>"). Safe from several threads and processes at once.
std::string appendToJournal (JournalRecord record, const std::string& folder = journalFolder(),
                             uint64_t rotateBytes = journalRotateBytes);

// Every record of the rotated file and then of the current one: oldest first. Lines that are not
// records of ours are skipped, each with a warning line on log's error channel, as are files
// that cannot be read; a journal that does not exist yet has no records.
std::vector<JournalRecord> readJournal (const LogFunction& log, const std::string& folder = journalFolder());

// One record as its line (with the newline), and back; nothing when the line is not a record.
std::string journalLine (const JournalRecord& record);
std::optional<JournalRecord> parseJournalLine (const std::string& line);
} // namespace tevra
