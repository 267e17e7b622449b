// The reports a device watcher sends from its thread, kept for the test's thread.
#pragma once

#include "DeviceWatcher.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

class WatcherReports
{
public:
    tevra::DeviceWatcher::ReportFunction function()
    {
        return [this] (const tevra::DeviceWatcher::Report& report)
        {
            {
                std::lock_guard<std::mutex> guard (lock);
                seen.push_back (report);
            }
            changed.notify_all();
        };
    }

    std::vector<tevra::DeviceWatcher::Report> list() const
    {
        std::lock_guard<std::mutex> guard (lock);
        return seen;
    }

    // The job of each report, in order.
    std::vector<tevra::DeviceWatcher::Job> jobs() const
    {
        std::vector<tevra::DeviceWatcher::Job> all;
        for (const auto& report : list())
            all.push_back (report.job);
        return all;
    }

    std::optional<tevra::DeviceWatcher::Report> last() const
    {
        std::lock_guard<std::mutex> guard (lock);
        return seen.empty() ? std::nullopt : std::optional<tevra::DeviceWatcher::Report> (seen.back());
    }

    // The latest report is a probe's that found an instrument (present) or none.
    bool lastSays (bool present) const
    {
        const auto latest = last();
        return latest && latest->job == tevra::DeviceWatcher::Job::probe && latest->present == present;
    }

    // Until at least count reports have come, or the patience has run out (false).
    bool waitFor (size_t count, std::chrono::milliseconds patience = std::chrono::seconds (60))
    {
        std::unique_lock<std::mutex> guard (lock);
        return changed.wait_for (guard, patience, [&] { return seen.size() >= count; });
    }

private:
    mutable std::mutex lock;
    std::condition_variable changed;
    std::vector<tevra::DeviceWatcher::Report> seen;
};
