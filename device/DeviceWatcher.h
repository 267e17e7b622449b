// Runs the discovery on a thread of its own, so that USB never holds up the window: an RPC
// interface that does not answer (a transfer time-out) only delays the next report. One job runs at a time; reports go to a callback on the
// watcher's thread, which the front end hands to its own thread.
#pragma once

#include "DeviceDiscovery.h"
#include "UsbHotplug.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tevra
{
class DeviceWatcher
{
public:
    // In rising rank: a pending job absorbs a request of lower or equal rank.
    enum class Job
    {
        none,
        probe,    // presence check
        scan,     // full scan
        refresh,  // the refresh button's full scan
    };

    struct Report
    {
        Job job = Job::none;
        bool present = false;         // an instrument is there (a probe's answer; a scan's kind != none)
        ScanResult scan;              // scan and refresh only
        Attachment attachment;        // the instrument the discovery holds now
        DeviceKind kind = DeviceKind::none;
        int attachedOfModel = 0;      // instruments of its model attached, it included
        std::string version;
        bool lacksPermission = false; // nothing found, but an instrument this user may not open
    };

    using ReportFunction = std::function<void (const Report&)>;

    DeviceWatcher (DeviceDiscovery& discovery, ReportFunction onReport);
    ~DeviceWatcher();

    DeviceWatcher (const DeviceWatcher&) = delete;
    DeviceWatcher& operator= (const DeviceWatcher&) = delete;

    // Any thread. Ignored while held.
    void request (Job job);

    // Starts no further job until release(); once no job is running the discovery lets go of its
    // RPC device (so that a write can claim its interface) and whenIdle runs: at once on the
    // calling thread when the watcher is idle, else on the watcher's thread when its job ends.
    // While held, the discovery belongs to the holder.
    void hold (std::function<void()> whenIdle);
    void release();
    bool isHeld() const;

    // From now on a USB device arriving or leaving starts a probe at once (dropped while held, as
    // any request). False when this system sends no such events: then the caller has to ask.
    // Call from one thread, before stop().
    bool watchPlugging();
    bool watchesPlugging() const noexcept { return hotplug != nullptr; }

    // Ends the thread after the job in progress (the destructor does this too).
    void stop();

private:
    void run();

    DeviceDiscovery& discovery;
    ReportFunction onReport;
    mutable std::mutex lock;
    std::condition_variable wake;
    Job pending = Job::none;
    bool busy = false;
    bool held = false;
    bool stopping = false;
    std::function<void()> idleStep;
    std::thread thread;
    std::unique_ptr<UsbHotplug> hotplug;  // last member: gone before the rest
};
} // namespace tevra
