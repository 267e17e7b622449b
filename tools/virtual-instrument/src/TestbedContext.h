// Internal: the umockdev testbed and the GLib main loop thread that owns it.
#pragma once

#include "vusb/Testbed.h"

#include <umockdev.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vusb
{

class DeviceCore;

// Runs actions at given times on a thread of its own, which sleeps until the
// next one is due. Actions run without its lock held; those not yet due when
// it stops are dropped.
class DueActions
{
public:
    using Clock = std::chrono::steady_clock;

    DueActions();
    ~DueActions();
    void at (Clock::time_point when, std::function<void()> fn);
    void stop();

private:
    void run();

    std::mutex lock;
    std::condition_variable wake;
    std::multimap<Clock::time_point, std::function<void()>> queue;
    bool stopping = false;
    std::thread thread;
};

struct TestbedContext
{
    TestbedContext();
    ~TestbedContext();

    // Runs fn on the loop thread and waits for it (runs at once when called there).
    void runSync (const std::function<void()>& fn);
    // Runs fn on the loop thread later.
    void post (std::function<void()> fn, unsigned delayMs);
    bool onLoopThread() const;

    UMockdevTestbed* testbed = nullptr;
    std::string root;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    std::thread::id threadId;
    DueActions timer; // completes URBs that take bus time
    int nextAddress = 2;
    std::vector<int> addressesInUse; // loop thread only
    bool closing = false; // loop thread only: set when the testbed is being torn down
};

} // namespace vusb
