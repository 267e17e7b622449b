#include "PlimoCore.h"

#include "Descriptors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vusb
{

namespace
{
enum : uint16_t
{
    GetRanges = 0x1000,
    SetAddress = 0x1001,
    FinishRange = 0x1002,
    WritePages = 0x1003,
    FinishProgramming = 0x1004,
};

// Reply status words of the emulated firmware.
enum : uint16_t
{
    statusOk = 0x0000,
    statusBadParameter = 0x0001,
    statusUnknownCommand = 0x0002,
    statusBadPageSize = 0x0003,
    statusOutOfRange = 0x0004,
    statusBadRequest = 0x00FF,
};

void put16 (std::vector<uint8_t>& v, uint16_t x)
{
    v.push_back (uint8_t (x & 0xFF));
    v.push_back (uint8_t (x >> 8));
}

uint16_t get16 (const uint8_t* p)
{
    return uint16_t (p[0] | p[1] << 8);
}

UsbIdentity plimoIdentity (const PlimoConfig& c)
{
    DeviceInfo info { c.vendorId, c.productId, c.bcdDevice, 1, 2, uint8_t (c.serial ? 3 : 0) };
    ConfigBuilder config;
    const uint16_t maxPacket = bulkMaxPacket (c.timing);
    config.usbMidi (0, 0x01, 0x81, maxPacket)
        .interface (Plimo::Private::rpcInterface, 2, 0xFF, 0x44, 0x00, 4)
        .endpoint (Plimo::Private::rpcOut, 0x02, maxPacket)
        .endpoint (Plimo::Private::rpcIn, 0x02, maxPacket);
    return makeIdentity (deviceDescriptor (info), config.finish(),
                         { "", c.manufacturer, c.product, c.serial.value_or (""), c.rpcInterfaceString });
}
} // namespace

Plimo::Private::Private (TestbedContext& testbed, std::string deviceName, int devicePort, PlimoConfig c)
    : DeviceCore (testbed, std::move (deviceName), devicePort, c.timing), config (std::move (c)), id (plimoIdentity (config))
{
}

int Plimo::Private::claimCheck (unsigned interface)
{
    return busy && interface == rpcInterface ? EBUSY : 0;
}

void Plimo::Private::onUnplugged()
{
    inDataPhase = false;
    chunksLeft = 0;
    requestData.clear();
}

void Plimo::Private::clearDeviceFaults()
{
    replyFaults.clear();
}

int Plimo::Private::bulkOut (uint8_t endpoint, const uint8_t* data, size_t length)
{
    if (endpoint != rpcOut)
        return 0; // MIDI data: taken and dropped

    if (inDataPhase)
    {
        requestData.insert (requestData.end(), data, data + length);
        request.dataBytes += length;
        if (--chunksLeft == 0)
        {
            inDataPhase = false;
            execute();
        }
        return 0;
    }

    clearIn (rpcIn); // an unread answer to an earlier request is stale now
    if (length < 16 || std::memcmp (data, "BUbu", 4) != 0 || get16 (data + 12) != 0 || get16 (data + 14) != 0)
    {
        reply (0, statusBadRequest, {}, false);
        return 0;
    }
    request = {};
    request.chunkLength = get16 (data + 4);
    request.chunkCount = get16 (data + 6);
    request.command = get16 (data + 8);
    const size_t words = get16 (data + 10);
    if (length != 16 + words * 2)
    {
        reply (request.command, statusBadRequest, {}, false);
        return 0;
    }
    for (size_t i = 0; i < words; ++i)
        request.params.push_back (get16 (data + 16 + 2 * i));
    request.wordAddress = wordAddress;
    requestData.clear();
    if (request.chunkLength != 0 && request.chunkCount != 0)
    {
        inDataPhase = true;
        chunksLeft = request.chunkCount;
        return 0;
    }
    execute();
    return 0;
}

void Plimo::Private::execute()
{
    uint16_t status = statusOk;
    std::vector<uint8_t> payload;
    bool longForm = false;
    const auto& params = request.params;

    switch (request.command)
    {
        case GetRanges:
            if (params.size() == 1 && params[0] == 1)
            {
                payload = rangeTable();
                longForm = true;
            }
            else
                status = statusBadParameter;
            break;

        case SetAddress:
            if (params.size() == 2)
                wordAddress = uint64_t (params[0]) | uint64_t (params[1]) << 16;
            else
                status = statusBadParameter;
            break;

        case WritePages:
        {
            const uint64_t words = requestData.size() / 2;
            const bool inside = std::any_of (config.ranges.begin(), config.ranges.end(), [&] (const PlimoRange& r) {
                return wordAddress >= r.startWord() && wordAddress + words <= r.endWord();
            });
            if (request.chunkLength != config.pageSizeWords * 2u || requestData.empty())
                status = statusBadPageSize;
            else if (!inside)
                status = statusOutOfRange;
            else
            {
                writeFlash (wordAddress * 2, requestData.data(), requestData.size());
                wordAddress += words;
                // The answer comes once the pages are programmed.
                workFor (fullSpeed::flashProgramTime (requestData.size()));
            }
            break;
        }

        case FinishRange:
            break;

        case FinishProgramming:
            ++finishes;
            break;

        default:
            status = statusUnknownCommand;
            break;
    }
    if (auto given = config.replyStatus.find (request.command); given != config.replyStatus.end())
        status = given->second;
    log.push_back (request);
    requestData.clear();
    reply (request.command, status, payload, longForm);
}

std::vector<uint8_t> Plimo::Private::rangeTable() const
{
    if (tableOverride)
        return *tableOverride;
    std::vector<uint8_t> t;
    put16 (t, config.pageSizeWords);
    put16 (t, uint16_t (config.ranges.size()));
    put16 (t, uint16_t (config.rangeTableFormat));
    put16 (t, 0);
    for (const auto& r : config.ranges)
    {
        put16 (t, r.start);
        put16 (t, r.end);
        if (config.rangeTableFormat == 1)
        {
            put16 (t, r.word2);
            t.insert (t.end(), 6, 0);
        }
        char name[12] = {};
        std::memcpy (name, r.name.data(), std::min<size_t> (r.name.size(), sizeof name));
        t.insert (t.end(), name, name + sizeof name);
    }
    return t;
}

void Plimo::Private::reply (uint16_t command, uint16_t status, const std::vector<uint8_t>& payload, bool longForm)
{
    if (silent)
        return;

    std::vector<uint8_t> m { 0, 0, 'S', 't' };
    if (!longForm)
        m[2] = 's';
    put16 (m, command);
    put16 (m, status);
    if (longForm)
        put16 (m, uint16_t (payload.size() / 2));
    m.insert (m.end(), payload.begin(), payload.end());

    for (auto it = replyFaults.begin(); it != replyFaults.end(); ++it)
    {
        if (it->fault.command != 0 && it->fault.command != command)
            continue;
        if (++it->seen < std::max (1u, it->fault.nth))
            continue;
        const RpcResponseFault f = it->fault;
        replyFaults.erase (it);
        switch (f.kind)
        {
            case RpcReplyFault::Garbage:
                for (auto& b : m)
                    b = uint8_t (random());
                m[2] = 0xA5; // neither "St" nor "st"
                m[3] = 0x5A;
                queueIn (rpcIn, std::move (m));
                return;
            case RpcReplyFault::Truncated:
                m.resize (f.truncateTo != 0 ? std::min (f.truncateTo, m.size()) : m.size() / 2);
                queueIn (rpcIn, std::move (m));
                queueIn (rpcIn, {}); // a further read gets a zero-length packet
                return;
            case RpcReplyFault::BadStatus:
                m[6] = uint8_t (f.status & 0xFF);
                m[7] = uint8_t (f.status >> 8);
                queueIn (rpcIn, std::move (m));
                return;
            case RpcReplyFault::NoReply:
                return;
        }
    }
    queueIn (rpcIn, std::move (m));
}

void Plimo::Private::writeFlash (uint64_t byteAddress, const uint8_t* data, size_t length)
{
    const uint64_t end = byteAddress + length;
    // Fast path: appending to the extent that ends here.
    auto next = flash.upper_bound (byteAddress);
    if (next != flash.begin())
    {
        auto prev = std::prev (next);
        if (prev->first + prev->second.size() == byteAddress && (next == flash.end() || next->first > end))
        {
            prev->second.insert (prev->second.end(), data, data + length);
            return;
        }
    }
    // General case: merge every extent that overlaps or touches [byteAddress, end).
    uint64_t lo = byteAddress, hi = end;
    auto first = flash.lower_bound (byteAddress);
    if (first != flash.begin())
    {
        auto prev = std::prev (first);
        if (prev->first + prev->second.size() >= byteAddress)
            first = prev;
    }
    auto last = first;
    while (last != flash.end() && last->first <= end)
    {
        lo = std::min (lo, last->first);
        hi = std::max<uint64_t> (hi, last->first + last->second.size());
        ++last;
    }
    std::vector<uint8_t> merged (size_t (hi - lo), 0xFF);
    for (auto it = first; it != last; ++it)
        std::copy (it->second.begin(), it->second.end(), merged.begin() + std::ptrdiff_t (it->first - lo));
    std::copy (data, data + length, merged.begin() + std::ptrdiff_t (byteAddress - lo));
    flash.erase (first, last);
    flash.emplace (lo, std::move (merged));
}

std::vector<uint8_t> Plimo::Private::readFlash (uint64_t byteAddress, size_t length) const
{
    std::vector<uint8_t> out (length, 0xFF);
    const uint64_t end = byteAddress + length;
    for (const auto& [start, bytes] : flash)
    {
        const uint64_t from = std::max (start, byteAddress);
        const uint64_t to = std::min<uint64_t> (start + bytes.size(), end);
        if (from < to)
            std::copy (bytes.begin() + std::ptrdiff_t (from - start), bytes.begin() + std::ptrdiff_t (to - start),
                       out.begin() + std::ptrdiff_t (from - byteAddress));
    }
    return out;
}

// ---------------------------------------------------------------------------

Plimo::Plimo (std::unique_ptr<DeviceCore> core, Private& state) : VirtualDevice (state.name, std::move (core)), p (state)
{
}

const PlimoConfig& Plimo::config() const
{
    return p.config;
}

std::vector<uint8_t> Plimo::flash (uint64_t byteAddress, size_t length) const
{
    std::lock_guard<std::mutex> lock (p.mutex);
    return p.readFlash (byteAddress, length);
}

std::map<uint64_t, std::vector<uint8_t>> Plimo::writtenFlash() const
{
    std::lock_guard<std::mutex> lock (p.mutex);
    return p.flash;
}

size_t Plimo::flashBytesWritten() const
{
    std::lock_guard<std::mutex> lock (p.mutex);
    size_t n = 0;
    for (const auto& extent : p.flash)
        n += extent.second.size();
    return n;
}

void Plimo::eraseFlash()
{
    std::lock_guard<std::mutex> lock (p.mutex);
    p.flash.clear();
}

uint64_t Plimo::currentWordAddress() const
{
    std::lock_guard<std::mutex> lock (p.mutex);
    return p.wordAddress;
}

std::vector<RpcCommandRecord> Plimo::commandLog() const
{
    std::lock_guard<std::mutex> lock (p.mutex);
    return p.log;
}

void Plimo::clearCommandLog()
{
    std::lock_guard<std::mutex> lock (p.mutex);
    p.log.clear();
}

unsigned Plimo::finishCount() const
{
    std::lock_guard<std::mutex> lock (p.mutex);
    return p.finishes;
}

void Plimo::setRangeTableFormat (int format)
{
    std::lock_guard<std::mutex> lock (p.mutex);
    p.config.rangeTableFormat = format;
}

void Plimo::setRangeTablePayload (std::optional<std::vector<uint8_t>> payload)
{
    std::lock_guard<std::mutex> lock (p.mutex);
    p.tableOverride = std::move (payload);
}

void Plimo::setRpcInterfaceBusy (bool busy)
{
    std::lock_guard<std::mutex> lock (p.mutex);
    p.busy = busy;
}

void Plimo::setRpcSilent (bool silent)
{
    std::lock_guard<std::mutex> lock (p.mutex);
    p.silent = silent;
}

void Plimo::injectResponseFault (const RpcResponseFault& fault)
{
    std::lock_guard<std::mutex> lock (p.mutex);
    p.replyFaults.push_back ({ fault, 0 });
}

void Plimo::clearFaults()
{
    VirtualDevice::clearFaults();
}

} // namespace vusb
