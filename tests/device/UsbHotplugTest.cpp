// Plugging seen as events through the real libusb against emulated instruments: the hot-plug
// monitor's callbacks, and the device watcher's probe that each one starts.
#include "DeviceWatcher.h"
#include "DfuDevice.h"
#include "UsbContext.h"
#include "UsbHotplug.h"
#include "WatcherReports.h"

#include "VirtualUsbFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

using namespace tevra;
using namespace std::chrono_literals;

namespace
{
class Changes
{
public:
    UsbHotplug::ChangeFunction function()
    {
        return [this] (UsbHotplug::Change change)
        {
            std::lock_guard<std::mutex> guard (lock);
            seen.push_back (change);
        };
    }

    std::vector<UsbHotplug::Change> list() const
    {
        std::lock_guard<std::mutex> guard (lock);
        return seen;
    }

    size_t count() const { return list().size(); }

private:
    mutable std::mutex lock;
    std::vector<UsbHotplug::Change> seen;
};


} // namespace

class UsbHotplugTest : public VirtualUsbFixture {};

TEST_F (UsbHotplugTest, EachPlugAndUnplugIsOneCallback)
{
    Changes changes;
    UsbHotplug hotplug (changes.function());
    ASSERT_TRUE (hotplug.isWatching());
    EXPECT_EQ (changes.count(), 0u);   // what is attached already is no change

    auto& plimo = addPlimo();
    ASSERT_TRUE (waitUntil ([&] { return changes.count() == 1; }, 10s));
    EXPECT_EQ (changes.list()[0], UsbHotplug::Change::arrived);

    plimo.unplug();
    ASSERT_TRUE (waitUntil ([&] { return changes.count() == 2; }, 10s));
    EXPECT_EQ (changes.list()[1], UsbHotplug::Change::left);

    plimo.plug();
    ASSERT_TRUE (waitUntil ([&] { return changes.count() == 3; }, 10s));
    EXPECT_EQ (changes.list()[2], UsbHotplug::Change::arrived);
    EXPECT_EQ (hotplug.changesSeen(), 3);
}

TEST_F (UsbHotplugTest, ATarvoSwitchingModesLeavesAndArrives)
{
    auto& tarvo = addTarvo();
    Changes changes;
    UsbHotplug hotplug (changes.function());
    ASSERT_TRUE (hotplug.isWatching());

    // The switch a write makes: the normal-mode device leaves, the DFU-mode one arrives.
    {
        UsbContextRef context;
        DfuDevice device;
        const auto attempt = device.switchToDfuMode (tarvoPro(), context.get(), {}, sleepFor, std::chrono::milliseconds (5000),
                                                     std::chrono::milliseconds (20), [] (LogChannel, const std::string&) {});
        ASSERT_TRUE (attempt.inDfuMode);
    }
    EXPECT_EQ (tarvo.switchCount(), 1u);

    ASSERT_TRUE (waitUntil ([&] { return changes.count() >= 2; }, 10s));
    const auto list = changes.list();
    EXPECT_EQ (list[0], UsbHotplug::Change::left);
    EXPECT_EQ (list[1], UsbHotplug::Change::arrived);
}

TEST_F (UsbHotplugTest, EndsWhileAnEventWaits)
{
    // Ended at once and again and again, with nothing plugged: the event thread is interrupted.
    for (int i = 0; i < 5; ++i)
    {
        Changes changes;
        UsbHotplug hotplug (changes.function());
        EXPECT_TRUE (hotplug.isWatching());
    }
}

// The watcher probes on its own when a device comes or goes: nobody requests anything here.
TEST_F (UsbHotplugTest, TheWatcherProbesAtEveryPlug)
{
    DeviceDiscovery discovery;
    WatcherReports reports;
    DeviceWatcher watcher (discovery, reports.function());
    ASSERT_TRUE (watcher.watchPlugging());
    EXPECT_TRUE (watcher.watchesPlugging());

    auto& plimo = addPlimo();
    ASSERT_TRUE (waitUntil ([&] { return reports.lastSays (true); }, 10s));
    EXPECT_EQ (reports.list().back().kind, DeviceKind::rpc);

    plimo.unplug();
    ASSERT_TRUE (waitUntil ([&] { return reports.lastSays (false); }, 10s));

    // A "Tarvo Pro" in normal mode: found as it is, left in normal mode.
    auto& tarvo = addTarvo();
    ASSERT_TRUE (waitUntil ([&] { return reports.lastSays (true) && reports.list().back().kind == DeviceKind::normal; }, 15s));
    EXPECT_EQ (tarvo.switchCount(), 0u);

    // While held, plugging starts nothing. (The plug's own event may still have a probe running.)
    std::atomic<bool> idle { false };
    watcher.hold ([&] { idle = true; });
    ASSERT_TRUE (waitUntil ([&] { return idle.load(); }, 15s));
    const auto before = reports.list().size();
    Changes changes;
    UsbHotplug alsoWatching (changes.function());
    tarvo.unplug();
    ASSERT_TRUE (waitUntil ([&] { return changes.count() == 1; }, 10s));
    watcher.stop();
    EXPECT_EQ (reports.list().size(), before);
}
