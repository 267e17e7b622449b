// The write journal: one line of JSON for every write, from the window and from tevra-flash, in
// $XDG_STATE_HOME/TevraProgrammer/writes.jsonl (~/.local/state/... when unset), so that "what did
// this instrument get, from which file, and did it work" has an answer afterwards.
//
// An append is one write() of a whole line on a descriptor opened with O_APPEND, then fsync,
// under an flock on writes.lock beside it: lines of parallel workers and of other processes never
// mix, and the rotation (past journalRotateBytes the file becomes writes.jsonl.1, replacing the
// older one) is never done twice. A line that is not a record of ours (torn by a crash, or
// written by someone else) is skipped with a warning when the journal is read.
//
// The journal never holds up a write: the lock is waited for at most journalLockWait (another
// program may hold it as long as it likes), then the record is given up, and what is in the
// journal's place is only read when it is a regular file.
#pragma once

#include "DeviceLog.h"
#include "Outcomes.h"

#include <chrono>
#include <cstdint>
#include <functional>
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
    std::string afterRestart;    // afterRestartId(): "new-release", "same-release", ...; empty: not awaited
    std::string fileName;
    uint64_t size = 0;
    std::string sha256;          // lower-case hexadecimal
    std::string catalogueVersion;  // empty: a local file
    std::string outcome;         // "written", "failed", "refused", "stopped"
    std::string cause;           // causeId(): "unplugged", "device-status", ...; empty when written
    std::string detail;          // the failed step and its reason, "block 12: LIBUSB_ERROR_PIPE"
    int code = 0;                // the device's status or libusb's code of the failure
    double seconds = 0;          // how long the write took
    ReplyStatus replyStatus;     // the "Plimo"'s reply statuses other than 0, when there were any
};

// The outcome, cause, detail and code of a write that ended with failure (cause none: written).
void setOutcome (JournalRecord& record, const WriteFailure& failure);

// Now, as the journal writes times.
std::string journalTimeNow();

constexpr const char* journalFileName = "writes.jsonl";
constexpr uint64_t journalRotateBytes = 1u << 20;

// The longest wait for the journal's lock before a record is given up (an append) or the journal
// is read without it.
constexpr std::chrono::milliseconds journalLockWait { 2000 };

// Reading keeps at most this many records, the newest, however many the files hold; lines
// longer than journalLongestLine are not records of ours.
constexpr size_t journalNewestRecords = 10000;
constexpr size_t journalLongestLine = 64 * 1024;

// $XDG_STATE_HOME/TevraProgrammer (an absolute XDG_STATE_HOME only, as the XDG rules say), else
// $HOME/.local/state/TevraProgrammer; empty when there is no home folder either.
std::string journalFolder();

// Appends the record (its time set now when empty), creating the folders (0700) and the file
// (0600) when missing; a symbolic link in the journal's place is refused. Empty when it was
// written, else why not ("<path>: <reason>"; the lock held by another program past lockWait is
// one of them). Safe from several threads and processes at once.
std::string appendToJournal (JournalRecord record, const std::string& folder = journalFolder(),
                             uint64_t rotateBytes = journalRotateBytes,
                             std::chrono::milliseconds lockWait = journalLockWait);

// The records of the rotated file and then of the current one that `wanted` takes (all when it
// is empty), at most the newest `newest` of them: oldest first. Lines that are not records of
// ours are skipped, each with a warning line on log's error channel, as are files that cannot be
// read or are not regular files; a journal that does not exist yet has no records.
std::vector<JournalRecord> readJournal (const LogFunction& log, const std::string& folder = journalFolder(),
                                        size_t newest = journalNewestRecords,
                                        const std::function<bool (const JournalRecord&)>& wanted = {},
                                        std::chrono::milliseconds lockWait = journalLockWait);

// One record as its line (with the newline), and back; nothing when the line is not a record.
std::string journalLine (const JournalRecord& record);
std::optional<JournalRecord> parseJournalLine (const std::string& line);
} // namespace tevra
