// The device watcher held for one write: it lets go when this goes, however the write ends.
#pragma once

#include "device/DeviceWatcher.h"

#include <functional>
#include <utility>

class WatcherHold
{
public:
    WatcherHold() = default;

    // whenIdle as DeviceWatcher::hold: once no job of the watcher runs any more.
    WatcherHold (tevra::DeviceWatcher& w, std::function<void()> whenIdle) : watcher (&w)
    {
        w.hold (std::move (whenIdle));
    }

    WatcherHold (WatcherHold&& other) noexcept : watcher (std::exchange (other.watcher, nullptr)) {}

    WatcherHold& operator= (WatcherHold&& other) noexcept
    {
        if (this != &other)
        {
            release();
            watcher = std::exchange (other.watcher, nullptr);
        }
        return *this;
    }

    WatcherHold (const WatcherHold&) = delete;
    WatcherHold& operator= (const WatcherHold&) = delete;

    ~WatcherHold() { release(); }

    // The devices belong to the watcher again; it looks whether the instrument is still there,
    // as plugging while it was held went unseen.
    void release()
    {
        if (auto* w = std::exchange (watcher, nullptr))
        {
            w->release();
            w->request (tevra::DeviceWatcher::Job::probe);
        }
    }

    bool holds() const noexcept { return watcher != nullptr; }

private:
    tevra::DeviceWatcher* watcher = nullptr;
};
