// The device watcher's jobs: one at a time, a waiting job absorbing requests of lower or equal
// rank, a hold that lets the job in progress end before its step runs and drops requests until
// release(), and a stop after the job in progress. The discovery runs against an empty emulated
// bus; each job starts by asking the RPC library for its devices, where a gate keeps it until
// the test lets it go on.
#include "DeviceWatcher.h"
#include "WatcherReports.h"

#include "VirtualUsbFixture.h"

#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace tevra;
using namespace std::chrono_literals;
using Job = DeviceWatcher::Job;

namespace
{
// Only a safety net against a watcher that never gets there: every wait ends at its state.
constexpr auto patience = 60s;

// Counts the jobs that have started and lets them go on one by one, or all.
class Gate
{
public:
    // The watcher's thread, at the start of every job.
    void enter()
    {
        std::unique_lock<std::mutex> guard (lock);
        ++entered;
        changed.notify_all();
        changed.wait (guard, [this] { return passed < allowed; });
        ++passed;
    }

    void openForGood()
    {
        {
            std::lock_guard<std::mutex> guard (lock);
            allowed = INT_MAX;
        }
        changed.notify_all();
    }

    bool waitUntilEntered (int jobs)
    {
        std::unique_lock<std::mutex> guard (lock);
        return changed.wait_for (guard, patience, [&] { return entered >= jobs; });
    }

    int jobsStarted() const
    {
        std::lock_guard<std::mutex> guard (lock);
        return entered;
    }

private:
    mutable std::mutex lock;
    std::condition_variable changed;
    int entered = 0, passed = 0, allowed = 0;
};

// An RPC library that finds nothing, after the gate.
class GatedRpc : public TevraRpc
{
public:
    explicit GatedRpc (Gate& g) : gate (g) {}

    Enumerator* createEnumerator (uint16_t, uint16_t) override
    {
        gate.enter();
        return nullptr;
    }
    TevraProgrammer* createProgrammer (UsbDevice*) override { return nullptr; }
    double seconds() override { return 0; }

private:
    Gate& gate;
};

DeviceDiscovery::Options gatedDiscovery (Gate& gate)
{
    DeviceDiscovery::Options options;
    options.createRpc = [&gate]() -> TevraRpc* { return new GatedRpc (gate); };
    return options;
}

// The reports, kept for the test's thread.

// A step that says when, and on which thread, it ran.
class Step
{
public:
    std::function<void()> function()
    {
        return [this]
        {
            {
                std::lock_guard<std::mutex> guard (lock);
                ++runs;
                thread = std::this_thread::get_id();
            }
            changed.notify_all();
        };
    }

    bool waitForRun()
    {
        std::unique_lock<std::mutex> guard (lock);
        return changed.wait_for (guard, patience, [&] { return runs > 0; });
    }

    int count() const
    {
        std::lock_guard<std::mutex> guard (lock);
        return runs;
    }

    std::thread::id ranOn() const
    {
        std::lock_guard<std::mutex> guard (lock);
        return thread;
    }

private:
    mutable std::mutex lock;
    std::condition_variable changed;
    int runs = 0;
    std::thread::id thread;
};

const char* nameOf (Job job)
{
    switch (job)
    {
        case Job::none: return "none";
        case Job::probe: return "probe";
        case Job::scan: return "scan";
        case Job::refresh: return "refresh";
    }
    return "?";
}
} // namespace

class DeviceWatcherTest : public VirtualUsbFixture {};

// While a job runs, the requests that come wait as one job: the highest of them. The job that
// runs is not changed by them.
TEST_F (DeviceWatcherTest, AWaitingJobAbsorbsRequestsOfLowerOrEqualRank)
{
    const struct
    {
        Job running;
        std::vector<Job> requested;
        Job next;
    } cases[] = {
        { Job::probe, { Job::probe, Job::probe }, Job::probe },
        { Job::probe, { Job::scan }, Job::scan },
        { Job::probe, { Job::scan, Job::probe }, Job::scan },
        { Job::probe, { Job::probe, Job::refresh, Job::scan, Job::probe }, Job::refresh },
        { Job::scan, { Job::probe }, Job::probe },
        { Job::refresh, { Job::refresh, Job::scan }, Job::refresh },
    };

    for (const auto& c : cases)
    {
        std::string trace = std::string (nameOf (c.running)) + ", then";
        for (auto job : c.requested)
            trace += std::string (" ") + nameOf (job);
        SCOPED_TRACE (trace);

        Gate gate;
        WatcherReports reports;
        DeviceDiscovery discovery (gatedDiscovery (gate));
        DeviceWatcher watcher (discovery, reports.function());

        watcher.request (c.running);
        ASSERT_TRUE (gate.waitUntilEntered (1));
        for (auto job : c.requested)
            watcher.request (job);

        gate.openForGood();
        ASSERT_TRUE (reports.waitFor (2));

        // Nothing else was waiting: a probe asked for now is the next job, and the last.
        watcher.request (Job::probe);
        ASSERT_TRUE (reports.waitFor (3));
        watcher.stop();

        EXPECT_EQ (reports.jobs(), (std::vector<Job> { c.running, c.next, Job::probe }));
        EXPECT_EQ (gate.jobsStarted(), 3);
    }
}

// Held while idle: the step runs at once, on the caller's thread; requests until release() are
// dropped, not kept for later.
TEST_F (DeviceWatcherTest, AHoldWhileIdleRunsItsStepAtOnceAndDropsRequestsUntilReleased)
{
    Gate gate;
    gate.openForGood();
    WatcherReports reports;
    DeviceDiscovery discovery (gatedDiscovery (gate));
    DeviceWatcher watcher (discovery, reports.function());

    Step step;
    watcher.hold (step.function());
    EXPECT_EQ (step.count(), 1);
    EXPECT_EQ (step.ranOn(), std::this_thread::get_id());
    EXPECT_TRUE (watcher.isHeld());

    watcher.request (Job::refresh);
    watcher.request (Job::scan);

    watcher.release();
    EXPECT_FALSE (watcher.isHeld());
    watcher.request (Job::probe);   // had the scan been kept, it would have absorbed this probe
    ASSERT_TRUE (reports.waitFor (1));
    watcher.stop();

    EXPECT_EQ (reports.jobs(), std::vector<Job> { Job::probe });
    EXPECT_EQ (gate.jobsStarted(), 1);
    EXPECT_EQ (step.count(), 1);
}

// Held during a job: the step waits for the job's end and its report, then runs on the watcher's
// thread; the job that was waiting is dropped, and so is every request until release().
TEST_F (DeviceWatcherTest, AHoldDuringAJobRunsItsStepOnceTheJobHasEnded)
{
    Gate gate;
    WatcherReports reports;
    DeviceDiscovery discovery (gatedDiscovery (gate));
    DeviceWatcher watcher (discovery, reports.function());

    watcher.request (Job::probe);
    ASSERT_TRUE (gate.waitUntilEntered (1));
    watcher.request (Job::scan);   // waits behind the probe

    Step step;
    watcher.hold (step.function());
    EXPECT_TRUE (watcher.isHeld());
    EXPECT_EQ (step.count(), 0);   // the probe is still in the gate
    watcher.request (Job::refresh);

    gate.openForGood();
    ASSERT_TRUE (step.waitForRun());
    EXPECT_NE (step.ranOn(), std::this_thread::get_id());
    EXPECT_EQ (reports.jobs(), std::vector<Job> { Job::probe });
    EXPECT_EQ (gate.jobsStarted(), 1);

    watcher.release();
    watcher.request (Job::probe);
    ASSERT_TRUE (reports.waitFor (2));
    watcher.stop();

    EXPECT_EQ (reports.jobs(), (std::vector<Job> { Job::probe, Job::probe }));
    EXPECT_EQ (gate.jobsStarted(), 2);
    EXPECT_EQ (step.count(), 1);
}

// stop() lets the job in progress end and report, then ends the thread: no job runs after it.
TEST_F (DeviceWatcherTest, StopEndsAfterTheJobInProgress)
{
    Gate gate;
    std::atomic<bool> stopped { false };
    std::vector<bool> stoppedAtReport;   // the watcher's thread only, until it has ended
    DeviceDiscovery discovery (gatedDiscovery (gate));
    DeviceWatcher watcher (discovery, [&] (const DeviceWatcher::Report&) { stoppedAtReport.push_back (stopped.load()); });

    watcher.request (Job::scan);
    ASSERT_TRUE (gate.waitUntilEntered (1));

    std::thread stopper ([&] { watcher.stop(); stopped = true; });
    gate.openForGood();
    stopper.join();

    EXPECT_EQ (stoppedAtReport, std::vector<bool> { false });
    watcher.request (Job::probe);
    watcher.stop();   // again, as the destructor does
    EXPECT_EQ (gate.jobsStarted(), 1);
    EXPECT_EQ (stoppedAtReport.size(), 1u);
}
