// Test doubles for the DFU control pipe and for an RPC memory range.
#pragma once

#include "DfuDownload.h"
#include "TevraRpc.h"

#include <cstdint>
#include <map>
#include <vector>

struct DfuRequestRecord
{
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
    const uint8_t* data = nullptr;

    bool operator== (const DfuRequestRecord& o) const
    {
        return requestType == o.requestType && request == o.request && value == o.value
               && index == o.index && length == o.length;
    }
};

// Accepts everything unless told otherwise; answers DFU_GETSTATUS with OK and `state`, which
// starts in dfuIDLE, becomes dfuDNLOAD_IDLE with an accepted DNLOAD and dfuIDLE again with an
// accepted ABORT or CLRSTATUS. With busyPolls set, the first busyPolls status requests after each
// block of data report dfuDNBUSY with busyPollTimeout.
class FakeDfuTransport : public tevra::DfuTransport
{
public:
    int claimResult = 0;
    std::vector<int> claims, releases;
    std::vector<DfuRequestRecord> requests;
    std::vector<uint8_t> received;            // data of every accepted DNLOAD, in order
    std::map<size_t, int> outResults;         // result of the nth control OUT (0-based)
    std::map<size_t, int> statusResults;      // result of the nth GETSTATUS (0-based)
    std::map<size_t, uint8_t> statusCodes;    // bStatus of the nth GETSTATUS, with bState dfuERROR
    std::map<size_t, uint8_t> statusStates;   // bState of the nth GETSTATUS, whatever came before
    uint8_t state = 2;
    unsigned busyPolls = 0;
    uint32_t busyPollTimeout = 0;

    int claimInterface (int n) override { claims.push_back (n); return claimResult; }
    int releaseInterface (int n) override { releases.push_back (n); return 0; }

    int controlOut (uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                    const uint8_t* data, uint16_t length) override
    {
        requests.push_back ({ type, request, value, index, length, data });
        const auto found = outResults.find (outCount++);

        if (found != outResults.end())
            return found->second;

        if (request == tevra::dfuDownloadRequest && data != nullptr)
        {
            received.insert (received.end(), data, data + length);
            busyLeft = busyPolls;
        }

        if (request == tevra::dfuDownloadRequest)
            state = 5;
        else if (request == tevra::dfuAbortRequest || request == tevra::dfuClearStatusRequest)
            state = 2;

        return length;
    }

    int controlIn (uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                   uint8_t* data, uint16_t length) override
    {
        requests.push_back ({ type, request, value, index, length, data });
        const size_t n = statusCount++;
        const auto found = statusResults.find (n);

        if (found != statusResults.end())
            return found->second;

        const auto code = statusCodes.find (n);
        const auto scripted = statusStates.find (n);
        const bool busy = busyLeft > 0;
        busyLeft -= busy ? 1 : 0;
        const uint8_t bState = scripted != statusStates.end() ? scripted->second
                               : code != statusCodes.end()    ? uint8_t (10)
                               : busy                         ? uint8_t (4)
                                                              : state;
        const auto poll = busy ? busyPollTimeout : 0u;
        const uint8_t reply[6] = { code == statusCodes.end() ? uint8_t (0) : code->second, uint8_t (poll),
                                   uint8_t (poll >> 8), uint8_t (poll >> 16), bState, 0 };
        for (uint16_t i = 0; i < length && i < 6; ++i)
            data[i] = reply[i];

        return length < 6 ? length : 6;
    }

private:
    size_t outCount = 0, statusCount = 0;
    unsigned busyLeft = 0;
};

struct RangeCall
{
    char op = 0;            // 'A' setAddress, 'W' writePages, 'R' finishRange, 'P' finishProgramming
    uint64_t address = 0;   // 'A': the address; 'W': the address written at
    uint32_t pageSize = 0;
    uint32_t pages = 0;
    const void* data = nullptr;

    bool operator== (const RangeCall& o) const
    {
        return op == o.op && address == o.address && pageSize == o.pageSize && pages == o.pages;
    }
};

// A range over a flash that starts out 0x00, so that padding shows.
class FakeRange : public TevraRpc::TevraProgrammer::RangeInfo
{
public:
    FakeRange (uint64_t startWord, uint64_t endWord, uint32_t pageWords)
        : pageWords (pageWords), flash (static_cast<size_t> (endWord - startWord) * 2, 0x00)
    {
        start = startWord;
        end = endWord;
    }

    uint32_t pageWords;
    std::vector<uint8_t> flash;
    std::vector<RangeCall> calls;
    int failAddressCall = -1;  // 0-based index among setAddress calls
    int failWriteCall = -1;    // 0-based index among writePages calls
    bool failFinishRange = false, failFinishProgramming = false;

    bool setAddress (uint32_t address) override
    {
        calls.push_back ({ 'A', address });
        if (addressCalls++ == failAddressCall)
            return false;
        current = address;
        return true;
    }

    bool writePages (const void* data, uint32_t pageSize, uint32_t pages) override
    {
        calls.push_back ({ 'W', current, pageSize, pages, data });
        if (writeCalls++ == failWriteCall || pageSize != pageWords)
            return false;
        const auto* bytes = static_cast<const uint8_t*> (data);
        const size_t offset = static_cast<size_t> (current - start) * 2;
        const size_t length = size_t (pageSize) * pages * 2;
        if (offset + length > flash.size())
            return false;
        std::copy (bytes, bytes + length, flash.begin() + static_cast<std::ptrdiff_t> (offset));
        return true;
    }

    bool finishRange() override { calls.push_back ({ 'R' }); return ! failFinishRange; }
    bool finishProgramming() override { calls.push_back ({ 'P' }); return ! failFinishProgramming; }
    uint32_t pageSizeWords() const override { return pageWords; }

private:
    uint64_t current = 0;
    int addressCalls = 0, writeCalls = 0;
};
