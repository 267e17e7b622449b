// A device whose bulk pipes follow a script: writes are recorded, reads replay queued replies.
#pragma once

#include "TevraRpcCore.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

struct ScriptedWrite
{
    const void* source;          // where the bytes came from in the caller's memory
    std::vector<uint8_t> bytes;
};

struct ScriptedRead
{
    std::vector<uint8_t> bytes;
    bool fails = false;
};

class ScriptedDevice : public TevraRpcCore::UsbDevice_Core
{
public:
    ScriptedDevice (const char* manufacturer = "Maker", const char* product = "Plimo",
                    const char* serialNumber = nullptr, bool* destroyedFlag = nullptr)
        : UsbDevice_Core (0x1ACC, 0x1B00, 0x0102, manufacturer, product, serialNumber),
          destroyed (destroyedFlag)
    {
    }

    ~ScriptedDevice() override
    {
        if (destroyed != nullptr)
            *destroyed = true;
    }

    void queueRead (std::vector<uint8_t> bytes) { reads.push_back ({ std::move (bytes), false }); }
    void queueFailingRead() { reads.push_back ({ {}, true }); }

    std::vector<ScriptedWrite> writes;
    std::vector<uint32_t> readRequests;   // maxLength of every read, failed ones included
    std::deque<ScriptedRead> reads;
    int failWriteNumber = -1;             // 0-based index of the write that fails
    int busAccesses = 0;

protected:
    bool pipeWrite (const void* data, uint32_t length) override
    {
        ++busAccesses;
        const auto* bytes = static_cast<const uint8_t*> (data);
        writes.push_back ({ data, std::vector<uint8_t> (bytes, bytes + length) });
        return static_cast<int> (writes.size()) - 1 != failWriteNumber;
    }

    bool pipeRead (void* buffer, uint32_t maxLength, uint32_t& received) override
    {
        ++busAccesses;
        readRequests.push_back (maxLength);
        received = 0;

        if (reads.empty())
            return false;

        const ScriptedRead next = reads.front();
        reads.pop_front();

        if (next.fails)
            return false;

        received = std::min<uint32_t> (maxLength, static_cast<uint32_t> (next.bytes.size()));
        if (received != 0)
            std::memcpy (buffer, next.bytes.data(), received);
        return true;
    }

private:
    bool* destroyed;
};

// Response builders. Words are little-endian.
inline void appendWord (std::vector<uint8_t>& bytes, uint16_t word)
{
    bytes.push_back (static_cast<uint8_t> (word));
    bytes.push_back (static_cast<uint8_t> (word >> 8));
}

// Long form "St": 10-byte header announcing payload.size() words.
inline std::vector<uint8_t> longResponse (const std::vector<uint16_t>& payload, uint16_t status = 0)
{
    std::vector<uint8_t> bytes;
    appendWord (bytes, 0);
    appendWord (bytes, 0x7453);
    appendWord (bytes, 0);
    appendWord (bytes, status);
    appendWord (bytes, static_cast<uint16_t> (payload.size()));
    for (auto w : payload)
        appendWord (bytes, w);
    return bytes;
}

// Short form "st": 8-byte header, the payload runs to the end of the transfer.
inline std::vector<uint8_t> shortResponse (const std::vector<uint16_t>& payload, uint16_t status = 0)
{
    std::vector<uint8_t> bytes;
    appendWord (bytes, 0);
    appendWord (bytes, 0x7473);
    appendWord (bytes, 0);
    appendWord (bytes, status);
    for (auto w : payload)
        appendWord (bytes, w);
    return bytes;
}
