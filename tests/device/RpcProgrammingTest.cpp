// The chunk plan and the page-wise write of a range, against a fake range.
#include "FakeDevices.h"
#include "Outcomes.h"
#include "RpcProgramming.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace tevra;
using testing::ElementsAreArray;

namespace
{
std::vector<uint8_t> patternImage (size_t size)
{
    std::vector<uint8_t> image (size);
    for (size_t i = 0; i < size; ++i)
        image[i] = static_cast<uint8_t> ((i * 13 + i / 509) & 0xFF);
    return image;
}

struct Run
{
    RpcWriteResult result;
    std::vector<double> progress;
    int waits = 0;
};

Run write (FakeRange& range, const std::vector<uint8_t>& image, std::function<bool()> stop = {})
{
    Run run;
    RpcWriteCallbacks callbacks;
    callbacks.progress = [&] (double p) { run.progress.push_back (p); };
    callbacks.wait = [&] (std::chrono::milliseconds ms) { EXPECT_EQ (ms.count(), 50); ++run.waits; };
    callbacks.shouldStop = std::move (stop);
    run.result = writeRange (&range, image.empty() ? nullptr : image.data(), image.size(), callbacks);
    return run;
}

constexpr uint64_t rangeStart = 0x80000;  // words
} // namespace

struct PlanCase
{
    uint32_t pageWords;
    uint64_t imageBytes;
    uint32_t pagesPerChunk;
    uint64_t chunkCount;
};

void PrintTo (const PlanCase& c, std::ostream* os) { *os << "P" << c.pageWords << "_" << c.imageBytes; }

class ChunkPlans : public testing::TestWithParam<PlanCase> {};

TEST_P (ChunkPlans, HalveFrom128KiBUntilTenChunksOrFourPages)
{
    const auto& c = GetParam();
    const auto plan = planChunks (c.pageWords, (c.imageBytes + 1) / 2);

    EXPECT_EQ (plan.pagesPerChunk, c.pagesPerChunk);
    EXPECT_EQ (plan.chunkWords, c.pagesPerChunk * c.pageWords);
    EXPECT_EQ (plan.chunkCount, c.chunkCount);
}

INSTANTIATE_TEST_SUITE_P (Cases, ChunkPlans, testing::Values (
    PlanCase { 256, 1u << 20, 128, 16 },         // 64 KiB chunks
    PlanCase { 256, 10u << 10, 4, 5 },           // 2 KiB chunks, the 4-page floor
    PlanCase { 256, 16u << 20, 256, 128 },       // a large image keeps 128 KiB chunks
    PlanCase { 256, 1280u << 10, 256, 10 },      // exactly ten 128 KiB chunks: no halving
    PlanCase { 256, (1280u << 10) - 2, 128, 20 },
    PlanCase { 256, 1, 4, 1 },
    PlanCase { 64, 1u << 20, 512, 16 },
    PlanCase { 100000, 1u << 20, 1, 6 }));       // a page beyond 128 KiB still makes one-page chunks

TEST (RpcWrite, OneMebibyteLandsWholeInSixteenChunks)
{
    FakeRange range (rangeStart, rangeStart + 0x80000, 256);
    const auto image = patternImage (1u << 20);

    const auto run = write (range, image);

    ASSERT_TRUE (run.result.ok());
    EXPECT_TRUE (run.result.programmingFinished);
    EXPECT_EQ (run.result.chunksWritten, 16u);
    EXPECT_TRUE (std::equal (image.begin(), image.end(), range.flash.begin()));

    std::vector<RangeCall> expected { { 'A', rangeStart } };
    std::vector<double> progress;
    for (uint64_t i = 0; i < 16; ++i)
    {
        expected.push_back ({ 'A', rangeStart + i * 32768 });
        expected.push_back ({ 'W', rangeStart + i * 32768, 256, 128 });
        progress.push_back (double (i) / 16.0);
    }
    expected.push_back ({ 'R' });
    expected.push_back ({ 'P' });
    progress.push_back (1.0);

    EXPECT_THAT (range.calls, ElementsAreArray (expected));
    EXPECT_THAT (run.progress, ElementsAreArray (progress));
    EXPECT_EQ (run.waits, 16);

    // One chunk buffer serves every write.
    for (const auto& call : range.calls)
    {
        if (call.op == 'W')
        {
            EXPECT_EQ (call.data, range.calls[2].data);
        }
    }
}

TEST (RpcWrite, RaggedTailIsPaddedWithErasedBytes)
{
    // 10 KiB + 3 bytes: 5122 words once the odd byte is padded, 6 chunks, the last of one page.
    FakeRange range (rangeStart, rangeStart + 0x10000, 256);
    const auto image = patternImage ((10u << 10) + 3);

    const auto run = write (range, image);

    ASSERT_TRUE (run.result.ok());
    EXPECT_EQ (run.result.chunksWritten, 6u);
    EXPECT_EQ (range.calls[range.calls.size() - 3], (RangeCall { 'W', rangeStart + 5 * 1024, 256, 1 }));
    EXPECT_TRUE (std::equal (image.begin(), image.end(), range.flash.begin()));

    // The rest of the last page, from the odd byte's partner on, reads as erased flash.
    const size_t pageEnd = ((image.size() + 511) / 512) * 512;
    for (size_t i = image.size(); i < pageEnd; ++i)
        ASSERT_EQ (range.flash[i], 0xFF) << "byte " << i;
    EXPECT_EQ (range.flash[pageEnd], 0x00);
}

TEST (RpcWrite, ImageThatFitsExactlyIsWrittenToTheRangeEnd)
{
    FakeRange range (rangeStart, rangeStart + 8192, 256);
    const auto image = patternImage (8192 * 2);

    EXPECT_TRUE (write (range, image).result.ok());
    EXPECT_EQ (range.flash, image);
}

struct RefusedCase
{
    const char* name;
    uint64_t rangeWords;
    uint32_t pageWords;
    size_t imageBytes;
    RpcWriteOutcome outcome;
};

void PrintTo (const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RpcRefusals : public testing::TestWithParam<RefusedCase> {};

TEST_P (RpcRefusals, SendNothing)
{
    const auto& c = GetParam();
    FakeRange range (rangeStart, rangeStart + c.rangeWords, c.pageWords);

    const auto run = write (range, patternImage (c.imageBytes));

    EXPECT_EQ (run.result.outcome, c.outcome);
    EXPECT_TRUE (range.calls.empty());
}

INSTANTIATE_TEST_SUITE_P (Cases, RpcRefusals, testing::Values (
    RefusedCase { "ImageLargerThanRange", 8192, 256, 8192 * 2 + 2, RpcWriteOutcome::imageTooLarge },
    RefusedCase { "OddByteBeyondRange", 8192, 256, 8192 * 2 + 1, RpcWriteOutcome::imageTooLarge },
    RefusedCase { "EmptyImage", 8192, 256, 0, RpcWriteOutcome::emptyImage },
    RefusedCase { "PageSizeZero", 8192, 0, 100, RpcWriteOutcome::badPageSize }));

TEST (RpcWrite, NoRangeIsRefused)
{
    const auto image = patternImage (10);
    EXPECT_EQ (writeRange (nullptr, image.data(), image.size(), {}).outcome, RpcWriteOutcome::noRange);
}

struct RpcFault
{
    const char* name;
    std::function<void (FakeRange&)> arm;
    RpcWriteOutcome outcome;
    uint64_t chunksWritten;
    bool rangeFinished;
};

void PrintTo (const RpcFault& c, std::ostream* os) { *os << c.name; }

class RpcFaults : public testing::TestWithParam<RpcFault> {};

TEST_P (RpcFaults, EndTheRunWithoutFinishingTheRange)
{
    const auto& fault = GetParam();
    FakeRange range (rangeStart, rangeStart + 0x80000, 256);
    fault.arm (range);

    const auto run = write (range, patternImage (1u << 20));

    EXPECT_EQ (run.result.outcome, fault.outcome);
    EXPECT_FALSE (run.result.ok());
    EXPECT_EQ (run.result.chunksWritten, fault.chunksWritten);

    const bool finished = std::any_of (range.calls.begin(), range.calls.end(),
                                       [] (const RangeCall& c) { return c.op == 'R'; });
    EXPECT_EQ (finished, fault.rangeFinished);
    EXPECT_NE (run.progress.empty() ? 0.0 : run.progress.back(), 1.0);
}

INSTANTIATE_TEST_SUITE_P (Cases, RpcFaults, testing::Values (
    RpcFault { "FirstAddressRefused", [] (FakeRange& fake) { fake.failAddressCall = 0; },
               RpcWriteOutcome::firstAddressFailed, 0, false },
    // A lost chunk would leave a hole in the flash: the run fails instead of going on.
    RpcFault { "ChunkAddressRefused", [] (FakeRange& fake) { fake.failAddressCall = 4; },
               RpcWriteOutcome::addressFailed, 3, false },
    RpcFault { "PageWriteRefused", [] (FakeRange& fake) { fake.failWriteCall = 7; },
               RpcWriteOutcome::writeFailed, 7, false },
    RpcFault { "RangeEndRefused", [] (FakeRange& fake) { fake.failFinishRange = true; },
               RpcWriteOutcome::finishFailed, 16, true }));

TEST (RpcWrite, UnansweredFinishProgrammingStillCompletes)
{
    // The instrument may restart on this command before it answers.
    FakeRange range (rangeStart, rangeStart + 0x10000, 256);
    range.failFinishProgramming = true;

    const auto run = write (range, patternImage (4096));

    EXPECT_TRUE (run.result.ok());
    EXPECT_FALSE (run.result.programmingFinished);
}

TEST (RpcWrite, StopRequestEndsBeforeTheNextChunk)
{
    FakeRange range (rangeStart, rangeStart + 0x80000, 256);
    int checks = 0;

    // Two checks per chunk: the fifth is the first of the third chunk.
    const auto run = write (range, patternImage (1u << 20), [&] { return ++checks == 5; });

    EXPECT_EQ (run.result.outcome, RpcWriteOutcome::stopped);
    EXPECT_EQ (run.result.chunksWritten, 2u);
    EXPECT_EQ (range.calls.back().op, 'W');
}

// The status word of each reply decides nothing, but those other than 0 are counted (pages: of
// the page writes they answered) and told in the outcome's detail, written or not.
TEST (RpcWrite, ReplyStatusesOtherThanZeroAreCountedNotJudged)
{
    // Pages of 100000 words: one page a chunk, 16 chunks.
    FakeRange range (rangeStart, rangeStart + 1600000, 100000);
    const auto image = patternImage (3200000);
    int pageWrites = 0;

    RpcWriteCallbacks callbacks;
    callbacks.wait = [] (std::chrono::milliseconds) {};
    callbacks.replyStatus = [&]() -> uint16_t
    {
        const char op = range.calls.back().op;
        if (op == 'W')
            return ++pageWrites <= 12 ? 0x0003 : 0;
        return op == 'R' ? 0x0007 : 0;
    };

    const auto result = writeRange (&range, image.data(), image.size(), callbacks);
    ASSERT_TRUE (result.ok());
    EXPECT_EQ (result.chunksWritten, 16u);
    EXPECT_EQ (result.replyStatus.value, 0x0003);
    EXPECT_EQ (result.replyStatus.pages, 12u);
    EXPECT_EQ (result.replyStatus.of, 16u);
    EXPECT_EQ (result.replyStatus.commands, 1u);

    const auto written = failureOf (result, 0, 0);
    EXPECT_EQ (written.cause, FailureCause::none);
    EXPECT_EQ (written.detail, "the instrument answered status 0x0003 to 12 of 16 pages and to 1 other command");
    EXPECT_EQ (written.replyStatus.pages, 12u);

    // A failed write names its failure first.
    FakeRange failing (rangeStart, rangeStart + 1600000, 100000);
    failing.failWriteCall = 7;
    callbacks.replyStatus = [] { return uint16_t (0x0003); };
    const auto failed = failureOf (writeRange (&failing, image.data(), image.size(), callbacks), 0, 0);
    EXPECT_EQ (failed.cause, FailureCause::transfer);
    EXPECT_EQ (failed.detail, "RPC write pages (chunk 7): refused; the instrument answered status 0x0003 to 7 of 7 pages "
                              "and to 9 other commands");

    // Without statuses other than 0 nothing is added.
    FakeRange quiet (rangeStart, rangeStart + 0x10000, 256);
    callbacks.replyStatus = [] { return uint16_t (0); };
    const auto plain = failureOf (writeRange (&quiet, image.data(), 4096, callbacks), 0, 0);
    EXPECT_FALSE (plain.replyStatus.any());
    EXPECT_EQ (plain.detail, "");
}
