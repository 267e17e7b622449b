/*
 * Carries out one command exchange with a device over two pipe operations that a backend supplies,
 * and builds the programming calls on top of it. transact() frames a request, sends optional bulk
 * chunks and collects the response, which the payload accessors then read from the device object's
 * own buffer. A programmer is created from the range table the device returns, and its ranges
 * reach the device through a back pointer. A failed transfer latches the device, after which
 * further exchanges return false at once.
 */
#include "TevraRpcCore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace
{
uint16_t readLe16 (const uint8_t* p) noexcept
{
    return static_cast<uint16_t> (p[0] | (p[1] << 8));
}

void writeLe16 (uint8_t* p, uint32_t value) noexcept
{
    p[0] = static_cast<uint8_t> (value);
    p[1] = static_cast<uint8_t> (value >> 8);
}

void writeLe32 (uint8_t* p, uint32_t value) noexcept
{
    writeLe16 (p, value & 0xFFFF);
    writeLe16 (p + 2, value >> 16);
}

std::unique_ptr<char[]> copyNonEmpty (const char* text)
{
    if (text == nullptr || *text == '\0')
        return nullptr;

    const size_t length = std::strlen (text);
    std::unique_ptr<char[]> copy (new char[length + 1]);
    std::memcpy (copy.get(), text, length + 1);
    return copy;
}

constexpr uint32_t uint32 (TevraRpcCore::RpcCommand command) noexcept
{
    return static_cast<uint32_t> (command);
}
} // namespace

//==============================================================================
TevraRpc::TevraProgrammer* TevraRpcCore::createProgrammer (UsbDevice* device)
{
    return TevraProgrammer_Core::create (device);
}

bool TevraRpcCore::isRpcInterfaceString (const char* interfaceString)
{
    if (interfaceString == nullptr)
        return false;

    const char* open = std::strchr (interfaceString, '(');
    return open != nullptr && std::strcmp (open, "(RPC)") == 0;
}

size_t TevraRpcCore::decodeStringDescriptor (const uint8_t* reply, size_t replyLength,
                                             size_t maxChars, char* out)
{
    size_t count = 0;

    if (reply != nullptr && replyLength > 2)
    {
        // The check above keeps this unsigned subtraction from wrapping. The division drops an odd
        // trailing byte: 11 bytes give 4 characters.
        count = std::min (maxChars, (replyLength - 2) / 2);

        for (size_t i = 0; i < count; ++i)
            out[i] = static_cast<char> (reply[2 + 2 * i]);
    }

    out[count] = '\0';
    return count;
}

//==============================================================================
TevraRpcCore::UsbDevice_Core::UsbDevice_Core (uint16_t vendorId, uint16_t productId, uint16_t releaseNumber,
                                              const char* manufacturer, const char* product,
                                              const char* serialNumber)
    : vendorIdValue (vendorId),
      productIdValue (productId),
      releaseNumberValue (releaseNumber),
      manufacturerText (copyNonEmpty (manufacturer)),
      productText (copyNonEmpty (product)),
      serialNumberText (copyNonEmpty (serialNumber))
{
}

TevraRpcCore::UsbDevice_Core::~UsbDevice_Core() = default;

// There is no way back from this state: isOk() stays false and transact() refuses until a new
// device object is made. Returning false lets a failing exchange record the error and report it in
// one statement.
bool TevraRpcCore::UsbDevice_Core::latchError()
{
    errorLatched = true;
    return false;
}

// Arguments it can't encode are refused before anything is sent and leave the device usable, while
// a failed transfer latches it. True means that the exchange completed; the status word from the
// device doesn't affect the result and is left for responseStatus().
bool TevraRpcCore::UsbDevice_Core::transact (uint32_t command,
                                             const void* parameters, uint32_t parameterLength,
                                             const void* bulkData, uint32_t chunkLength, uint32_t chunkCount)
{
    if (errorLatched)
        return false;

    // Clears the old length first, so that after a failure below the accessors announce no payload
    // instead of that of the previous command.
    responseWords = 0;

    if (bulkData == nullptr || chunkLength == 0 || chunkCount == 0)
    {
        bulkData = nullptr;
        chunkLength = 0;
        chunkCount = 0;
    }

    // A pointer and a length come together or not at all, and the length must be even because the
    // header counts parameters in words: 4 bytes are sent as 2.
    if ((parameters == nullptr) != (parameterLength == 0)
        || parameterLength > maxParameterBytes
        || (parameterLength & 1) != 0)
        return false;

    // The header carries both as 16-bit fields; anything larger would desynchronise the device.
    if (chunkLength > 0xFFFF || chunkCount > 0xFFFF)
        return false;

    uint8_t request[headerBytes + maxParameterBytes] = {};
    writeLe32 (request, requestMagic);
    writeLe16 (request + 4, chunkLength);
    writeLe16 (request + 6, chunkCount);
    writeLe16 (request + 8, command & 0xFFFF);
    writeLe16 (request + 10, parameterLength / 2);

    if (parameterLength != 0)
        std::memcpy (request + headerBytes, parameters, parameterLength);

    if (! pipeWrite (request, headerBytes + parameterLength))
        return latchError();

    // Chunks go out straight from the caller's memory, one transfer each.
    const auto* chunk = static_cast<const uint8_t*> (bulkData);

    for (uint32_t i = 0; i < chunkCount; ++i, chunk += chunkLength)
        if (! pipeWrite (chunk, chunkLength))
            return latchError();

    uint8_t first[firstReadBytes];
    uint32_t received = 0;

    if (! pipeRead (first, firstReadBytes, received) || received > firstReadBytes)
        return latchError();

    responseStatusValue = received >= 8 ? readLe16 (first + 6) : 0;

    // Only a complete payload-words field may announce a longer response.
    uint32_t total = received;

    // The field counts 16-bit words after the 10-byte header: 300 words make a total of 610 bytes,
    // so after a full first read of 512 another 98 are due. A 16-bit count limits the total to
    // 131080 bytes.
    if (received >= 10 && readLe16 (first + 2) == longFormTag)
        total = readLe16 (first + 8) * 2u + 10u;

    if (responseCapacity < total || responseBuffer == nullptr)
    {
        responseBuffer.reset();

        if (responseCapacity == 0)
            responseCapacity = firstReadBytes;

        while (responseCapacity < total)
            responseCapacity *= 2;

        responseBuffer.reset (new uint8_t[size_t { responseCapacity } * 2]());
    }

    // The buffer holds at least 1024 bytes, so a whole first read always fits.
    if (received != 0)
        std::memcpy (responseBuffer.get(), first, received);

    uint32_t validBytes = total;

    if (total > received)
    {
        const uint32_t offset = received & ~1u;
        const uint32_t remaining = total - received;
        uint32_t secondReceived = 0;

        if (! pipeRead (responseBuffer.get() + offset, remaining, secondReceived)
            || secondReceived != remaining)
            return latchError();

        // After an odd first read the rest lands one byte early, so the last byte never arrives:
        // count only the words that really came in.
        validBytes = offset + remaining;
    }

    // Halving drops an odd last byte. With a total of 610 and a first read of 511, offset 510 plus
    // 99 remaining bytes give 609, so 304 words count and the payload is capped at 299 instead of
    // 300.
    responseWords = validBytes / 2;
    return true;
}

uint16_t TevraRpcCore::UsbDevice_Core::responseTag() const
{
    return responseWords >= 2 ? readLe16 (responseBuffer.get() + 2) : 0;
}

uint32_t TevraRpcCore::UsbDevice_Core::responsePayloadWords() const
{
    if (responseWords < 4)
        return 0;

    const uint16_t tag = responseTag();

    // The short form carries no length of its own, so the payload is whatever follows the 8 header
    // bytes: 12 received bytes give 2 words.
    if (tag == shortFormTag)
        return responseWords - 4;

    // Never announce more words than the buffer received after the 10-byte header.
    if (tag == longFormTag)
        return responseWords < 5 ? 0 : std::min<uint32_t> (readLe16 (responseBuffer.get() + 8), responseWords - 5);

    return 0;
}

// The pointer leads into the device's own buffer, which the next transact() may overwrite or
// replace. It can be non-null with no payload, so readers must go by responsePayloadWords(). Both
// offsets are even, which keeps the uint16_t access aligned; the words stay in the device's byte
// order.
const uint16_t* TevraRpcCore::UsbDevice_Core::responsePayload() const
{
    if (responseBuffer == nullptr)
        return nullptr;

    const size_t offset = responseTag() == longFormTag ? 10 : 8;
    return reinterpret_cast<const uint16_t*> (responseBuffer.get() + offset);
}

//==============================================================================
TevraRpcCore::TevraProgrammer_Core::TevraProgrammer_Core (TevraRpc::UsbDevice* device,
                                                          uint32_t pageSizeWords, uint32_t rangeCount)
    : pageSizeWordsValue (pageSizeWords),
      rangeCountValue (rangeCount),
      usbDevice (device),
      ranges (new RangeInfo_Core[rangeCount])
{
    for (uint32_t i = 0; i < rangeCount; ++i)
        ranges[i].programmer = this;
}

TevraRpcCore::TevraProgrammer_Core::~TevraProgrammer_Core() = default;

TevraRpcCore::TevraProgrammer_Core* TevraRpcCore::TevraProgrammer_Core::create (TevraRpc::UsbDevice* device)
{
    if (device == nullptr)
        return nullptr;

    const uint8_t parameter[2] = { 1, 0 };

    if (! device->transact (uint32 (RpcCommand::GetRanges), parameter, sizeof (parameter), nullptr, 0, 0))
        return nullptr;

    const uint32_t payloadBytes = device->responsePayloadWords() * 2;

    // A table shorter than its header cannot match any size check below.
    if (payloadBytes < 8)
        return nullptr;

    const auto* table = reinterpret_cast<const uint8_t*> (device->responsePayload());
    const uint32_t pageSize = readLe16 (table);
    const uint32_t count = readLe16 (table + 2);
    const uint32_t format = readLe16 (table + 4);

    uint32_t recordBytes = 0;

    // The size must match exactly, which keeps each record read below inside the payload: 3
    // records of 24 bytes need 80 bytes. A count of zero with 8 bytes passes and yields a
    // programmer without ranges.
    if (format == 1 && count * 24 + 8 == payloadBytes)
        recordBytes = 24;
    else if (format == 0 && count * 16 + 8 == payloadBytes)
        recordBytes = 16;
    else
        return nullptr;

    auto* programmer = new TevraProgrammer_Core (device, pageSize, count);

    for (uint32_t i = 0; i < count; ++i)
    {
        const uint8_t* record = table + 8 + i * recordBytes;
        // The name takes the last 12 bytes of either record size, 12 to 23 or 4 to 15.
        const uint8_t* name = record + (recordBytes == 24 ? 12 : 4);
        RangeInfo_Core& range = programmer->ranges[i];

        // The table gives addresses in units of 65536 words, so 2 becomes 0x20000. Widening comes
        // before the multiplication because 0x8000 * 65536 would overflow a 32-bit int.
        range.start = uint64_t { readLe16 (record) } * 65536;
        range.end = uint64_t { readLe16 (record + 2) } * 65536;
        range.recordWord2 = recordBytes == 24 ? readLe16 (record + 4) : 0;

        std::memset (range.name, 0, sizeof (range.name));

        for (size_t c = 0; c < 12 && name[c] != 0; ++c)
            range.name[c] = static_cast<char> (name[c]);
    }

    return programmer;
}

TevraRpc::TevraProgrammer::RangeInfo* TevraRpcCore::TevraProgrammer_Core::range (int index)
{
    if (index < 0 || static_cast<uint32_t> (index) >= rangeCountValue)
        return nullptr;

    return &ranges[static_cast<size_t> (index)];
}

bool TevraRpcCore::TevraProgrammer_Core::finishProgramming()
{
    return usbDevice->transact (uint32 (RpcCommand::FinishProgramming), nullptr, 0, nullptr, 0, 0);
}

//==============================================================================
bool TevraRpcCore::TevraProgrammer_Core::RangeInfo_Core::setAddress (uint32_t wordAddress)
{
    uint8_t parameters[4];
    writeLe16 (parameters, wordAddress & 0xFFFF);
    writeLe16 (parameters + 2, wordAddress >> 16);

    return programmer->device()->transact (uint32 (RpcCommand::SetAddress), parameters, sizeof (parameters),
                                           nullptr, 0, 0);
}

// Each page becomes one chunk, so 128 words and 4 pages make four 256-byte transfers from data.
// The 16-bit limits in transact() still apply: a page of 32768 words would need 65536 bytes and is
// refused.
bool TevraRpcCore::TevraProgrammer_Core::RangeInfo_Core::writePages (const void* data, uint32_t pageSizeWords,
                                                                     uint32_t pageCount)
{
    if (pageSizeWords != programmer->pageSizeWords())
        return false;

    return programmer->device()->transact (uint32 (RpcCommand::WritePages), nullptr, 0,
                                           data, pageSizeWords * 2, pageCount);
}

bool TevraRpcCore::TevraProgrammer_Core::RangeInfo_Core::finishRange()
{
    return programmer->device()->transact (uint32 (RpcCommand::FinishRange), nullptr, 0, nullptr, 0, 0);
}

bool TevraRpcCore::TevraProgrammer_Core::RangeInfo_Core::finishProgramming()
{
    return programmer->finishProgramming();
}

uint32_t TevraRpcCore::TevraProgrammer_Core::RangeInfo_Core::pageSizeWords() const
{
    return programmer->pageSizeWords();
}

//==============================================================================
std::string formatRangeInfo (const TevraRpc::TevraProgrammer::RangeInfo& range)
{
    char text[64];
    // Even with a 64-bit long the text needs at most 51 characters and the NUL, so 64 bytes
    // suffice.
    std::snprintf (text, sizeof (text), "%.16s:%08lX..%08lX", range.name,
                   static_cast<unsigned long> (range.start), static_cast<unsigned long> (range.end));
    return text;
}
