// Before anything is written: what is refused, what goes where, and the question.

#include "InstrumentText.h"
#include "Interrupt.h"
#include "Output.h"
#include "WriteOutcome.h"
#include "WriteSteps.h"

#include <cstdio>
#include <unistd.h>

namespace tevra::cli
{
// Refusals before the question: nothing is asked about what cannot be written.
void checkImages (const Context& c, std::vector<Job>& jobs)
{
    for (auto& job : jobs)
    {
        // Refused already (in use): it has no file.
        if (job.state != Job::State::planned)
            continue;

        const auto size = job.file->size();

        if (! job.instrument.openable)
        {
            job.state = Job::State::refused;
            job.failure = { FailureCause::permission, 0 };
            std::fprintf (stderr, "%s  ", deviceName (job.instrument).c_str());
            printPermissionHint (c, stderr);
        }
        else if (! imageFits (job.instrument, job.target, size))
        {
            job.state = Job::State::refused;
            job.failure = { FailureCause::doesNotFit, 0 };
            // A pipe or a device read up to the capacity tells only that it holds more.
            std::fprintf (stderr, job.file->sizeAtLeast ? c.text.doesNotFitMore : c.text.doesNotFit,
                          static_cast<unsigned long long> (job.file->sizeAtLeast ? size - 1 : size),
                          static_cast<unsigned long long> (targetCapacity (job.instrument, job.target)));
        }

        if (c.json && job.state == Job::State::refused)
            printLine (outcomeJson (job));
    }
}

namespace
{
void printPlan (const Context& c, const Job& job, const std::string& fileName)
{
    const auto& t = c.text;
    std::fprintf (stdout, "%s%s%s\n%s%s\n%s%s\n%s%s\n%s%llu %s\n%s%s\n", t.planTitle, t.planModel, job.instrument.model().c_str(),
                  t.planDevice, deviceName (job.instrument).c_str(), t.planTarget, terminalText (job.targetName).c_str(),
                  t.planFile, terminalText (fileName).c_str(), t.planSize, static_cast<unsigned long long> (job.file->image.getSize()), t.bytes,
                  t.planVersion, job.file->version.empty() ? t.localFile : terminalText (job.file->version).c_str());
    std::fflush (stdout);
}

// Asks on the terminal; Ctrl-C here ends the program with nothing written.
bool confirmed (const Context& c)
{
    std::FILE* promptTo = c.json ? stderr : stdout;
    std::fputs (c.text.confirm, promptTo);
    std::fflush (promptTo);

    promptStarts();

    std::string answer;
    char ch = 0;
    while (::read (STDIN_FILENO, &ch, 1) == 1 && ch != '\n')
        answer += ch;

    promptEnds();

    return answer == "y" || answer == "Y" || answer == "yes" || answer == u8"是";
}
} // namespace

Stop confirmWrite (const Context& c, const WriteRequest& request, const std::vector<Job>& jobs)
{
    const auto fileName = request.latest ? std::string (c.text.fromCatalogue) : request.file;
    size_t writable = 0;

    for (auto& job : jobs)
    {
        if (job.state != Job::State::planned)
            continue;

        ++writable;

        if (c.json)
            printLine (jobEvent ("plan", job, request.latest ? juce::var() : json::text (fileName)));
        else
            printPlan (c, job, fileName);
    }

    if (writable > 0 && ! request.yes)
    {
        if (! ::isatty (STDIN_FILENO))
        {
            std::fputs (c.text.needsYes, stderr);
            return exitUsage;
        }

        if (! confirmed (c))
        {
            std::fputs (c.text.notConfirmed, stderr);
            return exitRefused;
        }
    }

    return std::nullopt;
}
} // namespace tevra::cli
