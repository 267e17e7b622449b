// Internal: the umockdev testbed and the GLib main loop thread that owns it.
#pragma once

#include "vusb/Testbed.h"

#include <umockdev.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vusb
{

class DeviceCore;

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
    int nextAddress = 2;
    bool closing = false; // loop thread only: set when the testbed is being torn down
};

} // namespace vusb
