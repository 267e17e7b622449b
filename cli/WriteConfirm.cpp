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
void checkImages (const Context& c, const WriteRequest& request, std::vector<Job>& jobs)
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
        else if (job.provenance.kind == Provenance::Kind::other && ! request.force)
        {
            // Fetched for another model or target, and never for this one: written only with --force.
            const auto& known = job.provenance.record;
            job.state = Job::State::refused;
            job.failure = { FailureCause::otherFile, 0, FailureStep::fitCheck,
                            "the " + known.model + " " + known.target + " " + known.catalogueVersion };
            std::fputs (format (c.text.otherFile, terminalText (request.file), terminalText (known.model), targetText (c, known.target),
                                terminalText (known.catalogueVersion), terminalText (whenText (known.time)), job.instrument.model(),
                                targetText (c, catalogueWordOf (job)))
                            .c_str(),
                        stderr);
        }

        if (c.json && job.state == Job::State::refused)
            printLine (outcomeJson (job));
    }
}

namespace
{
// Where the file comes from: the catalogue now, a file fetched earlier, or a local file.
std::string sourceText (const Context& c, const Job& job)
{
    if (! job.file->version.empty())
        return format (c.text.sourceCatalogue, terminalText (job.file->version));

    const auto& known = job.provenance.record;
    if (job.provenance.kind == Provenance::Kind::unknown)
        return c.text.localFile;
    return format (job.provenance.kind == Provenance::Kind::thisOne ? c.text.sourceFetched : c.text.sourceForced,
                   terminalText (known.model), targetText (c, known.target), terminalText (known.catalogueVersion),
                   terminalText (whenText (known.time)));
}

json::Value sourceJson (const Job& job)
{
    if (! job.file->version.empty())
        return json::object ({ { "kind", "catalogue" }, { "version", json::text (job.file->version) } });
    if (job.provenance.kind == Provenance::Kind::unknown)
        return json::object ({ { "kind", "local" } });

    const auto& known = job.provenance.record;
    return json::object ({ { "kind", job.provenance.kind == Provenance::Kind::thisOne ? "fetched" : "other" },
                           { "model", json::text (known.model) },
                           { "target", json::text (known.target) },
                           { "version", json::text (known.catalogueVersion) },
                           { "fetched", json::text (known.time) } });
}

void printPlan (const Context& c, const Job& job, const std::string& fileName)
{
    const auto& t = c.text;
    std::fprintf (stdout, "%s%s%s\n%s%s\n%s%s\n%s%s\n%s%llu %s\n%s%s\n%s%s\n", t.planTitle, t.planModel, job.instrument.model().c_str(),
                  t.planDevice, deviceName (job.instrument).c_str(), t.planTarget, terminalText (job.targetName).c_str(),
                  t.planFile, terminalText (fileName).c_str(), t.planSize, static_cast<unsigned long long> (job.file->image.getSize()), t.bytes,
                  t.planVersion, job.file->version.empty() ? t.localFile : terminalText (job.file->version).c_str(),
                  t.planSource, sourceText (c, job).c_str());
    std::fflush (stdout);
}

// The question; for one instrument with a known release and a catalogue file, with both.
std::string questionOf (const Context& c, const std::vector<Job>& jobs)
{
    const Job* only = nullptr;
    for (auto& job : jobs)
        if (job.state == Job::State::planned)
        {
            if (only != nullptr)
                return c.text.confirm;
            only = &job;
        }

    if (only == nullptr || only->instrument.version.empty() || only->file->version.empty())
        return c.text.confirm;
    return format (c.text.confirmVersions, terminalText (only->instrument.version), terminalText (only->file->version));
}

// Asks on the terminal; Ctrl-C here ends the program with nothing written.
bool confirmed (const Context& c, const std::string& question)
{
    std::FILE* promptTo = c.json ? stderr : stdout;
    std::fputs (question.c_str(), promptTo);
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
        {
            auto plan = jobEvent ("plan", job, request.latest ? json::Value() : json::text (fileName));
            plan["source"] = sourceJson (job);
            // The release it has now; the catalogue's version is "version".
            plan["release"] = job.instrument.version.empty() ? json::Value() : json::text (job.instrument.version);
            printLine (plan);
        }
        else
            printPlan (c, job, fileName);
    }

    if (writable > 0 && ! request.yes)
    {
        if (! ::isatty (STDIN_FILENO))
            return endRun (c, exitUsage, "needs-yes", c.text.needsYes);

        if (! confirmed (c, questionOf (c, jobs)))
            return endRun (c, exitRefused, "not-confirmed", c.text.notConfirmed);
    }

    return std::nullopt;
}
} // namespace tevra::cli
