#include "RpcSession.h"

#include "Identity.h"
#include "Models.h"
#include "WriteEngine.h"
#include "linux/TevraRpcLinux.h"

#include <cstdio>

namespace tevra
{
Attachment plimoAttachment (TevraRpc::UsbDevice& device)
{
    Attachment attachment { plimo().name, {}, device.serialNumber() != nullptr ? device.serialNumber() : "", 0 };

    // Only the Linux backend knows where its device is attached.
    if (auto* linuxDevice = dynamic_cast<TevraRpcLinux::UsbDevice_Linux*> (&device))
    {
        attachment.busPath = linuxDevice->busPath();
        attachment.address = linuxDevice->busAddress();
    }

    return attachment;
}

std::string rangeLine (const TevraRpc::TevraProgrammer::RangeInfo& range)
{
    char line[64];
    std::snprintf (line, sizeof (line), "%.16s:%08lX..%08lX", range.name,
                   static_cast<unsigned long> (range.start), static_cast<unsigned long> (range.end));
    return line;
}

std::vector<TargetItem> rpcTargetItems (TevraRpc::TevraProgrammer& programmer)
{
    std::vector<TargetItem> items;

    // Only the first ranges, one for each target of the model, are offered; a device with fewer
    // gets fewer items.
    for (auto& target : plimo().targets)
    {
        const auto index = static_cast<uint32_t> (target.itemId - 1);

        if (index < programmer.rangeCount())
            if (auto* range = programmer.range (static_cast<int> (index)))
                items.push_back ({ target.itemId, std::string (target.label) + u8"：" + rangeLine (*range),
                                   writeCapacity (&programmer, static_cast<int> (index)) });
    }

    return items;
}

std::vector<TargetItem> dfuTargetItems()
{
    std::vector<TargetItem> items;

    for (auto& target : tarvoPro().targets)
        items.push_back ({ target.itemId, target.label, writeCapacity (nullptr, 0) });

    return items;
}

RpcSession::RpcSession (Factory f) : factory (std::move (f))
{
    if (! factory)
        factory = [] { return createTevraRpc (256); };
}

RpcSession::~RpcSession()
{
    clear();

    if (library != nullptr)
        library->release();
}

void RpcSession::clear()
{
    // A programmer does not keep its device alive, so it goes first.
    if (currentProgrammer != nullptr)
        currentProgrammer->release();

    if (currentDevice != nullptr)
        currentDevice->release();

    if (currentEnumerator != nullptr)
        currentEnumerator->release();

    currentProgrammer = nullptr;
    currentDevice = nullptr;
    currentEnumerator = nullptr;
}

bool RpcSession::attempt()
{
    clear();

    if (library == nullptr)
        library = factory();

    if (library == nullptr)
        return false;

    currentEnumerator = library->createEnumerator (0xFFFF, 0xFFFF);

    // The library finds any device with the RPC interface; only a "Plimo" is ours to show. The
    // others are let go at once, nothing asked of them.
    while (currentEnumerator != nullptr && currentEnumerator->hasCurrent())
    {
        currentDevice = currentEnumerator->currentDevice();

        if (currentDevice == nullptr
            || identify (currentDevice->vendorId(), currentDevice->productId(), true) == UsbIdentity::plimo)
            break;

        currentDevice->release();
        currentDevice = nullptr;

        if (! currentEnumerator->next())
            break;
    }

    if (currentDevice != nullptr)
        currentProgrammer = library->createProgrammer (currentDevice);

    return currentProgrammer != nullptr;
}

TevraRpc::TevraProgrammer::RangeInfo* RpcSession::rangeForTarget (int itemId) const
{
    if (currentProgrammer == nullptr || itemId < 1 || itemId > 2
        || static_cast<uint32_t> (itemId) > currentProgrammer->rangeCount())
        return nullptr;

    return currentProgrammer->range (itemId - 1);
}
} // namespace tevra
