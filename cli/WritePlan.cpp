// The write's first steps: from the options to the jobs, each with its target and its file.

#include "Download.h"
#include "InstrumentText.h"
#include "Interrupt.h"
#include "Output.h"
#include "WriteOutcome.h"
#include "WriteSteps.h"

#include "device/Journal.h"
#include "device/Models.h"

#include "device/WriteSession.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace tevra::cli
{
namespace
{
const char* const command = "tevra-flash write";

// The local file could not be opened or read, or a stop signal ended the wait for it.
int unreadable (const Context& c, const WriteRequest& request)
{
    if (! interrupted.load())
    {
        const int error = request.localFile->error();
        return usageError (c, command, format (c.text.unreadableFile, terminalText (request.file),
                                               std::string (error != 0 ? std::strerror (error) : "read failed")));
    }

    return endRun (c, exitInterrupted, "stopped", c.text.notConfirmed);
}
} // namespace

Stop requestOf (const Context& c, const Options& o, WriteRequest& request)
{
    if (o.latest == (o.operands.size() == 1) || o.operands.size() > 1)
        return usageError (c, command, c.text.needFileOrLatest);

    if (! o.model.empty() && ! (request.model = modelNamed (o.model)))
        return usageError (c, command, format (c.text.badModel, o.model));

    if (o.all && ! request.model)
        return usageError (c, command, c.text.allNeedsModel);

    if (! o.target.empty())
        request.targetName = o.target;
    if (o.latest && catalogueIndexOf (request.targetName) < 0)
        return usageError (c, command, c.text.latestTakesCatalogueTarget);

    // Without --all there is one instrument: a limit on how many at once would be ignored.
    if (! o.jobs.empty() && ! o.all)
        return usageError (c, command, c.text.jobsNeedsAll);
    if (! o.jobs.empty())
    {
        const auto jobs = positiveNumber (o.jobs);
        if (! jobs)
            return usageError (c, command, c.text.badJobs);
        request.jobs = *jobs;
    }

    request.device = o.device;
    request.latest = o.latest;
    request.all = o.all;
    request.yes = o.yes;
    request.force = o.force;

    if (o.force && o.latest)
        return usageError (c, command, c.text.forceNeedsFile);

    // The local file first: a wrong path is found before any instrument is touched. It is read
    // once the targets are known, and only when one of them can take its size.
    if (! o.latest)
    {
        request.file = o.operands[0];
        request.localFile = std::make_shared<LocalFile>();
        if (! request.localFile->open (request.file))
            return unreadable (c, request);
    }

    return std::nullopt;
}

namespace
{
bool named (const Instrument& instrument, const WriteRequest& request)
{
    return (! request.model || instrument.model() == *request.model)
           && (request.device.empty() || namesInstrument (instrument, request.device));
}

// Another program holds it: the write ends for it here, before anything is fetched or asked.
void refuseInUse (const Context& c, Job& job)
{
    job.state = Job::State::refused;
    job.failure = inUseFailure (FailureStep::open, "open: held by another program");

    if (c.json)
        printLine (outcomeJson (job));
    else
        std::fprintf (stderr, c.text.inUseRefused, deviceName (job.instrument).c_str());
}
} // namespace

std::vector<Instrument> matchingInstruments (const std::vector<Instrument>& attached, const WriteRequest& request)
{
    std::vector<Instrument> matching;
    // An unknown device is never written, whatever names it.
    for (auto& instrument : attached)
        if (instrument.known() && named (instrument, request))
            matching.push_back (instrument);
    return matching;
}

Stop selectInstruments (const Context& c, const WriteRequest& request, const std::vector<Instrument>& attached,
                        std::vector<Job>& jobs)
{
    for (auto& instrument : matchingInstruments (attached, request))
    {
        Job job;
        job.instrument = instrument;
        jobs.push_back (std::move (job));
    }

    if (jobs.empty())
    {
        std::string said = request.device.empty() ? c.text.noInstrument : format (c.text.noMatchingInstrument, terminalText (request.device));
        // What is there instead: an instrument of the other model at that bus path or serial
        // number, or an unknown device with the RPC interface.
        for (auto& instrument : attached)
            if (! request.device.empty() && request.model && instrument.known() && instrument.model() != *request.model
                && namesInstrument (instrument, request.device))
                said = format (c.text.otherModelThere, deviceName (instrument), instrument.model(), *request.model, *request.model);
        for (auto& instrument : attached)
            if (! instrument.known() && ! request.model && named (instrument, request))
                said += format (c.text.unknownNotWritten, deviceName (instrument), idsText (instrument));
        return endRun (c, exitNoInstrument, "no-instrument", said);
    }

    if (jobs.size() > 1 && ! request.all)
    {
        std::string said = c.text.severalInstruments;
        for (auto& job : jobs)
            said += "  " + job.instrument.model() + "  " + deviceName (job.instrument) + "\n";
        return endRun (c, exitUsage, "several-instruments", said);
    }

    for (auto& job : jobs)
        if (job.instrument.inUse && job.instrument.openable)
            refuseInUse (c, job);

    return std::nullopt;
}

// A range of each "Plimo" by its name or by the catalogue's word; one image for a "Tarvo Pro".
Stop resolveTargets (const Context& c, const WriteRequest& request, std::vector<Job>& jobs)
{
    const auto& targetName = request.targetName;

    for (auto& job : jobs)
    {
        job.targetName = targetName;

        if (job.state != Job::State::planned)
            continue;

        if (job.instrument.model() == plimo().name && job.instrument.openable)
        {
            job.target.rangeIndex = rangeIndexFor (job.instrument, targetName);
            if (job.target.rangeIndex < 0)
                return usageError (c, command, format (c.text.badRange, targetName, job.instrument.attachment.busPath));
        }
        else if (catalogueIndexOf (targetName) < 0)
        {
            return usageError (c, command, format (c.text.badTarget, targetName));
        }
    }

    return std::nullopt;
}

std::string catalogueWordOf (const Job& job)
{
    if (job.instrument.model() == plimo().name)
        if (const auto* target = targetAt (plimo(), job.target.rangeIndex))
            return target->word;
    return job.targetName;
}

std::string whenText (const std::string& time)
{
    // "2027-01-02T14:10:30.123Z"
    if (time.size() < 16 || time[10] != 'T')
        return time;
    return time.substr (0, 10) + " " + time.substr (11, 5) + " UTC";
}

std::string targetText (const Context& c, const std::string& word)
{
    for (int index = 0; index < static_cast<int> (std::size (c.text.targetWords)); ++index)
        if (word == targetWordAt (index))
            return c.text.targetWords[index];
    return terminalText (word);
}

namespace
{
// Read no further than the largest target takes: a file beyond it is refused by its size alone.
Stop readLocalFile (const Context& c, const WriteRequest& request, std::vector<Job>& jobs)
{
    uint64_t capacity = 0;
    for (auto& job : jobs)
        if (job.instrument.openable && job.state == Job::State::planned)
            capacity = std::max (capacity, targetCapacity (job.instrument, job.target));

    auto file = std::make_shared<ImageFile>();
    // With no target that could take a byte, every job is refused; nothing needs to be read.
    const auto read = capacity > 0 ? request.localFile->read (capacity, *file) : ImageReadResult::tooLarge;
    if (read == ImageReadResult::changed)
        return endRun (c, exitRefused, "file-changed", format (c.text.fileChanged, terminalText (request.file)));
    if (read == ImageReadResult::unreadable || read == ImageReadResult::stopped)
        return unreadable (c, request);

    // What the file records know of it: fetched for which model and target.
    std::vector<FileRecord> records;
    if (read == ImageReadResult::read)
    {
        file->sha256 = sha256Hex (static_cast<const uint8_t*> (file->image.getData()), file->image.getSize());
        records = fileRecordsOf (file->sha256, journalFolder());
    }

    for (auto& job : jobs)
    {
        job.file = file;
        job.provenance = provenanceOf (records, job.instrument.model(), catalogueWordOf (job));
    }
    return std::nullopt;
}
} // namespace

// With --latest the newest file of each model, downloaded once however many instruments take it.
Stop fetchFiles (const Context& c, const WriteRequest& request, std::vector<Job>& jobs)
{
    if (! request.latest)
        return readLocalFile (c, request, jobs);

    std::map<std::string, std::shared_ptr<const ImageFile>> downloads;

    for (auto& job : jobs)
    {
        // Nothing is downloaded for an instrument that is not written.
        if (job.state != Job::State::planned)
            continue;

        const auto& model = job.instrument.model();
        auto found = downloads.find (model);
        if (found == downloads.end())
        {
            auto file = std::make_shared<ImageFile>();
            if (const int failed = download (c, model, catalogueIndexOf (request.targetName), *file); failed != exitWritten)
                return failed;
            recordDownload (model, targetWordAt (catalogueIndexOf (request.targetName)), *file, "write", file->name);
            found = downloads.emplace (model, std::move (file)).first;
        }
        job.file = found->second;
    }

    return std::nullopt;
}
} // namespace tevra::cli
