// Ctrl-C, SIGTERM and SIGHUP: a stop asked from outside (a user, `timeout`, a service manager, a
// closing terminal). The handler only sets a flag: the write reads it between blocks or chunks,
// the download through its canceller, from whichever thread runs them. While the prompt waits,
// or at a second signal, it ends the process at once, so that nothing can leave the terminal
// waiting. SIGPIPE is ignored: a reader of standard output that went away must not cut a write
// short; what cannot be printed is dropped.
#pragma once

#include <atomic>

namespace tevra::cli
{
// Set by the first stop signal.
extern std::atomic<bool> interrupted;

// Installs the handlers. writeLine is said when a second signal ends a write, questionLine when
// a signal ends the question (nothing was written); both must outlive the program's run.
// A stop signal ignored when the program started stays ignored (nohup, a background job).
void catchInterrupts (const char* writeLine, const char* questionLine);

// The code the program ends with: a stopped run (exitInterrupted) ends with 128 + the number of
// the signal that stopped it, as a shell reports one: 130 Ctrl-C, 143 SIGTERM, 129 SIGHUP.
int finalExitCode (int code);

// A descriptor that becomes readable at the first stop signal (the handler writes a byte into a
// pipe), so that a loop can sleep in poll() until then instead of looking at `interrupted` now and
// then; -1 before catchInterrupts or when the pipe could not be made.
int interruptDescriptor();

// Around the wait for an answer. Ends the program at once when a stop signal came already.
void promptStarts();
void promptEnds();
} // namespace tevra::cli
