// Writing an image into one memory range of the RPC-mode instrument, in chunks of whole pages.
#pragma once

#include "../tevrarpc/TevraRpc.h"
#include "Wait.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tevra
{
constexpr uint32_t largestChunkBytes = 131072;
constexpr uint32_t smallestHalvedChunkPages = 4;

struct ChunkPlan
{
    uint32_t pagesPerChunk = 0;  // G
    uint32_t chunkWords = 0;     // K = G * P
    uint64_t chunkCount = 0;     // chunks needed for the image
};

// Chunks start at 128 KiB of whole pages and are halved while the image would span fewer than
// ten of them, but not below 4 pages. pageSizeWords must not be 0; imageWords is the image length
// in 16-bit words.
ChunkPlan planChunks (uint32_t pageSizeWords, uint64_t imageWords);

// Bytes a range of 16-bit words from start to end (exclusive) holds; 0 for a reversed range.
uint64_t rangeCapacityBytes (uint64_t start, uint64_t end);

// Whether an image of size bytes fits the range.
bool imageFitsRange (const TevraRpc::TevraProgrammer::RangeInfo& range, uint64_t size);

enum class RpcWriteOutcome
{
    complete,            // every chunk and the range's end were accepted
    noRange,             // no range given; nothing sent
    emptyImage,          // nothing to write; nothing sent
    badPageSize,         // the range reports a page size of 0; nothing sent
    imageTooLarge,       // the image does not fit the range; nothing sent
    firstAddressFailed,  // the range's start address was refused
    addressFailed,       // a chunk's address was refused
    writeFailed,         // a chunk's pages were refused
    finishFailed,        // the range's end was refused after all chunks were written
    stopped,             // the caller asked to stop
};

// The reply status words other than 0 of a write's commands. They decide nothing (what they
// mean on the instrument is not known), but they are kept and told.
struct ReplyStatus
{
    uint16_t value = 0;      // the first status other than 0; 0: every reply said 0
    uint64_t pages = 0;      // pages whose write was answered with a status other than 0
    uint64_t of = 0;         // pages whose write was answered
    uint32_t commands = 0;   // other commands (address, range end, programming end) answered so

    bool any() const noexcept { return value != 0; }
};

struct RpcWriteResult
{
    RpcWriteOutcome outcome = RpcWriteOutcome::noRange;
    ChunkPlan plan;
    uint64_t chunksWritten = 0;
    bool programmingFinished = false;  // finishProgramming answered; the instrument may restart
                                       // before answering, so this does not decide the outcome
    ReplyStatus replyStatus;           // of the commands that were answered

    bool ok() const noexcept { return outcome == RpcWriteOutcome::complete; }
};

struct RpcWriteCallbacks
{
    // Share of the span written before the chunk about to be sent; 1.0 when complete.
    // Called on the programming thread.
    std::function<void (double)> progress;
    // Checked before each chunk's address and, in the pause, before its pages (the thread's exit
    // request, Ctrl-C).
    StopRequest shouldStop;
    // The 50 ms pause before every chunk's page write; a stop request cuts it short.
    WaitFunction wait = sleepFor;
    // The status word of the last reply, read after each answered command; empty: not read.
    std::function<uint16_t()> replyStatus;
};

// Writes `image` (size bytes, taken from its start; an odd last byte is padded with 0xFF) into
// `range`, then finishes the range and the programming. The tail of the last page beyond the
// image is 0xFF. One chunk buffer is allocated; the image itself is not copied otherwise.
RpcWriteResult writeRange (TevraRpc::TevraProgrammer::RangeInfo* range,
                           const uint8_t* image, size_t size, const RpcWriteCallbacks& callbacks);
} // namespace tevra
