// libFuzzer target: arbitrary device responses fed to the exchange and to the programmer.
//
// The input is a script read front to back:
//   step      := op:u8, then per op (op % 3):
//                0 transact: command:u16 paramLength:u8 flags:u8 chunkLength:u16 chunkCount:u8
//                  (flags bit0: null parameters, bit1: null data, bit2: chunk length + 0x10000)
//                1 createProgrammer, then on range (u8 % count): setAddress address:u32,
//                  writePages pageSizeChoice:u8 pages:u8
//                2 finishProgramming / finishRange on the last programmer
//   each bulk write consumes  result:u8          (0xFF fails)
//   each bulk read consumes   flags:u8 length:u16 bytes[length]   (flags bit0 fails)
// Every delivered response is checked against what the core reports.
#include "TevraRpcCore.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
class Script
{
public:
    Script (const uint8_t* data, size_t size) : p (data), end (data + size) {}

    bool exhausted() const { return p >= end; }
    uint8_t u8() { return p < end ? *p++ : 0; }
    uint16_t u16() { const uint16_t lo = u8(); return static_cast<uint16_t> (lo | (u8() << 8)); }
    uint32_t u32() { const uint32_t lo = u16(); return lo | (uint32_t { u16() } << 16); }

    size_t take (uint8_t* out, size_t wanted)
    {
        const size_t n = std::min (wanted, static_cast<size_t> (end - p));
        if (n != 0)
            std::memcpy (out, p, n);
        p += n;
        return n;
    }

private:
    const uint8_t* p;
    const uint8_t* end;
};

[[noreturn]] void fail (const char* what)
{
    std::fprintf (stderr, "oracle violated: %s\n", what);
    std::abort();
}

class FuzzDevice : public TevraRpcCore::UsbDevice_Core
{
public:
    explicit FuzzDevice (Script& s) : UsbDevice_Core (0x1ACC, 0x1B00, 0x0100, "M", "P", nullptr), script (s) {}

    // The raw response bytes the core was given in the current exchange, laid out as it should store them.
    std::vector<uint8_t> raw;
    size_t reads = 0;
    size_t busAccesses = 0;

protected:
    bool pipeWrite (const void* data, uint32_t length) override
    {
        ++busAccesses;
        // Touch every byte so that a write from outside the caller's memory is caught.
        const auto* bytes = static_cast<const uint8_t*> (data);
        volatile uint8_t sum = 0;
        for (uint32_t i = 0; i < length; ++i)
            sum = static_cast<uint8_t> (sum + bytes[i]);
        (void) sum;

        // A write after a read starts the next exchange.
        reads = 0;
        raw.clear();
        return script.u8() != 0xFF;
    }

    bool pipeRead (void* buffer, uint32_t maxLength, uint32_t& received) override
    {
        ++busAccesses;
        const uint8_t flags = script.u8();
        const uint16_t wanted = script.u16();
        received = 0;

        if ((flags & 1) != 0)
            return false;

        std::vector<uint8_t> bytes (std::min<uint32_t> (wanted, maxLength));
        bytes.resize (script.take (bytes.data(), bytes.size()));
        received = static_cast<uint32_t> (bytes.size());

        if (received != 0)
            std::memcpy (buffer, bytes.data(), received);

        if (reads == 0)
        {
            raw = bytes;
        }
        else
        {
            const size_t offset = raw.size() & ~size_t { 1 };
            raw.resize (std::max (raw.size(), offset + bytes.size()));
            std::copy (bytes.begin(), bytes.end(), raw.begin() + static_cast<std::ptrdiff_t> (offset));
        }

        ++reads;
        return true;
    }

private:
    Script& script;
};

class FuzzRpc : public TevraRpcCore
{
public:
    Enumerator* createEnumerator (uint16_t, uint16_t) override { return nullptr; }
    double seconds() override { return 0.0; }
};

uint16_t le16 (const std::vector<uint8_t>& bytes, size_t at)
{
    return static_cast<uint16_t> (bytes[at] | (bytes[at + 1] << 8));
}

// What a successful exchange reports must come from bytes that really arrived.
void checkResponse (FuzzDevice& device)
{
    const std::vector<uint8_t>& raw = device.raw;
    const uint32_t words = device.responsePayloadWords();
    const bool longForm = raw.size() >= 4 && le16 (raw, 2) == 0x7453;
    const size_t offset = longForm ? 10 : 8;

    if (words != 0 && offset + size_t { words } * 2 > raw.size())
        fail ("payload beyond the received bytes");

    if (device.responseStatus() != (raw.size() >= 8 ? le16 (raw, 6) : 0))
        fail ("status differs from header word 3");

    if (words == 0)
        return;

    const auto* payload = reinterpret_cast<const uint8_t*> (device.responsePayload());
    if (std::memcmp (payload, raw.data() + offset, size_t { words } * 2) != 0)
        fail ("payload differs from the received bytes");
}

void exerciseProgrammer (TevraRpc::TevraProgrammer& programmer, FuzzDevice& device, Script& script)
{
    const uint32_t count = programmer.rangeCount();
    const uint32_t payloadBytes = device.responsePayloadWords() * 2;

    if (payloadBytes != count * 24 + 8 && payloadBytes != count * 16 + 8)
        fail ("programmer built from a table of the wrong size");

    for (uint32_t i = 0; i < count; ++i)
    {
        const auto* range = programmer.range (static_cast<int> (i));
        if (range == nullptr)
            fail ("missing range");

        const size_t length = strnlen (range->name, sizeof (range->name));
        if (length > 12)
            fail ("name longer than 12 characters");
        for (size_t c = length; c < sizeof (range->name); ++c)
            if (range->name[c] != 0)
                fail ("name not zero-padded");

        if (formatRangeInfo (*range).size() < 19)
            fail ("range text too short");
    }

    if (programmer.range (-1) != nullptr || programmer.range (static_cast<int> (count)) != nullptr)
        fail ("range outside the table");

    if (count == 0)
        return;

    auto* range = programmer.range (script.u8() % static_cast<int> (count));
    if (range->setAddress (script.u32()))
        checkResponse (device);

    const uint32_t pageSize = (script.u8() & 1) != 0 ? programmer.pageSizeWords() : programmer.pageSizeWords() + 1;
    const uint32_t pages = script.u8() % 4;
    std::vector<uint8_t> data (size_t { pageSize } * 2 * pages);
    const size_t before = device.busAccesses;
    const bool written = range->writePages (data.data(), pageSize, pages);

    if (pageSize != programmer.pageSizeWords() && (written || device.busAccesses != before))
        fail ("writePages with a foreign page size touched the bus");
    if (written)
        checkResponse (device);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    Script script (data, size);
    auto* rpc = new FuzzRpc();
    auto* device = new FuzzDevice (script);
    TevraRpc::TevraProgrammer* programmer = nullptr;

    for (int step = 0; step < 32 && ! script.exhausted(); ++step)
    {
        const bool wasOk = device->isOk();
        const size_t before = device->busAccesses;

        switch (script.u8() % 3)
        {
            case 0:
            {
                const uint16_t command = script.u16();
                const uint8_t parameterLength = script.u8();
                const uint8_t flags = script.u8();
                const uint32_t chunkLength = script.u16() + ((flags & 4) != 0 ? 0x10000u : 0u);
                const uint32_t chunkCount = script.u8() % 5;
                std::vector<uint8_t> parameters (parameterLength, 0x5A);
                // Oversized chunks are refused before any data is read: one byte lets ASan catch a read.
                std::vector<uint8_t> bulk (chunkLength <= 0xFFFF ? size_t { chunkLength } * chunkCount + 1 : 1, 0xA5);

                const bool ok = device->transact (command,
                                                  (flags & 1) != 0 ? nullptr : parameters.data(), parameterLength,
                                                  (flags & 2) != 0 ? nullptr : bulk.data(), chunkLength, chunkCount);
                if (ok)
                    checkResponse (*device);
                else if (device->responsePayloadWords() != 0)
                    fail ("failed exchange left a payload");
                break;
            }

            case 1:
            {
                if (programmer != nullptr)
                    programmer->release();
                programmer = rpc->createProgrammer (device);
                if (programmer != nullptr)
                    exerciseProgrammer (*programmer, *device, script);
                break;
            }

            default:
                if (programmer != nullptr)
                {
                    if (programmer->rangeCount() != 0)
                        programmer->range (0)->finishRange();
                    programmer->finishProgramming();
                }
                break;
        }

        if (! wasOk && device->busAccesses != before)
            fail ("latched device touched the bus");
        if (wasOk && ! device->isOk() && device->responsePayloadWords() != 0)
            fail ("latching exchange left a payload");
    }

    if (programmer != nullptr)
        programmer->release();
    device->release();
    rpc->release();
    return 0;
}
