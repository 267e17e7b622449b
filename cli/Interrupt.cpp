#include "Interrupt.h"

#include "Context.h"

#include <csignal>
#include <cstring>
#include <unistd.h>

namespace tevra::cli
{
std::atomic<bool> interrupted { false };

namespace
{
volatile std::sig_atomic_t prompting = 0;
const char* interruptLine = "";  // a write was under way
const char* promptLine = "";     // nothing was written

void onInterrupt (int)
{
    const bool again = interrupted.exchange (true);

    if (prompting != 0 || again)
    {
        const char* line = prompting != 0 ? promptLine : interruptLine;
        const ssize_t ignored = ::write (STDERR_FILENO, line, std::strlen (line));
        (void) ignored;
        ::_exit (exitInterrupted);
    }
}
} // namespace

void catchInterrupts (const char* writeLine, const char* questionLine)
{
    interruptLine = writeLine;
    promptLine = questionLine;

    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset (&action.sa_mask);
    sigaction (SIGINT, &action, nullptr);
}

void promptStarts()
{
    prompting = 1;
    if (interrupted.load())
        ::_exit (exitInterrupted);
}

void promptEnds()
{
    prompting = 0;
}
} // namespace tevra::cli
