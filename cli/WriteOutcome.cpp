#include "WriteOutcome.h"

#include "InstrumentText.h"
#include "Interrupt.h"
#include "Output.h"

#include <cstdio>

namespace tevra::cli
{
json::Value jobEvent (const char* event, const Job& job, const std::optional<json::Value>& file)
{
    auto value = json::object ({ { "event", event },
                                 { "model", json::text (job.instrument.model()) },
                                 { "device", json::text (job.instrument.attachment.busPath) },
                                 { "serial", json::text (job.instrument.attachment.serial) },
                                 { "target", json::text (job.targetName) } });
    if (file)
        value["file"] = *file;
    value["size"] = json::integer (job.file->image.getSize());
    value["version"] = job.file->version.empty() ? json::Value() : json::text (job.file->version);
    return value;
}

int exitCodeOf (const Job& job)
{
    switch (job.state)
    {
        case Job::State::written: return needsWarning (job.afterRestart) ? exitNotConfirmed : exitWritten;
        case Job::State::stopped:
        case Job::State::skipped: return exitInterrupted;
        case Job::State::refused: break;
        case Job::State::planned:
        case Job::State::failed: return exitWriteFailed;
    }

    // Two refusals have codes of their own: a script may wait for the other program, or pass --force.
    return job.failure.cause == FailureCause::inUse ? exitInUse
         : job.failure.cause == FailureCause::otherFile ? exitOtherFile : exitRefused;
}

Job::State stateOf (OutcomeKind kind)
{
    switch (kind)
    {
        case OutcomeKind::written: return Job::State::written;
        case OutcomeKind::refused: return Job::State::refused;
        case OutcomeKind::stopped: return Job::State::stopped;
        case OutcomeKind::failed: break;
    }

    return Job::State::failed;
}

// The detail may quote the instrument (a range's name): shown escaped.
std::string causeText (const Context& c, const WriteFailure& failure)
{
    auto shown = failure;
    shown.detail = terminalText (failure.detail);
    return causeLineWithDetail (shown, c.language);
}

json::Value replyStatusJson (const ReplyStatus& status)
{
    if (! status.any())
        return {};

    return json::object ({ { "value", static_cast<int> (status.value) },
                           { "pages", json::integer (static_cast<int64_t> (status.pages)) },
                           { "of", json::integer (static_cast<int64_t> (status.of)) },
                           { "commands", json::integer (static_cast<int64_t> (status.commands)) } });
}

json::Value outcomeJson (const Job& job)
{
    static const char* const states[] = { "planned", "written", "failed", "refused", "stopped", "skipped" };
    return json::object ({ { "event", "outcome" },
                           { "model", json::text (job.instrument.model()) },
                           { "device", json::text (job.instrument.attachment.busPath) },
                           { "serial", json::text (job.instrument.attachment.serial) },
                           { "ok", job.state == Job::State::written },
                           { "state", json::text (states[static_cast<int> (job.state)]) },
                           { "cause", json::text (causeId (job.failure.cause)) },
                           // The failed step and its reason in words, for people reading the log.
                           { "detail", json::text (job.failure.detail) },
                           { "code", json::integer (job.failure.code) },  // libusb's codes are negative
                           { "replyStatus", replyStatusJson (job.failure.replyStatus) },
                           // What the wait for its restart saw: null when it was not waited for.
                           { "afterRestart", job.afterRestart == AfterRestart::notAwaited
                                                 ? json::Value() : json::text (afterRestartId (job.afterRestart)) },
                           { "releaseAfter", job.releaseAfter.empty() ? json::Value() : json::text (job.releaseAfter) },
                           { "exit", json::integer (finalExitCode (exitCodeOf (job))) } });
}

std::string outcomeText (const Context& c, const Job& job)
{
    const auto name = deviceName (job.instrument);

    // A written instrument that answered with statuses other than 0 is still written; they are said.
    if (job.state == Job::State::written)
        return format (c.text.written, name)
             + (job.failure.detail.empty() ? std::string() : c.text.notePrefix + job.failure.detail + "\n")
             + format (c.text.afterWrite, job.instrument.model())
             + (job.afterRestart == AfterRestart::newRelease || job.afterRestart == AfterRestart::back
                    ? format (c.text.backWithRelease, terminalText (job.releaseAfter)) : std::string());

    if (job.state == Job::State::stopped)
        return c.text.interrupted;

    return format (c.text.writeFailed, name) + c.text.causePrefix + causeText (c, job.failure) + "\n";
}

std::string restartWarning (const Context& c, const Job& job)
{
    if (job.state != Job::State::written)
        return {};

    if (job.afterRestart == AfterRestart::sameRelease)
        return format (c.text.restartSameRelease, deviceName (job.instrument), terminalText (job.releaseAfter));

    if (job.afterRestart == AfterRestart::notBack)
        return format (c.text.restartNotBack, deviceName (job.instrument));

    return {};
}

void printOutcome (const Context& c, const Job& job)
{
    if (c.json)
    {
        printLine (outcomeJson (job));
        return;
    }

    std::fputs (outcomeText (c, job).c_str(), stdout);
    std::fflush (stdout);
}

namespace
{
void printTable (const Context& c, const std::vector<Job>& jobs)
{
    std::fputs (c.text.tableTitle, stdout);
    for (auto& job : jobs)
    {
        const char* state = job.state == Job::State::written ? c.text.tableWritten
                          : job.state == Job::State::failed  ? c.text.tableFailed
                          : job.state == Job::State::refused ? c.text.tableRefused
                          : job.state == Job::State::stopped ? c.text.tableStopped
                                                             : c.text.tableSkipped;
        std::fprintf (stdout, "  %-10s %-28s %-10s %s\n", job.instrument.model().c_str(), deviceName (job.instrument).c_str(),
                      state, causeText (c, job.failure).c_str());
    }
    std::fflush (stdout);
}

// The worst outcome decides: a stop, then a failure, then an instrument in use, then a refusal,
// then a write its restart did not confirm.
int severity (int exitCode)
{
    return exitCode == exitInterrupted ? 5 : exitCode == exitWriteFailed ? 4 : exitCode == exitInUse ? 3
         : exitCode == exitRefused || exitCode == exitOtherFile ? 2 : exitCode == exitNotConfirmed ? 1 : 0;
}
} // namespace

int summarise (const Context& c, const WriteRequest& request, const std::vector<Job>& jobs)
{
    if (request.all)
    {
        if (c.json)
        {
            std::vector<json::Value> rows;
            for (auto& job : jobs)
                rows.push_back (outcomeJson (job));
            printLine (json::object ({ { "event", "summary" }, { "outcomes", json::array (std::move (rows)) } }));
        }
        else
        {
            printTable (c, jobs);
        }
    }

    int code = exitWritten;
    for (auto& job : jobs)
    {
        const int jobCode = exitCodeOf (job);
        if (severity (jobCode) > severity (code))
            code = jobCode;
    }

    return code;
}
} // namespace tevra::cli
