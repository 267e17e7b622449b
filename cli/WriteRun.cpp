// The writes themselves: each planned job through the write session with its progress, several
// at once with --all.

#include "InstrumentText.h"
#include "Interrupt.h"
#include "Output.h"
#include "WriteOutcome.h"
#include "WriteSteps.h"

#include "device/WriteSession.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <unistd.h>

namespace tevra::cli
{
namespace
{
// What the writes of one run share. Workers only read it, but for the board and the warning.
struct Run
{
    const Context& c;
    const WriteRequest& request;
    bool parallel = false;                    // several at once: every line names its instrument
    std::unique_ptr<ProgressBoard> board;     // several at once on a terminal
    std::atomic<bool> journalWarned { false };

    // A line for people on stream; above the board while there is one.
    void say (std::FILE* stream, const std::string& line)
    {
        if (board != nullptr)
            return board->say (stream, line);

        std::fputs (line.c_str(), stream);
        std::fflush (stream);
    }
};

std::string labelOf (const Job& job)
{
    return job.instrument.model() + " " + deviceName (job.instrument) + ": ";
}

// The state's word, as the table says it.
const char* stateWord (const Context& c, Job::State state)
{
    return state == Job::State::written ? c.text.tableWritten
         : state == Job::State::failed  ? c.text.tableFailed
         : state == Job::State::refused ? c.text.tableRefused
         : state == Job::State::stopped ? c.text.tableStopped
                                        : c.text.tableSkipped;
}

// The journal never stops a write: when it cannot be written, that is said once a run.
void sayJournalProblem (Run& run, const std::string& problem)
{
    if (! problem.empty() && ! run.journalWarned.exchange (true))
        run.say (stderr, format (run.c.text.journalFailed, problem));
}

void runJob (Run& run, Job& job, size_t index)
{
    const auto& c = run.c;
    const auto& image = job.file->image;
    const auto label = labelOf (job);

    if (c.json)
        printLine (jobEvent ("start", job));
    else if (run.board == nullptr)
        run.say (stderr, format (c.text.writing, job.instrument.model(), deviceName (job.instrument)));

    const auto style = c.json ? ProgressStyle::json
                              : ::isatty (STDERR_FILENO) ? ProgressStyle::terminal : ProgressStyle::plain;
    auto progress = run.parallel ? Progress (style, c.text, job.instrument.attachment.busPath, label, run.board.get(), index)
                                 : Progress (style, c.text, job.instrument.attachment.busPath);
    progress.update (0, image.getSize());

    WriteCallbacks callbacks;
    callbacks.progress = [&] (uint64_t done, uint64_t total) { progress.update (done, total); };
    callbacks.shouldStop = [] { return interrupted.load(); };
    // The download's diagnostic lines are the window's; here they would only break up the output.
    callbacks.log = [] (LogChannel, const std::string&) {};

    WriteImage written;
    written.data = static_cast<const uint8_t*> (image.getData());
    written.size = image.getSize();
    written.fileName = run.request.latest ? (job.file->name.empty() ? std::string ("catalogue") : job.file->name)
                                          : run.request.file;
    written.catalogueVersion = job.file->version;

    WriteSessionOptions options;
    options.frontEnd = "tevra-flash";
    options.callbacks = callbacks;

    auto target = job.target;
    target.name = job.targetName;
    const auto outcome = runWriteSession (job.instrument, target, written, options);
    progress.finish();

    job.failure = outcome.failure;
    job.state = stateOf (outcome.kind);
    job.afterRestart = outcome.afterRestart;
    job.releaseAfter = outcome.releaseAfter;

    if (run.board != nullptr)
        run.board->set (index, label + stateWord (c, job.state), true);

    if (c.json || ! run.parallel)
        printOutcome (c, job);
    else
        // The stop's line does not name the instrument by itself.
        run.say (stdout, (job.state == Job::State::stopped ? label : std::string()) + outcomeText (c, job));

    if (const auto warning = restartWarning (c, job); ! warning.empty() && ! c.json)
        run.say (stderr, warning);

    sayJournalProblem (run, outcome.journalProblem);
}
} // namespace

void runWrites (const Context& c, const WriteRequest& request, std::vector<Job>& jobs)
{
    Run run { c, request };
    std::vector<Job*> planned;

    for (auto& job : jobs)
        if (job.state == Job::State::planned)
            planned.push_back (&job);

    const size_t workers = std::min<size_t> (request.jobs == 0 ? planned.size() : request.jobs, planned.size());
    run.parallel = workers > 1;

    if (run.parallel && ! c.json && ::isatty (STDERR_FILENO))
    {
        run.board = std::make_unique<ProgressBoard> (planned.size());
        for (size_t i = 0; i < planned.size(); ++i)
            run.board->set (i, labelOf (*planned[i]), i + 1 == planned.size());
    }

    // Each worker takes the next job until none is left; after Ctrl-C the rest are skipped.
    std::atomic<size_t> next { 0 };
    const auto work = [&]
    {
        for (size_t index; (index = next++) < planned.size();)
        {
            auto& job = *planned[index];

            if (interrupted.load())
            {
                job.state = Job::State::skipped;
                job.failure = { FailureCause::stopped, 0 };
                if (run.board != nullptr)
                    run.board->set (index, labelOf (job) + stateWord (c, job.state), true);
                continue;
            }

            runJob (run, job, index);
        }
    };

    if (! run.parallel)
        return work();

    std::vector<std::thread> threads;
    for (size_t i = 0; i < workers; ++i)
        threads.emplace_back (work);
    for (auto& thread : threads)
        thread.join();
}
} // namespace tevra::cli
