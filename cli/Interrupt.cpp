#include "Interrupt.h"

#include "Context.h"

#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <unistd.h>

namespace tevra::cli
{
std::atomic<bool> interrupted { false };

namespace
{
constexpr int stopSignals[] = { SIGINT, SIGTERM, SIGHUP };

std::atomic<int> firstSignal { 0 };
volatile std::sig_atomic_t prompting = 0;
const char* interruptLine = "";  // a write was under way
const char* promptLine = "";     // nothing was written
int stopPipe[2] = { -1, -1 };    // written once by the handler: [0] becomes readable

static_assert (std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
               "the handler may only touch lock-free atomics");

[[noreturn]] void endNow (const char* line, int signal)
{
    const ssize_t ignored = ::write (STDERR_FILENO, line, std::strlen (line));
    (void) ignored;
    ::_exit (128 + signal);
}

void onStopSignal (int signal)
{
    int none = 0;
    const bool first = firstSignal.compare_exchange_strong (none, signal);
    interrupted.store (true);

    if (first && stopPipe[1] >= 0)
    {
        const char byte = 1;
        const ssize_t ignored = ::write (stopPipe[1], &byte, 1);
        (void) ignored;
    }

    if (prompting != 0)
        endNow (promptLine, signal);
    if (! first)
        endNow (interruptLine, signal);
}
} // namespace

void catchInterrupts (const char* writeLine, const char* questionLine)
{
    interruptLine = writeLine;
    promptLine = questionLine;

    if (stopPipe[0] < 0 && ::pipe2 (stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        stopPipe[0] = stopPipe[1] = -1;

    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset (&action.sa_mask);
    for (const int signal : stopSignals)
        sigaddset (&action.sa_mask, signal);

    for (const int signal : stopSignals)
    {
        struct sigaction before {};
        if (sigaction (signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        sigaction (signal, &action, nullptr);
    }

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset (&ignore.sa_mask);
    sigaction (SIGPIPE, &ignore, nullptr);
}

int finalExitCode (int code)
{
    const int signal = firstSignal.load();
    return code == exitInterrupted && signal != 0 ? 128 + signal : code;
}

int interruptDescriptor()
{
    return stopPipe[0];
}

void promptStarts()
{
    prompting = 1;
    if (const int signal = firstSignal.load(); signal != 0)
        ::_exit (128 + signal);
}

void promptEnds()
{
    prompting = 0;
}
} // namespace tevra::cli
