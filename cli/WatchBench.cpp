#include "WatchBench.h"

#include "BenchBoard.h"
#include "InstrumentText.h"
#include "Interrupt.h"
#include "Output.h"
#include "WriteOutcome.h"

#include "device/Journal.h"
#include "device/UsbHotplug.h"
#include "device/WriteSession.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tevra::cli
{
namespace
{
using Phase = PortLine::Phase;

// Sleeps in poll() until the first stop signal, then calls onStop once: a signal handler cannot
// wake a condition variable itself. Ends with its holder.
class StopRelay
{
public:
    explicit StopRelay (std::function<void()> onStop) : done (::eventfd (0, EFD_CLOEXEC))
    {
        if (interruptDescriptor() < 0 || done < 0)
            return;

        thread = std::thread ([this, onStop = std::move (onStop)]
        {
            pollfd waits[] = { { interruptDescriptor(), POLLIN, 0 }, { done, POLLIN, 0 } };
            while (::poll (waits, 2, -1) < 0 && errno == EINTR)
            {
            }
            if ((waits[0].revents & POLLIN) != 0)
                onStop();
        });
    }

    ~StopRelay()
    {
        if (thread.joinable())
        {
            const uint64_t one = 1;
            const ssize_t ignored = ::write (done, &one, sizeof (one));
            (void) ignored;
            thread.join();
        }
        if (done >= 0)
            ::close (done);
    }

    StopRelay (const StopRelay&) = delete;
    StopRelay& operator= (const StopRelay&) = delete;

    // False: the loop has to look at the stop flag now and then itself.
    bool relays() const { return thread.joinable(); }

private:
    int done;
    std::thread thread;
};

// One attachment of an instrument at a port, from its arrival to its outcome.
struct Unit
{
    Job job;
    bool active = false;               // its session runs
    std::atomic<bool> reached { false };  // its session holds the instrument, or is done with it
    WriteSessionOutcome outcome;
    std::thread thread;
};

struct Port
{
    std::shared_ptr<Unit> unit;  // the unit attached now, or the last one
    bool present = false;        // an attachment is there (or its restart is awaited)
    int address = 0;             // the attachment's bus address: a new one is a new unit
    bool settling = false;       // its write just ended: the next look adopts its attachment
    bool awaitingRestart = false;  // written, its restart not yet seen
    PortLine line;
};

class Bench
{
public:
    Bench (const Context& context, const WatchMessages& messages, const BenchSetup& benchSetup)
        : c (context), text (messages), setup (benchSetup),
          board (messages, ! context.json && ::isatty (STDERR_FILENO))
    {
    }

    int run();

private:
    void look();
    std::map<std::string, Instrument> attached() const;
    void arrival (const std::string& busPath, const Instrument& instrument);
    void departure (const std::string& busPath, Port& port);
    void startQueued();
    void writeUnit (Unit& unit);
    void markReached (Unit& unit);
    bool anyReaching() const;
    void conclude (Unit& unit);
    void concludeWithoutWrite (Port& port, Job::State state, const char* reportOutcome);
    void show (Port& port) { board.set (port.line); }
    void counted();
    void report (const Unit& unit, const char* outcome);
    int finish();

    bool stopping() const { return interrupted.load() || (setup.count > 0 && outcomes >= setup.count); }
    bool roomForUnit() const { return setup.count == 0 || outcomes + active < setup.count; }

    const Context& c;
    const WatchMessages& text;
    const BenchSetup& setup;
    BenchBoard board;

    std::map<std::string, Port> ports;
    std::vector<std::shared_ptr<Unit>> queue;     // arrived, waiting for a free job
    std::vector<std::shared_ptr<Unit>> concluded;  // written, failed, refused or stopped, in order
    std::vector<Instrument> leftAlone;             // already written with this file
    unsigned outcomes = 0, active = 0, written = 0, failed = 0;
    bool journalWarned = false;

    std::mutex lock;
    std::condition_variable wake;
    bool changed = true;                   // a device came or went since the last look
    std::vector<Unit*> ended;              // sessions that returned
    bool stopCame = false;                 // the first stop signal, relayed
};

int Bench::run()
{
    board.say (stderr, format (text.waiting, terminalText (setup.fileName),
                               setup.request.model ? *setup.request.model : std::string (text.anyModel)));
    board.counts (0, 0, 0);

    UsbHotplug hotplug ([this] (UsbHotplug::Change)
    {
        {
            const std::lock_guard<std::mutex> guard (lock);
            changed = true;
        }
        wake.notify_all();
    });

    StopRelay stops ([this]
    {
        {
            const std::lock_guard<std::mutex> guard (lock);
            stopCame = true;
        }
        wake.notify_all();
    });

    bool stopSaid = false;
    auto lastLook = std::chrono::steady_clock::now();

    for (;;)
    {
        std::vector<Unit*> returned;
        bool lookNow = false;
        {
            // A session reaching its instrument claims an interface; a look claims each one for
            // a moment too (to tell one in use), so none is taken until every session has its own.
            std::unique_lock<std::mutex> guard (lock);
            const auto ready = [this] { return (changed && ! anyReaching()) || ! ended.empty() || stopCame; };
            // Asleep until something happens; without hot-plug events the instruments are looked
            // at every second, and without the stop relay the stop flag is read five times a second.
            if (stops.relays() && hotplug.isWatching())
                wake.wait (guard, ready);
            else
                wake.wait_for (guard, stops.relays() ? std::chrono::milliseconds (1000) : std::chrono::milliseconds (200), ready);
            stopCame = false;
            returned.swap (ended);
            const bool due = ! hotplug.isWatching() && std::chrono::steady_clock::now() - lastLook >= std::chrono::seconds (1);
            lookNow = (changed || due) && ! anyReaching();
            if (lookNow)
                changed = false;
        }

        if (interrupted.load() && ! stopSaid)
        {
            stopSaid = true;
            if (active > 0 && ! c.json)
                board.say (stderr, text.stopping);
        }

        for (auto* unit : returned)
            conclude (*unit);

        if (stopping())
        {
            if (active == 0)
                break;
            continue;
        }

        if (lookNow)
        {
            look();
            lastLook = std::chrono::steady_clock::now();
        }

        startQueued();
    }

    return finish();
}

bool Bench::anyReaching() const
{
    return std::any_of (ports.begin(), ports.end(), [] (const auto& entry)
    {
        const auto& unit = entry.second.unit;
        return unit != nullptr && unit->active && ! unit->reached.load();
    });
}

// Under the lock, so that the loop's wait cannot miss it.
void Bench::markReached (Unit& unit)
{
    if (unit.reached.load())
        return;
    {
        const std::lock_guard<std::mutex> guard (lock);
        unit.reached = true;
    }
    wake.notify_all();
}

// The instruments of the model by bus path, as two looks in a row agree on them: an instrument
// unplugged while it is looked at may still be listed, without its serial number, and is no
// unit.
std::map<std::string, Instrument> Bench::attached() const
{
    const auto once = [this]
    {
        std::map<std::string, Instrument> seen;
        for (auto& instrument : listInstruments())
            if (instrument.known() && (! setup.request.model || instrument.model() == *setup.request.model))
                seen.emplace (instrument.attachment.busPath, instrument);
        return seen;
    };
    const auto same = [] (const std::map<std::string, Instrument>& a, const std::map<std::string, Instrument>& b)
    {
        return std::equal (a.begin(), a.end(), b.begin(), b.end(), [] (const auto& x, const auto& y)
        {
            return x.first == y.first && x.second.attachment.sameAttachment (y.second.attachment) && x.second.mode == y.second.mode;
        });
    };

    auto seen = once();
    for (auto again = once(); ! same (seen, again); again = once())
        seen = std::move (again);
    return seen;
}

void Bench::look()
{
    const auto seen = attached();

    for (auto& [busPath, port] : ports)
    {
        // Its session owns it: its switch and restart are no arrivals.
        if (port.unit != nullptr && port.unit->active)
            continue;

        const auto found = seen.find (busPath);
        if (found == seen.end())
        {
            if (port.present && ! port.awaitingRestart)
                departure (busPath, port);
            continue;
        }

        const auto& instrument = found->second;
        const bool sameSerial = port.unit != nullptr && instrument.attachment.serial == port.unit->job.instrument.attachment.serial;

        // The unit just written, at its address after the switch (a failure leaves it in DFU
        // mode) or its restart.
        if (port.present && (port.settling || port.awaitingRestart) && sameSerial)
        {
            port.address = instrument.attachment.address;
            port.settling = port.awaitingRestart = false;
            continue;
        }

        if (port.present && instrument.attachment.address == port.address)
            continue;

        if (port.present)
            departure (busPath, port);
        arrival (busPath, instrument);
    }

    for (auto& [busPath, instrument] : seen)
        if (ports.count (busPath) == 0)
            arrival (busPath, instrument);
}

void Bench::departure (const std::string& busPath, Port& port)
{
    port.present = port.settling = port.awaitingRestart = false;

    if (port.unit == nullptr)
        return;

    const auto& instrument = port.unit->job.instrument;
    if (c.json)
        printLine (instrumentEvent ("left", instrument));
    else if (! board.isLive())
        board.say (stdout, format (text.left, busPath, serialOf (instrument)));

    // A unit that was still waiting for its turn is dropped: it was never written.
    queue.erase (std::remove (queue.begin(), queue.end(), port.unit), queue.end());

    port.line.phase = Phase::empty;
    port.line.percent = -1;
    port.line.cause.clear();
    show (port);
}

void Bench::arrival (const std::string& busPath, const Instrument& instrument)
{
    auto& port = ports[busPath];
    port.present = true;
    port.address = instrument.attachment.address;
    port.settling = port.awaitingRestart = false;

    auto unit = std::make_shared<Unit>();
    port.unit = unit;
    auto& job = unit->job;
    job.instrument = instrument;
    job.targetName = setup.request.targetName;
    job.file = setup.file;

    port.line.busPath = busPath;
    port.line.serial = instrument.attachment.serial;
    port.line.phase = Phase::queued;
    port.line.percent = -1;
    port.line.cause.clear();

    if (c.json)
        printLine (instrumentEvent ("arrived", instrument));
    else if (! board.isLive())
        board.say (stdout, format (text.arrived, busPath, serialOf (instrument),
                                   instrument.version.empty() ? std::string ("?") : terminalText (instrument.version)));
    show (port);

    queue.push_back (unit);
}

// The checks of a write (permission, fit, a file known as another's), then the journal: a unit
// that has this file already is left alone. What passes them is written once a job is free.
void Bench::startQueued()
{
    while (! queue.empty() && ! stopping() && roomForUnit() && (setup.request.jobs == 0 || active < setup.request.jobs))
    {
        auto unit = queue.front();
        queue.erase (queue.begin());
        auto& job = unit->job;
        auto& port = ports[job.instrument.attachment.busPath];

        if (job.instrument.model() == plimo().name && job.instrument.openable)
            job.target.rangeIndex = rangeIndexFor (job.instrument, job.targetName);
        job.provenance = provenanceOf (setup.records, job.instrument.model(), catalogueWordOf (job));

        if (job.target.rangeIndex < 0)
        {
            job.state = Job::State::refused;
            job.failure = { FailureCause::notStarted, 0, FailureStep::fitCheck, "no range " + job.targetName };
            if (c.json)
                printLine (outcomeJson (job));
        }
        else
        {
            std::vector<Job> checked { job };
            checkImages (c, setup.request, checked);
            job = checked[0];
        }

        if (job.state == Job::State::refused)
        {
            concluded.push_back (unit);
            port.line.cause = causeText (c, job.failure);
            if (! c.json && ! board.isLive())
                board.say (stdout, format (text.refusedLine, job.instrument.attachment.busPath, serialOf (job.instrument),
                                           port.line.cause));
            concludeWithoutWrite (port, job.state, "refused");
            continue;
        }

        if (! setup.request.force)
        {
            const auto& serial = job.instrument.attachment.serial;
            const auto records = readJournal ([] (LogChannel, const std::string&) {}, journalFolder(), journalNewestRecords,
                                              [&] (const JournalRecord& record) { return record.serial == serial; });
            if (alreadyWritten (records, job.instrument, catalogueWordOf (job), setup.sha256))
            {
                leftAlone.push_back (job.instrument);
                if (c.json)
                    printLine (instrumentEvent ("already-written", job.instrument, setup.sha256));
                else if (! board.isLive())
                    board.say (stdout, format (text.alreadyLine, job.instrument.attachment.busPath, serialOf (job.instrument),
                                               terminalText (job.instrument.version)));
                concludeWithoutWrite (port, Job::State::skipped, "already-written");
                continue;
            }
        }

        ++active;
        unit->active = true;
        port.line.phase = Phase::reaching;
        show (port);
        if (c.json)
            printLine (jobEvent ("start", job));
        else if (! board.isLive())
            board.say (stdout, format (text.startsWriting, job.instrument.attachment.busPath, serialOf (job.instrument)));
        unit->thread = std::thread ([this, unit] { writeUnit (*unit); });
    }
}

void Bench::writeUnit (Unit& unit)
{
    auto& job = unit.job;
    const auto& image = job.file->image;
    const auto busPath = job.instrument.attachment.busPath;

    // Plain lines name the port; JSON events are those of a write.
    const auto style = c.json ? ProgressStyle::json : ProgressStyle::plain;
    Progress progress (style, c.text, busPath, busPath + " " + serialOf (job.instrument) + ": ", nullptr, 0);

    WriteCallbacks callbacks;
    callbacks.progress = [&] (uint64_t done, uint64_t total)
    {
        if (done > 0)
            markReached (unit);
        if (board.isLive())
            board.percent (busPath, total > 0 ? static_cast<int> (done * 100 / total) : 0);
        else
            progress.update (done, total);
    };
    callbacks.shouldStop = [] { return interrupted.load(); };
    callbacks.log = [] (LogChannel, const std::string&) {};

    WriteImage written;
    written.data = static_cast<const uint8_t*> (image.getData());
    written.size = image.getSize();
    written.fileName = setup.fileName;
    written.catalogueVersion = job.file->version;
    written.sha256 = setup.sha256;

    WriteSessionOptions options;
    options.frontEnd = "tevra-flash";
    options.callbacks = callbacks;
    options.phase = [&] (SessionPhase phase)
    {
        if (phase == SessionPhase::awaitingRestart)
            markReached (unit);
        board.phase (busPath, phase == SessionPhase::reaching ? Phase::reaching
                            : phase == SessionPhase::writing ? Phase::writing : Phase::restarting);
    };

    auto target = job.target;
    target.name = job.targetName;
    unit.outcome = runWriteSession (job.instrument, target, written, options);
    progress.finish();
    unit.reached = true;

    {
        const std::lock_guard<std::mutex> guard (lock);
        ended.push_back (&unit);
        changed = true;  // where it is now is looked at
    }
    wake.notify_all();
}

void Bench::conclude (Unit& unit)
{
    if (unit.thread.joinable())
        unit.thread.join();

    --active;
    unit.active = false;
    auto& job = unit.job;
    const auto& outcome = unit.outcome;
    job.failure = outcome.failure;
    job.state = stateOf (outcome.kind);
    job.afterRestart = outcome.afterRestart;
    job.releaseAfter = outcome.releaseAfter;
    concluded.push_back (ports[job.instrument.attachment.busPath].unit);

    const auto busPath = job.instrument.attachment.busPath;
    const auto serial = serialOf (job.instrument);
    auto& port = ports[busPath];

    if (c.json)
        printLine (outcomeEvent (job, outcome));
    else if (! board.isLive())
    {
        const auto release = [] (const std::string& r) { return r.empty() ? std::string ("?") : terminalText (r); };
        board.say (stdout, job.state == Job::State::written ? format (text.writtenLine, busPath, serial, release (outcome.releaseBefore),
                                                                      release (outcome.releaseAfter))
                           : job.state == Job::State::stopped ? format (text.stoppedLine, busPath, serial)
                           : format (job.state == Job::State::refused ? text.refusedLine : text.failedLine, busPath, serial,
                                     causeText (c, job.failure)));
    }

    if (const auto warning = restartWarning (c, job); ! warning.empty() && ! c.json)
        board.say (stderr, warning);

    if (! outcome.journalProblem.empty() && ! journalWarned)
    {
        journalWarned = true;
        board.say (stderr, format (c.text.journalFailed, outcome.journalProblem));
    }

    port.settling = true;
    // Not seen back yet: its restart is no departure, and its coming back no new unit.
    port.awaitingRestart = job.state == Job::State::written && job.instrument.model() != plimo().name
                        && (outcome.afterRestart == AfterRestart::notAwaited || outcome.afterRestart == AfterRestart::notBack);
    port.line.cause = job.state == Job::State::written ? std::string() : causeText (c, job.failure);
    concludeWithoutWrite (port, job.state, outcomeId (outcome.kind));
}

// The outcome on the port's line, in the count and the report.
void Bench::concludeWithoutWrite (Port& port, Job::State state, const char* reportOutcome)
{
    const auto& job = port.unit->job;
    port.line.percent = -1;
    port.line.phase = state == Job::State::written ? Phase::written
                    : state == Job::State::stopped ? Phase::stopped
                    : state == Job::State::skipped ? Phase::already : Phase::failed;
    port.line.last = std::string (text.phases[static_cast<int> (port.line.phase)]) + " " + serialOf (job.instrument);
    show (port);

    ++outcomes;
    if (state == Job::State::written)
        ++written;
    else if (state == Job::State::failed || state == Job::State::refused)
        ++failed;
    counted();
    report (*port.unit, reportOutcome);
}

void Bench::counted()
{
    board.counts (written, failed, static_cast<unsigned> (leftAlone.size()));
    if (! c.json && ! board.isLive())
        board.say (stdout, format (text.counts, std::to_string (written), std::to_string (failed), std::to_string (leftAlone.size())) + "\n");
}

void Bench::report (const Unit& unit, const char* outcome)
{
    if (setup.report == nullptr)
        return;

    const auto& job = unit.job;

    ReportLine line;
    line.time = journalTimeNow();
    line.port = job.instrument.attachment.busPath;
    line.model = job.instrument.model();
    line.serial = job.instrument.attachment.serial;
    line.releaseBefore = job.instrument.version;
    line.releaseAfter = unit.outcome.releaseAfter;
    line.file = setup.fileName;
    line.sha256 = setup.sha256;
    line.outcome = outcome;
    line.cause = causeId (job.failure.cause);
    line.detail = job.failure.detail;
    line.afterRestart = afterRestartId (unit.outcome.afterRestart);
    line.seconds = unit.outcome.seconds;

    if (const auto problem = setup.report->append (line); ! problem.empty())
        board.say (stderr, format (text.cannotOpenReport, std::string ("--report"), problem));
}

int Bench::finish()
{
    // Units still waiting for their turn were never written: they are not part of the outcome.
    std::vector<Job> jobs;
    for (auto& unit : concluded)
        jobs.push_back (unit->job);

    WriteRequest all = setup.request;
    all.all = true;
    const int code = summarise (c, all, jobs);

    if (! c.json && ! leftAlone.empty())
    {
        std::string lines = text.alreadyTitle;
        for (auto& instrument : leftAlone)
            lines += "  " + instrument.model() + "  " + deviceName (instrument) + "\n";
        std::fputs (lines.c_str(), stdout);
        std::fflush (stdout);
    }

    return code;
}
} // namespace

int runBench (const Context& c, const WatchMessages& text, const BenchSetup& setup)
{
    Bench bench (c, text, setup);
    return bench.run();
}
} // namespace tevra::cli
