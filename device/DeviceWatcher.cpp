#include "DeviceWatcher.h"

namespace tevra
{
DeviceWatcher::DeviceWatcher (DeviceDiscovery& d, ReportFunction report)
    : discovery (d), onReport (std::move (report))
{
    thread = std::thread ([this] { run(); });
}

DeviceWatcher::~DeviceWatcher()
{
    stop();
}

bool DeviceWatcher::watchPlugging()
{
    if (hotplug == nullptr)
    {
        auto watching = std::make_unique<UsbHotplug> ([this] (UsbHotplug::Change) { request (Job::probe); });

        if (watching->isWatching())
            hotplug = std::move (watching);
    }

    return hotplug != nullptr;
}

void DeviceWatcher::stop()
{
    // First the events, whose callback would request jobs of a watcher that is ending.
    hotplug.reset();

    {
        std::lock_guard<std::mutex> guard (lock);
        stopping = true;
        idleStep = nullptr;
    }

    wake.notify_all();

    if (thread.joinable())
        thread.join();
}

void DeviceWatcher::request (Job job)
{
    {
        std::lock_guard<std::mutex> guard (lock);

        if (held || stopping)
            return;

        if (static_cast<int> (job) > static_cast<int> (pending))
            pending = job;
    }

    wake.notify_all();
}

void DeviceWatcher::hold (std::function<void()> whenIdle)
{
    whenIdle = [this, step = std::move (whenIdle)]
    {
        discovery.letGoOfDevices();
        if (step)
            step();
    };

    {
        std::unique_lock<std::mutex> guard (lock);
        held = true;
        pending = Job::none;

        if (busy)
        {
            idleStep = std::move (whenIdle);
            return;
        }
    }

    whenIdle();
}

void DeviceWatcher::release()
{
    std::lock_guard<std::mutex> guard (lock);
    held = false;
    idleStep = nullptr;
}

bool DeviceWatcher::isHeld() const
{
    std::lock_guard<std::mutex> guard (lock);
    return held;
}

void DeviceWatcher::run()
{
    for (;;)
    {
        Job job = Job::none;

        {
            std::unique_lock<std::mutex> guard (lock);
            wake.wait (guard, [this] { return stopping || (pending != Job::none && ! held); });

            if (stopping)
                return;

            job = pending;
            pending = Job::none;
            busy = true;
        }

        Report report;
        report.job = job;

        if (job == Job::probe)
        {
            report.present = discovery.probeDevice();
        }
        else
        {
            report.scan = discovery.scanDevices();
            report.present = report.scan.kind != DeviceKind::none;
        }

        if (! report.present)
            report.lacksPermission = discovery.instrumentLacksPermission();

        report.attachment = discovery.attachment();
        report.kind = discovery.deviceType();
        report.attachedOfModel = discovery.attachedOfModel();
        report.version = discovery.deviceVersion();

        std::function<void()> step;

        {
            std::lock_guard<std::mutex> guard (lock);
            busy = false;
            step = std::move (idleStep);
            idleStep = nullptr;
        }

        if (onReport)
            onReport (report);

        if (step)
            step();
    }
}
} // namespace tevra
