#include "vusb/Testbed.h"

#include "DeviceCore.h"
#include "PlimoCore.h"
#include "TarvoCore.h"
#include "TestbedContext.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fnmatch.h>
#include <fstream>
#include <future>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// umockdev before 0.19 (Debian 12 has 0.17.16) aborts the whole process when
// a listener's uevent socket closes between its connect and its sendmsg: an
// instrument that leaves the bus just as the program under test exits. Later
// umockdev drops the event for that listener; this does the same for the
// testbed's sends. Defined in the executable, it comes before libc's.
extern "C" ssize_t sendmsg (int fd, const struct msghdr* message, int flags)
{
    using Send = ssize_t (*) (int, const struct msghdr*, int);
    static const auto next = reinterpret_cast<Send> (dlsym (RTLD_NEXT, "sendmsg"));
    const int errnoBefore = errno;
    const ssize_t sent = next (fd, message, flags);
    if (sent >= 0 || errno != ECONNREFUSED || message == nullptr || message->msg_name == nullptr)
        return sent;

    const auto* to = static_cast<const sockaddr_un*> (message->msg_name);
    if (to->sun_family != AF_UNIX || fnmatch ("*/umockdev.*/event[0-9]*", to->sun_path, 0) != 0)
        return sent;

    ssize_t length = 0;
    for (size_t i = 0; i < message->msg_iovlen; ++i)
        length += ssize_t (message->msg_iov[i].iov_len);
    errno = errnoBefore;
    return length;
}

namespace vusb
{

namespace
{
const char* const preloadLibrary = "libumockdev-preload.so.0";

// The testbed's own preload comes first, so that it sees each open before umockdev's does and
// holds its lock around umockdev's wrappers.
std::string preloadList()
{
    return std::string (VUSB_PRELOAD) + ":" + preloadLibrary;
}

bool isMapped (const std::string& library)
{
    std::ifstream maps ("/proc/self/maps");
    std::string line;
    while (std::getline (maps, line))
        if (line.find (library) != std::string::npos)
            return true;
    return false;
}

struct Posted
{
    TestbedContext* bed;
    std::function<void()> fn;
};

gboolean runPosted (gpointer user)
{
    auto* posted = static_cast<Posted*> (user);
    if (!posted->bed->closing)
        posted->fn();
    return G_SOURCE_REMOVE;
}

void freePosted (gpointer user)
{
    delete static_cast<Posted*> (user);
}
} // namespace

// ---------------------------------------------------------------------------

DueActions::DueActions() : thread ([this] { run(); })
{
}

DueActions::~DueActions()
{
    stop();
}

void DueActions::stop()
{
    {
        std::lock_guard<std::mutex> guard (lock);
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable())
        thread.join();
}

void DueActions::at (Clock::time_point when, std::function<void()> fn)
{
    {
        std::lock_guard<std::mutex> guard (lock);
        if (stopping)
            return;
        queue.emplace (when, std::move (fn));
    }
    wake.notify_all();
}

void DueActions::run()
{
    std::unique_lock<std::mutex> guard (lock);
    while (!stopping)
    {
        if (queue.empty())
        {
            wake.wait (guard);
            continue;
        }
        const auto next = queue.begin()->first;
        if (Clock::now() < next)
        {
            wake.wait_until (guard, next);
            continue;
        }
        auto fn = std::move (queue.begin()->second);
        queue.erase (queue.begin());
        guard.unlock();
        fn();
        guard.lock();
    }
}

// ---------------------------------------------------------------------------

TestbedContext::TestbedContext()
{
    context = g_main_context_new();
    loop = g_main_loop_new (context, FALSE);
    std::promise<void> started;
    thread = std::thread ([this, &started] {
        g_main_context_push_thread_default (context);
        threadId = std::this_thread::get_id();
        started.set_value();
        g_main_loop_run (loop);
        g_main_context_pop_thread_default (context);
    });
    started.get_future().wait();
    runSync ([this] {
        testbed = umockdev_testbed_new();
        gchar* dir = umockdev_testbed_get_root_dir (testbed);
        root = dir;
        g_free (dir);
    });
}

TestbedContext::~TestbedContext()
{
    timer.stop();
    g_main_loop_quit (loop);
    thread.join();
    g_main_loop_unref (loop);
    g_main_context_unref (context); // drops delayed actions that never ran
}

bool TestbedContext::onLoopThread() const
{
    return std::this_thread::get_id() == threadId;
}

void TestbedContext::runSync (const std::function<void()>& fn)
{
    if (onLoopThread())
    {
        fn();
        return;
    }
    std::promise<void> done;
    post ([&fn, &done] {
        fn();
        done.set_value();
    }, 0);
    done.get_future().wait();
}

void TestbedContext::post (std::function<void()> fn, unsigned delayMs)
{
    GSource* source = delayMs > 0 ? g_timeout_source_new (delayMs) : g_idle_source_new();
    g_source_set_callback (source, runPosted, new Posted { this, std::move (fn) }, freePosted);
    g_source_attach (source, context);
    g_source_unref (source);
}

// ---------------------------------------------------------------------------

struct Testbed::Private
{
    TestbedContext context;
    std::vector<std::unique_ptr<VirtualDevice>> devices;
    int nextPort = 1;
};

Testbed::Testbed() : d (std::make_unique<Private>())
{
}

Testbed::~Testbed()
{
    d->context.runSync ([this] {
        for (auto& device : d->devices)
            device->core().unplugOnLoop();
        d->context.closing = true;
        for (auto& device : d->devices)
            device->core().detachAllOnLoop();
        g_object_unref (d->context.testbed);
        d->context.testbed = nullptr;
    });
    // Stop the loop before the devices go: delayed actions refer to them.
    auto devices = std::move (d->devices);
    d.reset();
}

Plimo& Testbed::addPlimo (const PlimoConfig& config, const std::string& name)
{
    if (find (name) != nullptr)
        throw std::invalid_argument ("vusb: duplicate device name " + name);
    auto core = std::make_unique<Plimo::Private> (d->context, name, d->nextPort++, config);
    Plimo::Private& state = *core;
    auto* device = new Plimo (std::move (core), state);
    d->devices.emplace_back (device);
    if (config.plugged)
        device->plug();
    return *device;
}

TarvoPro& Testbed::addTarvo (const TarvoConfig& config, const std::string& name)
{
    if (find (name) != nullptr)
        throw std::invalid_argument ("vusb: duplicate device name " + name);
    auto core = std::make_unique<TarvoPro::Private> (d->context, name, d->nextPort++, config);
    TarvoPro::Private& state = *core;
    auto* device = new TarvoPro (std::move (core), state);
    d->devices.emplace_back (device);
    if (config.plugged)
        device->plug();
    return *device;
}

VirtualDevice* Testbed::find (const std::string& name) const
{
    for (auto& device : d->devices)
        if (device->name() == name)
            return device.get();
    return nullptr;
}

std::vector<VirtualDevice*> Testbed::devices() const
{
    std::vector<VirtualDevice*> list;
    for (auto& device : d->devices)
        list.push_back (device.get());
    return list;
}

const std::string& Testbed::root() const
{
    return d->context.root;
}

std::vector<std::pair<std::string, std::string>> Testbed::environment() const
{
    std::string asan = "verify_asan_link_order=0";
    if (const char* current = std::getenv ("ASAN_OPTIONS"); current != nullptr && *current != 0)
        asan = std::string (current) + (std::strstr (current, "verify_asan_link_order") ? "" : ":" + asan);
    return { { "LD_PRELOAD", preloadList() }, { "UMOCKDEV_DIR", d->context.root }, { "ASAN_OPTIONS", asan } };
}

// ---------------------------------------------------------------------------

bool isPreloaded()
{
    return isMapped ("libumockdev-preload");
}

bool ensurePreloaded (int /*argc*/, char** argv)
{
    if (isPreloaded() && isMapped ("libvusb-preload"))
        return true;
    if (std::getenv ("VUSB_REEXECUTED") != nullptr)
        return isPreloaded(); // the preload did not take; do not loop
    setenv ("VUSB_REEXECUTED", "1", 1);
    std::string preload = preloadList();
    if (const char* current = std::getenv ("LD_PRELOAD"); current != nullptr && *current != 0)
        preload += std::string (":") + current;
    setenv ("LD_PRELOAD", preload.c_str(), 1);
    std::string asan = "verify_asan_link_order=0";
    if (const char* current = std::getenv ("ASAN_OPTIONS"); current != nullptr && *current != 0)
        asan = std::string (current) + ":" + asan;
    setenv ("ASAN_OPTIONS", asan.c_str(), 1);
    execv ("/proc/self/exe", argv);
    return false;
}

// ---------------------------------------------------------------------------
// VirtualDevice

VirtualDevice::VirtualDevice (std::string shortName, std::unique_ptr<DeviceCore> implementation)
    : deviceName (std::move (shortName)), coreImpl (std::move (implementation))
{
}

VirtualDevice::~VirtualDevice() = default;

uint16_t VirtualDevice::vendorId() const
{
    std::lock_guard<std::mutex> lock (coreImpl->mutex);
    return coreImpl->identity().vendorId();
}

uint16_t VirtualDevice::productId() const
{
    std::lock_guard<std::mutex> lock (coreImpl->mutex);
    return coreImpl->identity().productId();
}

uint16_t VirtualDevice::bcdDevice() const
{
    std::lock_guard<std::mutex> lock (coreImpl->mutex);
    return coreImpl->identity().bcdDevice();
}

void VirtualDevice::plug()
{
    coreImpl->plug();
}

void VirtualDevice::unplug()
{
    coreImpl->unplug();
}

bool VirtualDevice::isPlugged() const
{
    std::lock_guard<std::mutex> lock (coreImpl->mutex);
    return coreImpl->current != nullptr;
}

int VirtualDevice::busNumber() const
{
    return 1;
}

int VirtualDevice::deviceAddress() const
{
    std::lock_guard<std::mutex> lock (coreImpl->mutex);
    return coreImpl->current != nullptr ? coreImpl->current->address : 0;
}

std::string VirtualDevice::devNode() const
{
    std::lock_guard<std::mutex> lock (coreImpl->mutex);
    return coreImpl->current != nullptr ? coreImpl->current->devnode : std::string();
}

void VirtualDevice::injectFault (const TransferFault& fault)
{
    std::lock_guard<std::mutex> lock (coreImpl->mutex);
    coreImpl->faults.push_back ({ fault, 0 });
}

void VirtualDevice::unplugAfterBytes (size_t bytes)
{
    std::lock_guard<std::mutex> lock (coreImpl->mutex);
    coreImpl->unplugLimit = bytes;
    coreImpl->outBytes = 0;
}

void VirtualDevice::clearFaults()
{
    std::lock_guard<std::mutex> lock (coreImpl->mutex);
    coreImpl->faults.clear();
    coreImpl->unplugLimit.reset();
    coreImpl->clearDeviceFaults();
}

std::vector<ControlRequest> VirtualDevice::controlLog (bool includeStandard) const
{
    std::lock_guard<std::mutex> lock (coreImpl->mutex);
    std::vector<ControlRequest> list;
    for (const auto& r : coreImpl->controlRequests)
        if (includeStandard || !r.isStandard())
            list.push_back (r);
    return list;
}

void VirtualDevice::clearControlLog()
{
    std::lock_guard<std::mutex> lock (coreImpl->mutex);
    coreImpl->controlRequests.clear();
}

size_t VirtualDevice::transferCount() const
{
    std::lock_guard<std::mutex> lock (coreImpl->mutex);
    return coreImpl->transfers;
}

bool VirtualDevice::waitUntil (const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= end)
            return condition();
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return true;
}

} // namespace vusb
