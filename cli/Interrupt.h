// Ctrl-C. The handler only sets a flag: the write reads it between blocks or chunks, the
// download through its canceller. While the prompt waits, or at a second Ctrl-C, it ends the
// process at once, so that nothing can leave the terminal waiting.
#pragma once

#include <atomic>

namespace tevra::cli
{
// Set by the first Ctrl-C.
extern std::atomic<bool> interrupted;

// Installs the handler. writeLine is said when a second Ctrl-C ends a write, questionLine when
// Ctrl-C ends the question (nothing was written); both must outlive the program's run.
void catchInterrupts (const char* writeLine, const char* questionLine);

// Around the wait for an answer. Ends the program at once when Ctrl-C came already.
void promptStarts();
void promptEnds();
} // namespace tevra::cli
