// One write as both front ends run it, from the instrument as listed or shown to its recorded
// outcome: the fit check, finding the instrument again, the switch of a "Tarvo Pro" into DFU mode,
// the write through the engine, the wait for the instrument's restart, the journal record. The
// window and tevra-flash add options and callbacks; the steps are all here.
#pragma once

#include "Instruments.h"
#include "Journal.h"
#include "WriteEngine.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tevra
{
enum class OutcomeKind { written, refused, failed, stopped };

// Whether a write with this failure (cause none: none) was written, refused before anything was
// sent, failed or stopped. The one place that decides it.
OutcomeKind outcomeKindOf (const WriteFailure& failure);

// "written", "refused", "failed", "stopped".
const char* outcomeId (OutcomeKind kind);

// What the session saw after a write, when it waited for the instrument's restart.
enum class AfterRestart
{
    notAwaited,   // nothing to wait for (failed or stopped write, or a model that does not restart)
    newRelease,   // back at its bus path with its serial, release differs from the one before
    back,         // back, the release before was not known (it was found in DFU mode)
    sameRelease,  // back with the release it had before: the update did not take (a warning)
    notBack,      // not back within restartWait (said as such, with what to do)
};

// "new-release", "back", "same-release", "not-back"; "" for notAwaited.
const char* afterRestartId (AfterRestart afterRestart);

// The restart outcomes a user is warned about: written, but not confirmed.
inline bool needsWarning (AfterRestart afterRestart)
{
    return afterRestart == AfterRestart::sameRelease || afterRestart == AfterRestart::notBack;
}

struct WriteImage
{
    const uint8_t* data = nullptr;
    size_t size = 0;
    std::string fileName;          // as recorded; "catalogue" when a download had no name
    std::string catalogueVersion;  // empty: a local file
    std::string sha256;            // lower-case hex; computed by the session when empty
};

enum class SessionPhase { reaching, writing, awaitingRestart };

struct WriteSessionOptions
{
    std::string frontEnd;                      // the journal's "window" or "tevra-flash"
    WriteCallbacks callbacks;                  // progress, shouldStop, log, wait, switchWait
    std::function<void (SessionPhase)> phase;  // on the session's thread
    // The longest wait for a written "Tarvo Pro" to be back in normal mode; it restarts within a
    // few seconds, so past this it is said not to be back.
    std::chrono::milliseconds restartWait { 20000 };
    std::string journalFolder = tevra::journalFolder();  // tests point it elsewhere
};

struct WriteSessionOutcome
{
    OutcomeKind kind = OutcomeKind::failed;
    WriteFailure failure;               // cause none: written
    AfterRestart afterRestart = AfterRestart::notAwaited;
    std::string releaseBefore, releaseAfter;
    double seconds = 0;
    std::string journalProblem;         // empty: recorded; else why not (the front end says it once)

    bool written() const { return kind == OutcomeKind::written; }
};

// The SHA-256 of the bytes, lower-case hex.
std::string sha256Hex (const uint8_t* data, size_t size);

// One write, from the instrument as listed/shown to its recorded outcome. Runs on the caller's
// thread (blocks): fit check; find the instrument again on a libusb context of its own by bus
// path + serial; switch a normal-mode "Tarvo Pro" into DFU mode and open it in DFU mode at that
// bus path with that serial; the write through the engine; the bounded wait for the restart and
// its release; the journal record (the only caller of appendToJournal); the outcome with its kind.
WriteSessionOutcome runWriteSession (const Instrument& instrument, const WriteTarget& target,
                                     const WriteImage& image, const WriteSessionOptions& options);
} // namespace tevra
