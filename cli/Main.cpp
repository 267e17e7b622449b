// tevra-flash: the updater for terminals, scripts and repair benches. Argument parsing, output
// and the confirmation prompt live here; finding, switching and writing an instrument is
// device/Instruments, the catalogue download is catalogue/CatalogueFetch.

#include "Messages.h"
#include "Output.h"

#include "catalogue/CatalogueFetch.h"
#include "catalogue/NetworkSettings.h"
#include "device/Instruments.h"

#include <juce_cryptography/juce_cryptography.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <sys/stat.h>
#include <iterator>
#include <algorithm>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef TEVRA_UDEV_RULE_PATH
 #define TEVRA_UDEV_RULE_PATH "/usr/lib/udev/rules.d/70-tevra-instruments.rules"
#endif

namespace tevra::cli
{
namespace
{
enum ExitCode
{
    exitWritten = 0,
    exitWriteFailed = 1,
    exitUsage = 2,
    exitNoInstrument = 3,
    exitCatalogue = 4,
    exitRefused = 5,
    exitInterrupted = 130,
};

//==============================================================================
// Ctrl-C. The handler only sets flags: the write reads them between blocks or chunks, the
// download through its canceller. While the prompt waits, or at a second Ctrl-C, it ends the
// process at once, so that nothing can leave the terminal waiting.
std::atomic<bool> interrupted { false };
volatile std::sig_atomic_t prompting = 0;
const char* interruptLine = "";  // a write was under way
const char* promptLine = "";     // nothing was written

void onInterrupt (int)
{
    const bool again = interrupted.exchange (true);

    if (prompting != 0 || again)
    {
        const char* line = prompting != 0 ? promptLine : interruptLine;
        const ssize_t ignored = ::write (STDERR_FILENO, line, std::strlen (line));
        (void) ignored;
        ::_exit (exitInterrupted);
    }
}

void catchInterrupts()
{
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset (&action.sa_mask);
    sigaction (SIGINT, &action, nullptr);
}

//==============================================================================
struct Context
{
    const Messages& text;
    bool json = false;
};

int usageError (const Context& c, const char* command, const std::string& line)
{
    std::fputs (line.c_str(), stderr);
    std::fprintf (stderr, c.text.tryHelp, command);
    return exitUsage;
}

// A message pattern of ours with its %s filled in, one text each.
template <typename... Texts>
std::string format (const char* pattern, const Texts&... values)
{
    std::vector<char> buffer (std::strlen (pattern) + (values.size() + ... + 64));
    std::snprintf (buffer.data(), buffer.size(), pattern, values.c_str()...);
    return buffer.data();
}

// "Plimo", "Tarvo Pro"; also accepted in any case and as "tarvo", "tarvo-pro".
std::optional<std::string> modelNamed (std::string name)
{
    for (auto& ch : name)
        ch = static_cast<char> (std::tolower (static_cast<unsigned char> (ch)));

    if (name == "plimo")
        return std::string ("Plimo");
    if (name == "tarvo pro" || name == "tarvo-pro" || name == "tarvo")
        return std::string ("Tarvo Pro");

    return std::nullopt;
}

// 0 firmware, 1 soundbank (the catalogue's item index), -1 anything else.
int catalogueIndexOf (const std::string& target)
{
    return target == "firmware" ? 0 : target == "soundbank" ? 1 : -1;
}

std::string deviceName (const Instrument& instrument)
{
    auto name = instrument.attachment.busPath;
    if (! instrument.attachment.serial.empty())
        name += " (" + instrument.attachment.serial + ")";
    return name;
}

juce::var instrumentJson (const Instrument& instrument)
{
    std::vector<juce::var> ranges;
    for (auto& range : instrument.ranges)
        ranges.push_back (json::object ({ { "name", json::text (range.name) },
                                          { "start", json::integer (static_cast<int64_t> (range.start)) },
                                          { "end", json::integer (static_cast<int64_t> (range.end)) },
                                          { "pageSizeWords", json::integer (range.pageSizeWords) } }));

    auto members = json::object ({
        { "model", json::text (instrument.model()) },
        { "mode", json::text (modeId (instrument.mode)) },
        { "busPath", json::text (instrument.attachment.busPath) },
        { "serial", instrument.attachment.serial.empty() ? juce::var() : json::text (instrument.attachment.serial) },
        { "release", instrument.version.empty() ? juce::var() : json::text (instrument.version) },
        { "openable", instrument.openable },
    });

    if (instrument.model() == "Plimo")
        members.getDynamicObject()->setProperty ("ranges", json::array (ranges));

    return members;
}

//==============================================================================
// Command-line options shared by the commands' parsers.
enum OptionId
{
    optJson = 1000,
    optModel,
    optTarget,
    optDevice,
    optLatest,
    optAll,
    optHelp,
};

struct Options
{
    bool json = false, help = false, latest = false, all = false, yes = false;
    std::string model, target, device, output;
    std::vector<std::string> operands;
};

// Parses argv (starting at the command's name) with the options the command takes; false on an
// unknown option or a missing value (getopt_long has said which).
bool parseOptions (int argc, char** argv, const char* shortOptions, const std::vector<option>& longOptions, Options& o)
{
    auto table = longOptions;
    table.push_back ({ "help", no_argument, nullptr, optHelp });
    table.push_back ({ "json", no_argument, nullptr, optJson });
    table.push_back ({ nullptr, 0, nullptr, 0 });

    optind = 1;
    opterr = 1;

    for (;;)
    {
        const int id = getopt_long (argc, argv, shortOptions, table.data(), nullptr);

        if (id == -1)
            break;

        switch (id)
        {
            case optHelp: o.help = true; break;
            case optJson: o.json = true; break;
            case optModel: o.model = optarg; break;
            case optTarget: o.target = optarg; break;
            case optDevice: o.device = optarg; break;
            case optLatest: o.latest = true; break;
            case optAll: o.all = true; break;
            case 'o': o.output = optarg; break;
            case 'y': o.yes = true; break;
            default: return false;
        }
    }

    for (int i = optind; i < argc; ++i)
        o.operands.emplace_back (argv[i]);

    return true;
}

//==============================================================================
int listCommand (Context& c)
{
    const auto instruments = listInstruments();

    if (c.json)
    {
        std::vector<juce::var> items;
        for (auto& instrument : instruments)
            items.push_back (instrumentJson (instrument));
        printLine (json::object ({ { "instruments", json::array (items) } }));
        return instruments.empty() ? exitNoInstrument : exitWritten;
    }

    if (instruments.empty())
    {
        std::fputs (c.text.noInstrument, stdout);
        return exitNoInstrument;
    }

    for (auto& instrument : instruments)
    {
        const auto& a = instrument.attachment;
        std::fprintf (stdout, "%-10s %-6s %s", instrument.model().c_str(), c.text.modeNames[static_cast<int> (instrument.mode)],
                      a.busPath.c_str());

        if (! instrument.openable)
        {
            std::fprintf (stdout, "  %s\n  ", c.text.notOpenable);
            std::fprintf (stdout, c.text.permissionHint, TEVRA_UDEV_RULE_PATH);
            continue;
        }

        std::fprintf (stdout, "  %s %s  %s %s\n", c.text.serialLabel, a.serial.empty() ? "-" : a.serial.c_str(),
                     c.text.releaseLabel, instrument.version.c_str());

        for (auto& range : instrument.ranges)
            std::fprintf (stdout, c.text.rangeLine, range.name.c_str(), static_cast<unsigned long long> (range.start),
                         static_cast<unsigned long long> (range.end), range.pageSizeWords);
    }

    std::fflush (stdout);
    return exitWritten;
}

//==============================================================================
struct Download
{
    juce::MemoryBlock image;
    std::string version;
};

std::string problemText (const Context& c, const catalogue::FetchResult& result)
{
    const auto index = static_cast<size_t> (result.problem);

    if (index == 0 || index >= std::size (c.text.fetchProblems))
        return result.failure.toStdString();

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

// Downloads the newest file for model and catalogue index; on failure says why and returns the
// exit code.
int download (const Context& c, const std::string& model, int index, Download& into)
{
    const auto request = catalogue::chooseRequest (model, index);

    if (! request)
        return exitUsage;

    if (! c.json)
    {
        std::fprintf (stderr, c.text.fetching, model.c_str(), index == 0 ? "firmware" : "soundbank");
        std::fflush (stderr);
    }

    net::RequestCanceller canceller;
    canceller.alsoStopWhen (interrupted);

    auto result = catalogue::fetchFile (net::catalogueQueryAddress(), *request, canceller);

    if (result.cancelled || interrupted.load())
    {
        if (c.json)
            printLine (json::object ({ { "event", "outcome" }, { "ok", false }, { "cause", "stopped" } }));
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
                                       { "status", json::integer (std::max (result.status, 0)) } }));
        else
            std::fprintf (stderr, "%s%s\n", c.text.fetchFailedPrefix, problemText (c, result).c_str());

        return fetchExitCode (result.problem);
    }

    into.image.swapWith (result.image);
    into.version = result.entry.version.toStdString();
    return exitWritten;
}

std::string safeFilePart (const std::string& text)
{
    std::string out;
    for (const char ch : text)
        out += std::isalnum (static_cast<unsigned char> (ch)) || ch == '.' || ch == '_' || ch == '-' ? ch : '_';
    return out.empty() ? "unknown" : out;
}

bool writeWholeFile (const std::string& path, const juce::MemoryBlock& data)
{
    // Written beside the target and renamed, so an interrupted run leaves no partial file there.
    const auto partial = path + ".part";
    {
        std::ofstream out (partial, std::ios::binary | std::ios::trunc);
        out.write (static_cast<const char*> (data.getData()), static_cast<std::streamsize> (data.getSize()));
        if (! out)
        {
            std::remove (partial.c_str());
            return false;
        }
    }

    if (std::rename (partial.c_str(), path.c_str()) != 0)
    {
        std::remove (partial.c_str());
        return false;
    }

    return true;
}

int fetchCommand (Context& c, const Options& o)
{
    if (o.model.empty() || o.target.empty() || ! o.operands.empty())
        return usageError (c, "tevra-flash fetch", c.text.needModelAndTarget);

    const auto model = modelNamed (o.model);
    if (! model)
        return usageError (c, "tevra-flash fetch", format (c.text.badModel, o.model));

    const int index = catalogueIndexOf (o.target);
    if (index < 0)
        return usageError (c, "tevra-flash fetch", format (c.text.badTarget, o.target));

    Download file;
    if (const int failed = download (c, *model, index, file); failed != exitWritten)
        return failed;

    const auto path = ! o.output.empty() ? o.output
                                         : safeFilePart (*model) + "-" + o.target + "-" + safeFilePart (file.version) + ".bin";

    if (! writeWholeFile (path, file.image))
    {
        std::fputs (format (c.text.cannotWriteFile, path).c_str(), stderr);
        return exitCatalogue;
    }

    const auto sha256 = juce::SHA256 (file.image).toHexString().toStdString();

    if (c.json)
    {
        printLine (json::object ({ { "event", "outcome" },
                                   { "ok", true },
                                   { "model", json::text (*model) },
                                   { "target", json::text (o.target) },
                                   { "file", json::text (path) },
                                   { "version", json::text (file.version) },
                                   { "size", json::integer (file.image.getSize()) },
                                   { "sha256", json::text (sha256) } }));
    }
    else
    {
        std::fprintf (stdout, "%s%s\n%s%s\n%s%llu %s\n%s%s\n", c.text.fetchedName, path.c_str(), c.text.fetchedVersion,
                     file.version.c_str(), c.text.fetchedSize, static_cast<unsigned long long> (file.image.getSize()),
                     c.text.bytes, c.text.fetchedSha256, sha256.c_str());
        std::fflush (stdout);
    }

    return exitWritten;
}

//==============================================================================
// One instrument of a write, from plan to outcome.
struct Job
{
    Instrument instrument;
    WriteTarget target;
    std::string targetName;
    const Download* file = nullptr;
    enum class State { planned, written, failed, refused, stopped, skipped } state = State::planned;
    WriteFailure failure;
};

// The "plan" and "start" events: the instrument, its target, the file's size and version; the
// plan also names the file (null for the catalogue's).
juce::var jobEvent (const char* event, const Job& job, const std::optional<juce::var>& file = std::nullopt)
{
    auto value = json::object ({ { "event", event },
                                 { "model", json::text (job.instrument.model()) },
                                 { "device", json::text (job.instrument.attachment.busPath) },
                                 { "serial", json::text (job.instrument.attachment.serial) },
                                 { "target", json::text (job.targetName) } });
    auto* members = value.getDynamicObject();
    if (file)
        members->setProperty ("file", *file);
    members->setProperty ("size", json::integer (job.file->image.getSize()));
    members->setProperty ("version", job.file->version.empty() ? juce::var() : json::text (job.file->version));
    return value;
}

bool readWholeFile (const std::string& path, Download& into)
{
    struct stat status {};
    if (::stat (path.c_str(), &status) != 0 || ! S_ISREG (status.st_mode))
        return false;

    // Straight into the block the write reads: the image is held once.
    std::ifstream in (path, std::ios::binary | std::ios::ate);
    if (! in)
        return false;

    const auto size = static_cast<std::streamoff> (in.tellg());
    if (size < 0)
        return false;

    into.image.setSize (static_cast<size_t> (size));
    in.seekg (0);
    return static_cast<bool> (in.read (static_cast<char*> (into.image.getData()), static_cast<std::streamsize> (size)));
}

void printPlan (const Context& c, const Job& job, const std::string& fileName)
{
    const auto& t = c.text;
    std::fprintf (stdout, "%s%s%s\n%s%s\n%s%s\n%s%s\n%s%llu %s\n%s%s\n", t.planTitle, t.planModel, job.instrument.model().c_str(),
                 t.planDevice, deviceName (job.instrument).c_str(), t.planTarget, job.targetName.c_str(), t.planFile,
                 fileName.c_str(), t.planSize, static_cast<unsigned long long> (job.file->image.getSize()), t.bytes,
                 t.planVersion, job.file->version.empty() ? t.localFile : job.file->version.c_str());
    std::fflush (stdout);
}

// Asks on the terminal; Ctrl-C here ends the program with nothing written.
bool confirmed (const Context& c)
{
    std::FILE* promptTo = c.json ? stderr : stdout;
    std::fputs (c.text.confirm, promptTo);
    std::fflush (promptTo);

    prompting = 1;
    if (interrupted.load())
        ::_exit (exitInterrupted);

    std::string answer;
    char ch = 0;
    while (::read (STDIN_FILENO, &ch, 1) == 1 && ch != '\n')
        answer += ch;
    prompting = 0;

    return answer == "y" || answer == "Y" || answer == "yes" || answer == u8"是";
}

int exitCodeOf (const WriteFailure& failure)
{
    switch (failure.cause)
    {
        case FailureCause::none: return exitWritten;
        case FailureCause::stopped: return exitInterrupted;
        case FailureCause::doesNotFit:
        case FailureCause::permission: return exitRefused;
        default: return exitWriteFailed;
    }
}

juce::var outcomeJson (const Job& job)
{
    static const char* const states[] = { "planned", "written", "failed", "refused", "stopped", "skipped" };
    return json::object ({ { "event", "outcome" },
                           { "model", json::text (job.instrument.model()) },
                           { "device", json::text (job.instrument.attachment.busPath) },
                           { "serial", json::text (job.instrument.attachment.serial) },
                           { "ok", job.state == Job::State::written },
                           { "state", json::text (states[static_cast<int> (job.state)]) },
                           { "cause", json::text (causeId (job.failure.cause)) },
                           { "code", json::integer (job.failure.code) },  // libusb's codes are negative
                           { "exit", json::integer (exitCodeOf (job.failure)) } });
}

void runJob (const Context& c, Job& job, bool chinese)
{
    const auto name = deviceName (job.instrument);
    const auto& image = job.file->image;

    if (c.json)
        printLine (jobEvent ("start", job));
    else
        std::fputs (format (c.text.writing, job.instrument.model(), name).c_str(), stderr);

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

    if (c.json)
    {
        printLine (outcomeJson (job));
        return;
    }

    if (job.state == Job::State::written)
        std::fprintf (stdout, c.text.written, name.c_str());
    else if (job.state == Job::State::stopped)
        std::fputs (c.text.interrupted, stdout);
    else
        std::fprintf (stdout, "%s%s%s\n", format (c.text.writeFailed, name).c_str(), c.text.causePrefix,
                     causeLine (report.failure, chinese).c_str());

    std::fflush (stdout);
}

int writeCommand (Context& c, const Options& o, bool chinese)
{
    const char* const command = "tevra-flash write";

    if (o.latest == (o.operands.size() == 1) || o.operands.size() > 1)
        return usageError (c, command, c.text.needFileOrLatest);

    std::optional<std::string> model;
    if (! o.model.empty() && ! (model = modelNamed (o.model)))
        return usageError (c, command, format (c.text.badModel, o.model));

    if (o.all && ! model)
        return usageError (c, command, c.text.allNeedsModel);

    const auto targetName = o.target.empty() ? std::string ("firmware") : o.target;
    if (o.latest && catalogueIndexOf (targetName) < 0)
        return usageError (c, command, c.text.latestTakesCatalogueTarget);

    // The local file first: a wrong path is found before any instrument is touched.
    Download local;
    if (! o.latest && ! readWholeFile (o.operands[0], local))
        return usageError (c, command, format (c.text.unreadableFile, o.operands[0]));

    std::vector<Job> jobs;
    for (auto& instrument : listInstruments())
    {
        if ((model && instrument.model() != *model) || (! o.device.empty() && ! namesInstrument (instrument, o.device)))
            continue;

        Job job;
        job.instrument = instrument;
        job.targetName = targetName;
        jobs.push_back (job);
    }

    if (jobs.empty())
    {
        std::fputs (o.device.empty() ? c.text.noInstrument : format (c.text.noMatchingInstrument, o.device).c_str(), stderr);
        return exitNoInstrument;
    }

    if (jobs.size() > 1 && ! o.all)
    {
        std::fputs (c.text.severalInstruments, stderr);
        for (auto& job : jobs)
            std::fprintf (stderr, "  %s  %s\n", job.instrument.model().c_str(), deviceName (job.instrument).c_str());
        return exitUsage;
    }

    // Targets: a range of each "Plimo" by its name or by the catalogue's word; one image for a
    // "Tarvo Pro".
    for (auto& job : jobs)
    {
        if (job.instrument.model() == "Plimo" && job.instrument.openable)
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

    // The newest files, one download per model.
    std::vector<std::pair<std::string, Download>> downloads;
    downloads.reserve (2);  // one a model: the jobs' pointers into it stay valid
    for (auto& job : jobs)
    {
        if (! o.latest)
        {
            job.file = &local;
            continue;
        }

        auto found = std::find_if (downloads.begin(), downloads.end(),
                                   [&] (const auto& d) { return d.first == job.instrument.model(); });
        if (found == downloads.end())
        {
            downloads.emplace_back (job.instrument.model(), Download {});
            if (const int failed = download (c, job.instrument.model(), catalogueIndexOf (targetName), downloads.back().second);
                failed != exitWritten)
                return failed;
            found = std::prev (downloads.end());
        }
        job.file = &found->second;
    }

    // Refusals before the question: nothing is asked about what cannot be written.
    size_t writable = 0;
    for (auto& job : jobs)
    {
        const auto size = job.file->image.getSize();

        if (! job.instrument.openable)
        {
            job.state = Job::State::refused;
            job.failure = { FailureCause::permission, 0 };
            std::fprintf (stderr, "%s  ", deviceName (job.instrument).c_str());
            std::fprintf (stderr, c.text.permissionHint, TEVRA_UDEV_RULE_PATH);
        }
        else if (! imageFits (job.instrument, job.target, size))
        {
            job.state = Job::State::refused;
            job.failure = { FailureCause::doesNotFit, 0 };
            std::fprintf (stderr, c.text.doesNotFit, static_cast<unsigned long long> (size),
                          static_cast<unsigned long long> (targetCapacity (job.instrument, job.target)));
        }
        else
        {
            ++writable;
        }

        if (c.json && job.state == Job::State::refused)
            printLine (outcomeJson (job));
    }

    const auto fileName = o.latest ? std::string (c.text.fromCatalogue) : o.operands[0];

    for (auto& job : jobs)
    {
        if (job.state != Job::State::planned)
            continue;

        if (c.json)
            printLine (jobEvent ("plan", job, o.latest ? juce::var() : json::text (fileName)));
        else
            printPlan (c, job, fileName);
    }

    if (writable > 0 && ! o.yes)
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

        runJob (c, job, chinese);
    }

    if (o.all)
    {
        if (c.json)
        {
            std::vector<juce::var> rows;
            for (auto& job : jobs)
                rows.push_back (outcomeJson (job));
            printLine (json::object ({ { "event", "summary" }, { "outcomes", json::array (rows) } }));
        }
        else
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
                             state, causeLine (job.failure, chinese).c_str());
            }
            std::fflush (stdout);
        }
    }

    // The worst outcome decides: a stop, then a failure, then a refusal.
    const auto severity = [] (int exitCode)
    {
        return exitCode == exitInterrupted ? 3 : exitCode == exitWriteFailed ? 2 : exitCode == exitRefused ? 1 : 0;
    };
    int code = exitWritten;
    for (auto& job : jobs)
    {
        const int jobCode = job.state == Job::State::skipped ? exitInterrupted : exitCodeOf (job.failure);
        if (severity (jobCode) > severity (code))
            code = jobCode;
    }

    return code;
}
} // namespace

int run (int argc, char** argv)
{
    const bool chinese = prefersChinese();
    Context c { messages (chinese) };
    interruptLine = c.text.interrupted;
    promptLine = c.text.notConfirmed;
    catchInterrupts();

    // Global options before the command: --json, --help.
    int first = 1;
    bool globalJson = false;
    for (; first < argc && argv[first][0] == '-'; ++first)
    {
        const std::string option = argv[first];

        if (option == "--json")
            globalJson = true;
        else if (option == "--help" || option == "-h")
        {
            std::fputs (c.text.usage, stdout);
            return exitWritten;
        }
        else if (option == "--version")
        {
            std::fprintf (stdout, "tevra-flash %s\n", JUCE_APPLICATION_VERSION_STRING);
            return exitWritten;
        }
        else
            return usageError (c, "tevra-flash", format (c.text.unknownCommand, option));
    }

    if (first >= argc)
    {
        std::fputs (c.text.usage, stderr);
        return exitUsage;
    }

    const std::string command = argv[first];
    const int commandArgc = argc - first;
    char** commandArgv = argv + first;

    if (command == "help")
    {
        std::fputs (c.text.usage, stdout);
        return exitWritten;
    }

    Options o;
    const option modelOption { "model", required_argument, nullptr, optModel };
    const option targetOption { "target", required_argument, nullptr, optTarget };

    if (command == "list")
    {
        if (! parseOptions (commandArgc, commandArgv, "", {}, o) || ! o.operands.empty())
            return usageError (c, "tevra-flash list", "");
        if (o.help)
            return std::fputs (c.text.listUsage, stdout), exitWritten;
        c.json = globalJson || o.json;
        return listCommand (c);
    }

    if (command == "fetch")
    {
        if (! parseOptions (commandArgc, commandArgv, "o:",
                            { modelOption, targetOption, { "output", required_argument, nullptr, 'o' } }, o))
            return usageError (c, "tevra-flash fetch", "");
        if (o.help)
            return std::fputs (c.text.fetchUsage, stdout), exitWritten;
        c.json = globalJson || o.json;
        return fetchCommand (c, o);
    }

    if (command == "write")
    {
        if (! parseOptions (commandArgc, commandArgv, "y",
                            { modelOption, targetOption, { "device", required_argument, nullptr, optDevice },
                              { "latest", no_argument, nullptr, optLatest }, { "all", no_argument, nullptr, optAll },
                              { "yes", no_argument, nullptr, 'y' } },
                            o))
            return usageError (c, "tevra-flash write", "");
        if (o.help)
            return std::fputs (c.text.writeUsage, stdout), exitWritten;
        c.json = globalJson || o.json;
        return writeCommand (c, o, chinese);
    }

    return usageError (c, "tevra-flash", format (c.text.unknownCommand, command));
}
} // namespace tevra::cli

int main (int argc, char** argv)
{
    return tevra::cli::run (argc, argv);
}
