// tevra-flash watch: a service bench. The options, the file read or downloaded once with the
// checks of `write`, the one question, then the bench (WatchBench.h).

#include "Commands.h"
#include "Download.h"
#include "InstrumentText.h"
#include "Interrupt.h"
#include "Output.h"
#include "WatchBench.h"

#include "device/Journal.h"
#include "device/Models.h"
#include "device/WriteSession.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace tevra::cli
{
namespace
{
const char* const command = "tevra-flash watch";

Stop requestOf (const Context& c, const WatchMessages& text, const Options& o, BenchSetup& setup)
{
    auto& request = setup.request;

    if (o.latest == (o.operands.size() == 1) || o.operands.size() > 1)
        return usageError (c, command, c.text.needFileOrLatest);
    if (! o.model.empty() && ! (request.model = modelNamed (o.model)))
        return usageError (c, command, format (c.text.badModel, o.model));
    if (o.latest && ! request.model)
        return usageError (c, command, text.latestNeedsModel);

    if (! o.target.empty())
        request.targetName = o.target;
    // A "Plimo"'s range by its name is only known once one is attached; a "Tarvo Pro" takes the
    // catalogue's words.
    if ((o.latest || (request.model && *request.model != plimo().name)) && catalogueIndexOf (request.targetName) < 0)
        return usageError (c, command, o.latest ? c.text.latestTakesCatalogueTarget : format (c.text.badTarget, request.targetName));

    if (! o.jobs.empty())
    {
        const auto jobs = positiveNumber (o.jobs);
        if (! jobs)
            return usageError (c, command, c.text.badJobs);
        request.jobs = *jobs;
    }
    if (! o.count.empty())
    {
        const auto count = positiveNumber (o.count);
        if (! count)
            return usageError (c, command, text.badCount);
        setup.count = *count;
    }

    request.latest = o.latest;
    request.yes = o.yes;
    request.force = o.force;
    request.all = true;
    if (! o.latest)
        request.file = o.operands[0];
    return std::nullopt;
}

// The file, once for the whole session: downloaded with every check of `write`, or read whole
// (each unit's fit is checked when it comes).
Stop fileOf (const Context& c, BenchSetup& setup)
{
    auto& request = setup.request;
    auto file = std::make_shared<ImageFile>();

    if (request.latest)
    {
        const int index = catalogueIndexOf (request.targetName);
        if (const int failed = download (c, *request.model, index, *file); failed != exitWritten)
            return failed;
        recordDownload (*request.model, targetWordAt (index), *file, "write", file->name);
        setup.fileName = file->name.empty() ? std::string ("catalogue") : file->name;
    }
    else
    {
        request.localFile = std::make_shared<LocalFile>();
        const bool opened = request.localFile->open (request.file);
        const auto read = opened ? request.localFile->read (maxImageBytes, *file) : ImageReadResult::unreadable;

        if (interrupted.load())
            return endRun (c, exitInterrupted, "stopped", c.text.notConfirmed);
        if (read == ImageReadResult::changed)
            return endRun (c, exitRefused, "file-changed", format (c.text.fileChanged, terminalText (request.file)));
        if (read == ImageReadResult::tooLarge)
        {
            char line[512];
            std::snprintf (line, sizeof (line), c.text.doesNotFitMore, static_cast<unsigned long long> (maxImageBytes),
                           static_cast<unsigned long long> (maxImageBytes));
            return endRun (c, exitRefused, "does-not-fit", line);
        }
        if (read != ImageReadResult::read)
        {
            const int error = request.localFile->error();
            return usageError (c, command, format (c.text.unreadableFile, terminalText (request.file),
                                                   std::string (error != 0 ? std::strerror (error) : "read failed")));
        }
        setup.fileName = request.file;
    }

    setup.sha256 = sha256Hex (static_cast<const uint8_t*> (file->image.getData()), file->image.getSize());
    file->sha256 = setup.sha256;
    // What the file records know of a local file: a file fetched for another model or target is
    // refused for each unit as `write` refuses it.
    if (! request.latest)
        setup.records = fileRecordsOf (setup.sha256, journalFolder());
    setup.file = std::move (file);
    return std::nullopt;
}

// One question for the whole session (or --yes); a stop signal while it waits ends the program.
Stop confirmBench (const Context& c, const WatchMessages& text, const BenchSetup& setup)
{
    if (setup.request.yes)
        return std::nullopt;
    if (! ::isatty (STDIN_FILENO))
        return endRun (c, exitUsage, "needs-yes", c.text.needsYes);

    const auto question = format (text.confirm, terminalText (setup.fileName),
                                  setup.request.model ? *setup.request.model : std::string (text.anyModel));
    if (confirmed (c, question))
        return std::nullopt;
    return endRun (c, exitRefused, "not-confirmed", c.text.notConfirmed);
}
} // namespace

int watchCommand (Context& c, int argc, char** argv)
{
    const auto& text = watchMessages (c.language);

    Options o;
    if (! parseOptions (Command::watch, argc, argv, o))
        return usageError (c, command, optionError (c.text, o));
    if (o.help)
        return std::fputs (text.usage, stdout), exitWritten;
    c.json = c.json || o.json;

    BenchSetup setup;
    if (auto stop = requestOf (c, text, o, setup))
        return *stop;

    // The report is opened before anything is fetched: a wrong path is found at once.
    WatchReport report;
    if (! o.report.empty())
    {
        if (const auto problem = report.open (o.report); ! problem.empty())
            return usageError (c, command, format (text.cannotOpenReport, terminalText (o.report), problem));
        setup.report = &report;
    }

    if (auto stop = fileOf (c, setup))
        return *stop;
    if (auto stop = confirmBench (c, text, setup))
        return *stop;

    return runBench (c, text, setup);
}
} // namespace tevra::cli
