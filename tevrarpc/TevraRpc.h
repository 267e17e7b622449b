// Public interface of the TevraRpc USB library: the only layer the application uses.
// Objects are reference counted (the creator holds one reference) and not thread-safe.
#pragma once

#include <cstdint>
#include <string>

class TevraRpcReferencedInstance
{
public:
    TevraRpcReferencedInstance() = default;
    TevraRpcReferencedInstance (const TevraRpcReferencedInstance&) = delete;
    TevraRpcReferencedInstance& operator= (const TevraRpcReferencedInstance&) = delete;
    virtual ~TevraRpcReferencedInstance() = default;

    virtual void retain() { ++referenceCount; }
    virtual void release()
    {
        if (--referenceCount == 0)
            delete this;
    }

    int32_t getReferenceCount() const noexcept { return referenceCount; }

private:
    int32_t referenceCount = 1;
};

class TevraRpc : public TevraRpcReferencedInstance
{
public:
    class UsbDevice;
    class Enumerator;
    class TevraProgrammer;

    virtual Enumerator* createEnumerator (uint16_t vendorId, uint16_t productId) = 0;
    virtual TevraProgrammer* createProgrammer (UsbDevice* device) = 0;
    virtual double seconds() = 0;
};

class TevraRpc::UsbDevice : public TevraRpcReferencedInstance
{
public:
    virtual uint16_t vendorId() const = 0;
    virtual uint16_t productId() const = 0;
    virtual uint16_t releaseNumber() const = 0;
    virtual const char* manufacturer() const = 0;
    virtual const char* product() const = 0;
    virtual const char* serialNumber() const = 0;
    virtual bool isOk() const = 0;
    virtual bool transact (uint32_t command,
                           const void* parameters, uint32_t parameterLength,
                           const void* bulkData, uint32_t chunkLength, uint32_t chunkCount) = 0;
    virtual uint32_t responsePayloadWords() const = 0;
    virtual const uint16_t* responsePayload() const = 0;
    virtual uint16_t responseStatus() const = 0;
};

class TevraRpc::Enumerator : public TevraRpcReferencedInstance
{
public:
    virtual UsbDevice* currentDevice() = 0;
    virtual bool next() = 0;
    virtual bool hasCurrent() const = 0;
};

class TevraRpc::TevraProgrammer : public TevraRpcReferencedInstance
{
public:
    class RangeInfo;

    virtual uint32_t pageSizeWords() const = 0;
    virtual uint32_t rangeCount() const = 0;
    virtual RangeInfo* range (int index) = 0;
    virtual bool finishProgramming() = 0;
};

// One programmable memory range; belongs to its programmer. Addresses and sizes count 16-bit words.
class TevraRpc::TevraProgrammer::RangeInfo
{
public:
    virtual ~RangeInfo() = default;

    virtual bool setAddress (uint32_t wordAddress) = 0;
    virtual bool writePages (const void* data, uint32_t pageSizeWords, uint32_t pageCount) = 0;
    virtual bool finishRange() = 0;
    virtual bool finishProgramming() = 0;
    virtual uint32_t pageSizeWords() const = 0;

    uint64_t start = 0;       // first word address
    uint64_t end = 0;         // end word address, exclusive
    uint32_t recordWord2 = 0;
    char name[16] = {};       // NUL-padded, at most 12 significant characters
};

// Factory: interfaceVersion must be 256; returns null otherwise or when the backend cannot start.
TevraRpc* createTevraRpc (int interfaceVersion);

// A range as the application shows it: "%.16s:%08lX..%08lX" with name, start and end.
std::string formatRangeInfo (const TevraRpc::TevraProgrammer::RangeInfo& range);
