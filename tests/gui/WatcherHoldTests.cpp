/*
 * Checks that a hold keeps the device watcher from probing while one object owns it, and that a
 * route runs posted steps in order until closed. The hold is moved, overwritten and released
 * against a real watcher, whose callback counts the probes. Posted steps need the message loop, so
 * the route's results are read only after pumpUntil.
 */
#include "JuceTestSupport.h"
#include "dialog/MessageThreadRoute.h"
#include "dialog/WatcherHold.h"

#include <gtest/gtest.h>

#include <atomic>

TEST (WatcherHold, HoldsUntilItGoesThenTheWatcherLooksAgain)
{
    tevra::DeviceDiscovery discovery;
    // Declared before the watcher, so it outlives the callback that refers to it.
    std::atomic<int> probes { 0 };
    tevra::DeviceWatcher watcher (discovery, [&] (const tevra::DeviceWatcher::Report& report)
    {
        if (report.job == tevra::DeviceWatcher::Job::probe)
            ++probes;
    });
    std::atomic<bool> idle { false };

    {
        WatcherHold hold (watcher, [&] { idle = true; });
        EXPECT_TRUE (idle.load());   // nothing ran: at once
        EXPECT_TRUE (watcher.isHeld());

        WatcherHold moved (std::move (hold));
        EXPECT_FALSE (hold.holds());
        EXPECT_TRUE (moved.holds());
        EXPECT_TRUE (watcher.isHeld());

        hold = WatcherHold();   // an empty one lets nothing go
        EXPECT_TRUE (watcher.isHeld());
        EXPECT_EQ (probes.load(), 0);
    }

    // Leaving the block destroyed moved, the last owner, and that released the watcher.
    EXPECT_FALSE (watcher.isHeld());
    EXPECT_TRUE (pumpUntil ([&] { return probes.load() >= 1; }, 15000));
}

TEST (WatcherHold, ReleasedOnceAlsoWhenReleasedByHand)
{
    tevra::DeviceDiscovery discovery;
    tevra::DeviceWatcher watcher (discovery, {});
    WatcherHold hold (watcher, [] {});
    hold.release();
    EXPECT_FALSE (watcher.isHeld());
    EXPECT_FALSE (hold.holds());

    // Held again by someone else: the spent hold does not let go of it.
    watcher.hold ([] {});
    hold.release();
    EXPECT_TRUE (watcher.isHeld());
    // This hold was taken directly, so no WatcherHold will release it.
    watcher.release();
}

TEST (MessageThreadRoute, RunsStepsInOrderUntilClosed)
{
    MessageThreadRoute route;
    std::vector<int> ran;
    route.post ([&] { ran.push_back (1); });
    route.post ([&] { ran.push_back (2); });
    ASSERT_TRUE (pumpUntil ([&] { return ran.size() == 2; }));
    EXPECT_EQ (ran, (std::vector<int> { 1, 2 }));

    // Queued before the close, or posted after it: dropped.
    route.post ([&] { ran.push_back (3); });
    route.close();
    route.post ([&] { ran.push_back (4); });
    std::atomic<bool> after { false };
    // Bypasses the closed route, so it still runs; once it has, step 3's turn has passed too.
    juce::MessageManager::callAsync ([&] { after = true; });   // queued behind both
    ASSERT_TRUE (pumpUntil ([&] { return after.load(); }));
    EXPECT_EQ (ran, (std::vector<int> { 1, 2 }));
}
