// The writes themselves: each planned job in turn, with its progress, until one is stopped.

#include "InstrumentText.h"
#include "Interrupt.h"
#include "Output.h"
#include "WriteOutcome.h"
#include "WriteSteps.h"

#include <cstdio>
#include <unistd.h>

namespace tevra::cli
{
namespace
{
void runJob (const Context& c, Job& job)
{
    const auto& image = job.file->image;

    if (c.json)
        printLine (jobEvent ("start", job));
    else
        std::fputs (format (c.text.writing, job.instrument.model(), deviceName (job.instrument)).c_str(), stderr);

    const auto style = c.json ? ProgressStyle::json
                              : ::isatty (STDERR_FILENO) ? ProgressStyle::terminal : ProgressStyle::plain;
    Progress progress (style, c.text, job.instrument.attachment.busPath);
    progress.update (0, image.getSize());

    WriteCallbacks callbacks;
    callbacks.progress = [&] (uint64_t done, uint64_t total) { progress.update (done, total); };
    callbacks.shouldStop = [] { return interrupted.load(); };
    // The download's diagnostic lines are the window's; here they would only break up the output.
    callbacks.log = [] (LogChannel, const std::string&) {};

    const auto report = writeInstrument (job.instrument, job.target, static_cast<const uint8_t*> (image.getData()),
                                         image.getSize(), callbacks);
    progress.finish();

    job.failure = report.failure;
    const int code = exitCodeOf (report.failure);
    job.state = code == exitWritten ? Job::State::written
              : code == exitInterrupted ? Job::State::stopped
              : code == exitRefused ? Job::State::refused
                                    : Job::State::failed;

    printOutcome (c, job);
}
} // namespace

void runWrites (const Context& c, std::vector<Job>& jobs)
{
    for (auto& job : jobs)
    {
        if (job.state != Job::State::planned)
            continue;

        if (interrupted.load())
        {
            job.state = Job::State::skipped;
            job.failure = { FailureCause::stopped, 0 };
            continue;
        }

        runJob (c, job);
    }
}
} // namespace tevra::cli
