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

int exitCodeOf (const WriteFailure& failure)
{
    switch (failure.cause)
    {
        case FailureCause::none: return exitWritten;
        case FailureCause::stopped: return exitInterrupted;
        case FailureCause::doesNotFit:
        case FailureCause::permission: return exitRefused;
        case FailureCause::inUse: return exitInUse;
        case FailureCause::otherFile: return exitOtherFile;
        default: return exitWriteFailed;
    }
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
                           { "exit", json::integer (finalExitCode (exitCodeOf (job.failure))) } });
}

std::string outcomeText (const Context& c, const Job& job)
{
    const auto name = deviceName (job.instrument);

    // A written instrument that answered with statuses other than 0 is still written; they are said.
    if (job.state == Job::State::written)
        return format (c.text.written, name)
             + (job.failure.detail.empty() ? std::string() : c.text.notePrefix + job.failure.detail + "\n")
             + format (c.text.afterWrite, job.instrument.model());

    if (job.state == Job::State::stopped)
        return c.text.interrupted;

    return format (c.text.writeFailed, name) + c.text.causePrefix + causeText (c, job.failure) + "\n";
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

// The worst outcome decides: a stop, then a failure, then an instrument in use, then a refusal.
int severity (int exitCode)
{
    return exitCode == exitInterrupted ? 4 : exitCode == exitWriteFailed ? 3 : exitCode == exitInUse ? 2
         : exitCode == exitRefused || exitCode == exitOtherFile ? 1 : 0;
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
        const int jobCode = job.state == Job::State::skipped ? exitInterrupted : exitCodeOf (job.failure);
        if (severity (jobCode) > severity (code))
            code = jobCode;
    }

    return code;
}
} // namespace tevra::cli
