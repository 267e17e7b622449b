#include "RpcSession.h"

#include <cstdio>

namespace tevra
{
std::string rangeLine (const TevraRpc::TevraProgrammer::RangeInfo& range)
{
    char line[64];
    std::snprintf (line, sizeof (line), "%.16s:%08lX..%08lX", range.name,
                   static_cast<unsigned long> (range.start), static_cast<unsigned long> (range.end));
    return line;
}

std::vector<TargetItem> rpcTargetItems (TevraRpc::TevraProgrammer& programmer)
{
    static const char* const prefixes[] = { u8"固件：", u8"音色：" };
    std::vector<TargetItem> items;

    // Only the first two ranges are offered; a device with fewer gets fewer items.
    const auto count = programmer.rangeCount() < 2 ? programmer.rangeCount() : 2u;

    for (uint32_t i = 0; i < count; ++i)
        if (auto* range = programmer.range (static_cast<int> (i)))
            items.push_back ({ static_cast<int> (i) + 1, prefixes[i] + rangeLine (*range) });

    return items;
}

std::vector<TargetItem> dfuTargetItems()
{
    return { { 1, u8"固件" }, { 2, u8"音色" } };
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

    if (currentEnumerator != nullptr && currentEnumerator->hasCurrent())
        currentDevice = currentEnumerator->currentDevice();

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
