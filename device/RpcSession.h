// The RPC objects of the last device search: one library instance for the holder's life, and the
// enumerator, device and programmer of the latest attempt (one reference each).
#pragma once

#include "../tevrarpc/TevraRpc.h"
#include "Attachment.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tevra
{
// One entry of the programming-target list: item id (1 firmware, 2 sound data) and its text.
struct TargetItem
{
    int id = 0;
    std::string text;
    uint64_t capacity = 0;  // bytes a local file may have for it (writeCapacity)

    bool operator== (const TargetItem& other) const { return id == other.id && text == other.text; }
};

// Where a "Plimo" reached through the RPC library is attached: model, bus path, serial, address.
Attachment plimoAttachment (TevraRpc::UsbDevice& device);

// "%.16s:%08lX..%08lX" of a range: name, start, end.
std::string rangeLine (const TevraRpc::TevraProgrammer::RangeInfo& range);

// "固件：" + range 0 and "音色：" + range 1, as far as the programmer has them.
std::vector<TargetItem> rpcTargetItems (TevraRpc::TevraProgrammer& programmer);

// "固件" (1) and "音色" (2).
std::vector<TargetItem> dfuTargetItems();

class RpcSession
{
public:
    using Factory = std::function<TevraRpc*()>;

    // The factory makes the library instance on first use; by default createTevraRpc (256).
    explicit RpcSession (Factory factory = {});
    ~RpcSession();

    RpcSession (const RpcSession&) = delete;
    RpcSession& operator= (const RpcSession&) = delete;

    // Releases the previous objects, then searches for the first "Plimo" (the RPC interface and
    // its ids; another device with that interface is passed over): true when a programmer was built.
    bool attempt();

    // Releases programmer, device and enumerator, in that order.
    void clear();

    TevraRpc* rpc() const noexcept { return library; }
    TevraRpc::Enumerator* enumerator() const noexcept { return currentEnumerator; }
    TevraRpc::UsbDevice* device() const noexcept { return currentDevice; }
    TevraRpc::TevraProgrammer* programmer() const noexcept { return currentProgrammer; }

    // The range behind target item id (1 or 2), or null when there is none.
    TevraRpc::TevraProgrammer::RangeInfo* rangeForTarget (int itemId) const;

private:
    Factory factory;
    TevraRpc* library = nullptr;
    TevraRpc::Enumerator* currentEnumerator = nullptr;
    TevraRpc::UsbDevice* currentDevice = nullptr;
    TevraRpc::TevraProgrammer* currentProgrammer = nullptr;
};
} // namespace tevra
