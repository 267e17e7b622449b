// Platform-independent layer of the TevraRpc library: the request/response exchange,
// the programmer with its memory ranges, and helpers shared by the platform backends.
#pragma once

#include "TevraRpc.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class TevraRpcCore : public TevraRpc
{
public:
    class UsbDevice_Core;
    class TevraProgrammer_Core;

    enum class RpcCommand : uint32_t
    {
        GetRanges = 0x1000,
        SetAddress = 0x1001,
        FinishRange = 0x1002,
        WritePages = 0x1003,
        FinishProgramming = 0x1004
    };

    TevraProgrammer* createProgrammer (UsbDevice* device) override;

    // True when the text from the first "(" to the end is exactly "(RPC)".
    static bool isRpcInterfaceString (const char* interfaceString);

    // Turns a string descriptor reply into an 8-bit string: the low byte of each UTF-16 unit
    // after the 2-byte header, at most maxChars of them and no more than the reply holds.
    // out must hold maxChars + 1 bytes; it is always NUL-terminated. Returns the characters taken.
    static size_t decodeStringDescriptor (const uint8_t* reply, size_t replyLength,
                                          size_t maxChars, char* out);
};

class TevraRpcCore::UsbDevice_Core : public TevraRpc::UsbDevice
{
public:
    ~UsbDevice_Core() override;

    uint16_t vendorId() const override { return vendorIdValue; }
    uint16_t productId() const override { return productIdValue; }
    uint16_t releaseNumber() const override { return releaseNumberValue; }
    const char* manufacturer() const override { return manufacturerText.get(); }
    const char* product() const override { return productText.get(); }
    const char* serialNumber() const override { return serialNumberText.get(); }
    bool isOk() const override { return ! errorLatched; }

    bool transact (uint32_t command,
                   const void* parameters, uint32_t parameterLength,
                   const void* bulkData, uint32_t chunkLength, uint32_t chunkCount) override;

    uint32_t responsePayloadWords() const override;
    const uint16_t* responsePayload() const override;
    uint16_t responseStatus() const override { return responseStatusValue; }

    static constexpr uint32_t headerBytes = 16;
    static constexpr uint32_t maxParameterBytes = 128;
    static constexpr uint32_t firstReadBytes = 512;
    static constexpr uint32_t requestMagic = 0x75625542;   // "BUbu"
    static constexpr uint16_t longFormTag = 0x7453;        // "St"
    static constexpr uint16_t shortFormTag = 0x7473;       // "st"

protected:
    // Strings are copied; null or empty strings are stored as null.
    UsbDevice_Core (uint16_t vendorId, uint16_t productId, uint16_t releaseNumber,
                    const char* manufacturer, const char* product, const char* serialNumber);

    // The two pipe operations a backend supplies. pipeWrite sends the whole buffer on the
    // bulk OUT endpoint (anything less is a failure); pipeRead receives up to maxLength bytes
    // on the bulk IN endpoint and reports how many arrived.
    virtual bool pipeWrite (const void* data, uint32_t length) = 0;
    virtual bool pipeRead (void* buffer, uint32_t maxLength, uint32_t& received) = 0;

private:
    bool latchError();
    uint16_t responseTag() const;

    uint16_t vendorIdValue;
    uint16_t productIdValue;
    uint16_t releaseNumberValue;
    std::unique_ptr<char[]> manufacturerText;
    std::unique_ptr<char[]> productText;
    std::unique_ptr<char[]> serialNumberText;
    bool errorLatched = false;
    uint16_t responseStatusValue = 0;
    std::unique_ptr<uint8_t[]> responseBuffer;
    uint32_t responseCapacity = 0;   // compared with response lengths in bytes; the buffer holds twice as many
    uint32_t responseWords = 0;
};

class TevraRpcCore::TevraProgrammer_Core : public TevraRpc::TevraProgrammer
{
public:
    class RangeInfo_Core;

    // Asks the device for its range table; null when the exchange fails or the table is malformed.
    static TevraProgrammer_Core* create (TevraRpc::UsbDevice* device);

    ~TevraProgrammer_Core() override;

    uint32_t pageSizeWords() const override { return pageSizeWordsValue; }
    uint32_t rangeCount() const override { return rangeCountValue; }
    RangeInfo* range (int index) override;
    bool finishProgramming() override;

    TevraRpc::UsbDevice* device() const noexcept { return usbDevice; }

private:
    TevraProgrammer_Core (TevraRpc::UsbDevice* device, uint32_t pageSizeWords, uint32_t rangeCount);

    uint32_t pageSizeWordsValue;
    uint32_t rangeCountValue;
    TevraRpc::UsbDevice* usbDevice;   // not retained: the holder releases the programmer first
    std::unique_ptr<RangeInfo_Core[]> ranges;
};

class TevraRpcCore::TevraProgrammer_Core::RangeInfo_Core : public TevraRpc::TevraProgrammer::RangeInfo
{
public:
    bool setAddress (uint32_t wordAddress) override;
    bool writePages (const void* data, uint32_t pageSizeWords, uint32_t pageCount) override;
    bool finishRange() override;
    bool finishProgramming() override;
    uint32_t pageSizeWords() const override;

private:
    friend class TevraProgrammer_Core;
    TevraProgrammer_Core* programmer = nullptr;
};
