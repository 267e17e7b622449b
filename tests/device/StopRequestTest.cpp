// A stop request during the pauses of a write, on a virtual clock: each wait moves the clock on by
// what it was asked, the request comes at a given time, and the write must end within one check
// interval of it, whatever the pause (a busy device's poll waits, the pause before the closing
// block, the programming's pause before a chunk).
#include "FakeDevices.h"
#include "RpcProgramming.h"
#include "Wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

using namespace tevra;
using namespace std::chrono_literals;
using testing::Each;
using testing::ElementsAreArray;
using testing::Le;

namespace
{
struct VirtualClock
{
    std::chrono::milliseconds now { 0 };
    std::optional<std::chrono::milliseconds> stopAt;  // none: never
    std::vector<int> waitsMs;

    WaitFunction wait()
    {
        return [this] (std::chrono::milliseconds duration)
        {
            waitsMs.push_back (int (duration.count()));
            now += duration;
        };
    }

    StopRequest stop()
    {
        return [this] { return stopAt.has_value() && now >= *stopAt; };
    }

    // How long after the request the write saw it.
    std::chrono::milliseconds lateBy() const { return now - *stopAt; }
};

std::vector<uint8_t> patternImage (size_t size)
{
    std::vector<uint8_t> image (size);
    for (size_t i = 0; i < size; ++i)
        image[i] = static_cast<uint8_t> (i * 31 + 7);
    return image;
}
} // namespace

struct PauseCase
{
    const char* name;
    int durationMs;
    std::optional<int> stopAtMs;  // none: no stop request at all
    bool withStopRequest;
    bool completed;
    std::vector<int> waitsMs;
};

void PrintTo (const PauseCase& c, std::ostream* os) { *os << c.name; }

class Pauses : public testing::TestWithParam<PauseCase> {};

TEST_P (Pauses, AskForTheStopAtLeastEveryCheckInterval)
{
    const auto& c = GetParam();
    VirtualClock clock;
    if (c.stopAtMs)
        clock.stopAt = std::chrono::milliseconds (*c.stopAtMs);

    const bool completed = pauseUnlessStopped (clock.wait(), std::chrono::milliseconds (c.durationMs),
                                               c.withStopRequest ? clock.stop() : StopRequest {});

    EXPECT_EQ (completed, c.completed);
    EXPECT_THAT (clock.waitsMs, ElementsAreArray (c.waitsMs));
    if (! completed)
    {
        EXPECT_LT (clock.lateBy(), stopCheckInterval);
    }
}

INSTANTIATE_TEST_SUITE_P (Durations, Pauses, testing::Values (
    PauseCase { "WholeSecondInSteps", 1000, std::nullopt, true, true, std::vector<int> (10, 100) },
    PauseCase { "StopAfterAQuarterSecond", 1000, 250, true, false, { 100, 100, 100 } },
    PauseCase { "StopBeforeThePause", 1000, 0, true, false, {} },
    PauseCase { "ShortPauseIsOneStep", 50, std::nullopt, true, true, { 50 } },
    PauseCase { "UnevenRest", 230, std::nullopt, true, true, { 100, 100, 30 } },
    // A device that asks for no wait at all is still asked about.
    PauseCase { "NoWaitStillAsks", 0, 0, true, false, {} },
    PauseCase { "NoWaitWithoutStop", 0, std::nullopt, true, true, {} },
    // Without a stop request nothing needs the steps: one wait, as the tests of the waits expect.
    PauseCase { "WithoutStopRequestOneWait", 1000, std::nullopt, false, true, { 1000 } }));

// The DFU download on a device that answers dfuDNBUSY again and again: the stop ends it in the
// poll wait, within one check interval, with no further request sent.
struct DfuStopCase
{
    const char* name;
    unsigned busyPolls;
    uint32_t pollTimeoutMs;
    int stopAtMs;
    std::vector<DfuRequestRecord> requests;
};

void PrintTo (const DfuStopCase& c, std::ostream* os) { *os << c.name; }

class DfuStops : public testing::TestWithParam<DfuStopCase> {};

DfuRequestRecord dnload (uint16_t value, uint16_t length) { return { 0x21, 1, value, 0, length }; }
DfuRequestRecord getStatus() { return { 0xA1, 3, 0, 0, 6 }; }

TEST_P (DfuStops, EndTheDownloadWithinOneCheckInterval)
{
    const auto& c = GetParam();
    const auto image = patternImage (2060 * 2);
    FakeDfuTransport transport;
    transport.busyPolls = c.busyPolls;
    transport.busyPollTimeout = c.pollTimeoutMs;

    VirtualClock clock;
    clock.stopAt = std::chrono::milliseconds (c.stopAtMs);
    DfuCallbacks callbacks;
    callbacks.wait = clock.wait();
    callbacks.shouldStop = clock.stop();
    int outcomes = 0;
    callbacks.outcome = [&] (const DfuResult& r)
    {
        ++outcomes;
        EXPECT_EQ (r.outcome, DfuOutcome::stopped);
    };
    callbacks.log = [] (LogChannel, const std::string&) {};

    const auto result = downloadDfuImage (transport, 0, image.data(), image.size(), callbacks);

    EXPECT_EQ (result.outcome, DfuOutcome::stopped);
    EXPECT_EQ (outcomes, 1);
    EXPECT_LT (clock.lateBy(), stopCheckInterval);
    EXPECT_THAT (clock.waitsMs, Each (Le (int (stopCheckInterval.count()))));
    EXPECT_THAT (transport.requests, ElementsAreArray (c.requests));
}

INSTANTIATE_TEST_SUITE_P (Pauses, DfuStops, testing::Values (
    // Busy for far longer than a block may take: asked again every 5 s until the stop at 12.3 s.
    DfuStopCase { "LongBusyWait", 1000, 5000, 12345,
                  { getStatus(), dnload (0, 2060), getStatus(), getStatus(), getStatus() } },
    // A device that asks for no wait is not polled on and on once the stop has come.
    DfuStopCase { "BusyWithoutPollTime", 1000, 0, 0, { getStatus(), dnload (0, 2060), getStatus() } },
    // Every block taken: the stop comes in the pause before the closing block, which is not sent.
    DfuStopCase { "PauseBeforeTheClosingBlock", 0, 0, 420,
                  { getStatus(), dnload (0, 2060), getStatus(), dnload (1, 2060), getStatus() } }));

// The stop asked for while the third chunk's address is set is seen in the pause before its pages.
TEST (RpcStops, ThePauseBeforeAChunkEndsTheWriteBeforeItsPages)
{
    FakeRange range (0x80000, 0x80000 + 0x80000, 256);
    const auto image = patternImage (1u << 20);
    const auto addressesSet = [&]
    {
        return std::count_if (range.calls.begin(), range.calls.end(), [] (const RangeCall& call) { return call.op == 'A'; });
    };

    VirtualClock clock;
    RpcWriteCallbacks callbacks;
    callbacks.wait = clock.wait();
    // The range's start, then one address a chunk.
    callbacks.shouldStop = [&] { return addressesSet() >= 4; };

    const auto result = writeRange (&range, image.data(), image.size(), callbacks);

    EXPECT_EQ (result.outcome, RpcWriteOutcome::stopped);
    EXPECT_EQ (result.chunksWritten, 2u);
    EXPECT_THAT (clock.waitsMs, ElementsAreArray ({ 50, 50 }));
    ASSERT_FALSE (range.calls.empty());
    EXPECT_EQ (range.calls.back().op, 'A');  // the third chunk's address; its pages never went
}
