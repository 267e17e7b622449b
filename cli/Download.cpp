#include "Download.h"

#include "Interrupt.h"
#include "Output.h"

#include "catalogue/CatalogueFetch.h"
#include "catalogue/NetworkSettings.h"
#include "device/FileRecords.h"
#include "device/Journal.h"
#include "device/Models.h"

#include "device/WriteSession.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace tevra::cli
{
namespace
{
std::string problemText (const Context& c, const catalogue::FetchResult& result)
{
    const auto index = static_cast<size_t> (result.problem);

    if (index == 0 || index >= std::size (c.text.fetchProblems))
        return terminalText (result.failure.toStdString());

    char line[256];
    std::snprintf (line, sizeof (line), c.text.fetchProblems[index], result.status);
    return line;
}

int fetchExitCode (catalogue::FetchProblem problem)
{
    // A file that fails its checks, or an address that is not safe, is refused rather than failed.
    return problem == catalogue::FetchProblem::checksumFailed || problem == catalogue::FetchProblem::refusedAddress
               ? exitRefused
               : exitCatalogue;
}
} // namespace

int download (const Context& c, const std::string& model, int index, ImageFile& into)
{
    const auto request = catalogue::chooseRequest (model, index);

    if (! request)
        return endRun (c, exitUsage, "usage", format (c.text.badTarget, std::string (targetWordAt (index))));

    if (! c.json)
    {
        std::fprintf (stderr, c.text.fetching, model.c_str(), targetWordAt (index));
        std::fflush (stderr);
    }

    net::RequestCanceller canceller;
    canceller.alsoStopWhen (interrupted);

    auto result = catalogue::fetchFile (net::catalogueQueryAddress(), *request, canceller);

    if (result.cancelled || interrupted.load())
    {
        if (c.json)
            printLine (json::object ({ { "event", "outcome" }, { "ok", false }, { "cause", "stopped" },
                                       { "exit", json::integer (finalExitCode (exitInterrupted)) } }));
        else
            std::fputs ("\n", stderr);
        return exitInterrupted;
    }

    if (! result.ok)
    {
        if (c.json)
            printLine (json::object ({ { "event", "outcome" },
                                       { "ok", false },
                                       { "cause", json::text (catalogue::problemId (result.problem)) },
                                       { "detail", json::text (result.detail.toStdString()) },
                                       { "status", json::integer (std::max (result.status, 0)) },
                                       { "exit", json::integer (fetchExitCode (result.problem)) } }));
        else
        {
            // The step and its reason after the cause, as the write's failures are told. The
            // reason may quote the catalogue (an address, a name): shown escaped.
            const auto reason = terminalText (result.detail.toStdString());
            const auto detail = reason.empty() ? std::string()
                                : c.chinese ? std::string (u8"（") + reason + u8"）"
                                            : " (" + reason + ")";
            std::fprintf (stderr, "%s%s%s\n", c.text.fetchFailedPrefix, problemText (c, result).c_str(), detail.c_str());
        }

        return fetchExitCode (result.problem);
    }

    into.image.swapWith (result.image);
    into.version = result.entry.version.toStdString();
    into.name = juce::URL (result.entry.url).getFileName().toStdString();
    return exitWritten;
}

void recordDownload (const std::string& model, const std::string& target, const ImageFile& file, const char* origin,
                     const std::string& fileName)
{
    FileRecord record;
    record.sha256 = sha256Hex (static_cast<const uint8_t*> (file.image.getData()), file.image.getSize());
    record.model = model;
    record.target = target;
    record.catalogueVersion = file.version;
    record.origin = origin;
    record.fileName = fileName;
    record.size = file.image.getSize();
    recordFile (std::move (record), journalFolder());
}
} // namespace tevra::cli
