#include "RpcProgramming.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tevra
{
ChunkPlan planChunks (uint32_t pageSizeWords, uint64_t imageWords)
{
    ChunkPlan plan;

    if (pageSizeWords == 0)
        return plan;

    const uint64_t pageBytes = 2ull * pageSizeWords;
    uint64_t pages = largestChunkBytes / pageBytes;

    // A page larger than the largest chunk still makes a chunk of one page.
    pages = std::max<uint64_t> (pages, 1);

    // The image length in words against five chunk lengths in bytes: at least ten chunks.
    while (imageWords < 5 * pages * pageBytes && pages > smallestHalvedChunkPages)
        pages /= 2;

    plan.pagesPerChunk = static_cast<uint32_t> (pages);
    plan.chunkWords = static_cast<uint32_t> (pages * pageSizeWords);
    plan.chunkCount = (imageWords + plan.chunkWords - 1) / plan.chunkWords;
    return plan;
}

uint64_t rangeCapacityBytes (uint64_t start, uint64_t end)
{
    return end >= start ? (end - start) * 2 : 0;
}

bool imageFitsRange (const TevraRpc::TevraProgrammer::RangeInfo& range, uint64_t size)
{
    return range.end >= range.start && size <= rangeCapacityBytes (range.start, range.end);
}

RpcWriteResult writeRange (TevraRpc::TevraProgrammer::RangeInfo* range,
                           const uint8_t* image, size_t size, const RpcWriteCallbacks& callbacks)
{
    RpcWriteResult result;

    if (range == nullptr)
        return result;

    // A command's reply status, counted when it is not 0 (pages: those of a page write).
    const auto noteReply = [&] (uint64_t pages)
    {
        const uint16_t status = callbacks.replyStatus ? callbacks.replyStatus() : 0;
        auto& seen = result.replyStatus;
        seen.of += pages;
        if (status == 0)
            return;
        if (seen.value == 0)
            seen.value = status;
        if (pages > 0)
            seen.pages += pages;
        else
            ++seen.commands;
    };

    const auto stopRequested = [&] { return callbacks.shouldStop && callbacks.shouldStop(); };
    const auto reportProgress = [&] (double value)
    {
        if (callbacks.progress)
            callbacks.progress (value);
    };

    if (image == nullptr || size == 0)
    {
        result.outcome = RpcWriteOutcome::emptyImage;
        return result;
    }

    const uint32_t pageWords = range->pageSizeWords();

    if (pageWords == 0)
    {
        result.outcome = RpcWriteOutcome::badPageSize;
        return result;
    }

    const uint64_t imageWords = (static_cast<uint64_t> (size) + 1) / 2;
    const uint64_t start = range->start;

    // Addresses travel as 32-bit words; an image past the range or past that space is refused
    // whole rather than cut.
    if (range->end < start || imageWords > range->end - start || start + imageWords > (1ull << 32))
    {
        result.outcome = RpcWriteOutcome::imageTooLarge;
        return result;
    }

    result.plan = planChunks (pageWords, imageWords);

    const uint64_t chunkWords = result.plan.chunkWords;
    const uint64_t limit = start + imageWords;
    std::vector<uint8_t> chunk (static_cast<size_t> (chunkWords) * 2);

    if (! range->setAddress (static_cast<uint32_t> (start)))
    {
        result.outcome = RpcWriteOutcome::firstAddressFailed;
        return result;
    }
    noteReply (0);

    for (uint64_t address = start; address < limit;)
    {
        const uint64_t words = std::min (limit - address, chunkWords);
        const uint64_t pages = (words + pageWords - 1) / pageWords;

        if (stopRequested())
        {
            result.outcome = RpcWriteOutcome::stopped;
            return result;
        }

        if (! range->setAddress (static_cast<uint32_t> (address)))
        {
            result.outcome = RpcWriteOutcome::addressFailed;
            return result;
        }
        noteReply (0);

        const size_t offset = static_cast<size_t> (address - start) * 2;
        const size_t bytes = std::min (static_cast<size_t> (words) * 2, size - offset);
        const size_t sent = static_cast<size_t> (pages * pageWords) * 2;

        std::memcpy (chunk.data(), image + offset, bytes);
        std::fill (chunk.begin() + static_cast<std::ptrdiff_t> (bytes),
                   chunk.begin() + static_cast<std::ptrdiff_t> (sent), uint8_t (0xFF));

        reportProgress (static_cast<double> (address - start) / static_cast<double> (limit - start));

        // The stop request is asked here, right before the chunk's pages.
        if (! pauseUnlessStopped (callbacks.wait, std::chrono::milliseconds (50), callbacks.shouldStop))
        {
            result.outcome = RpcWriteOutcome::stopped;
            return result;
        }

        if (! range->writePages (chunk.data(), pageWords, static_cast<uint32_t> (pages)))
        {
            result.outcome = RpcWriteOutcome::writeFailed;
            return result;
        }
        noteReply (pages);

        ++result.chunksWritten;
        address += words;
    }

    if (! range->finishRange())
    {
        result.outcome = RpcWriteOutcome::finishFailed;
        return result;
    }
    noteReply (0);

    result.programmingFinished = range->finishProgramming();
    if (result.programmingFinished)
        noteReply (0);
    result.outcome = RpcWriteOutcome::complete;
    reportProgress (1.0);
    return result;
}
} // namespace tevra
