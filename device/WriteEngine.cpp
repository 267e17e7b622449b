#include "WriteEngine.h"

#include "LocalImage.h"
#include "RpcProgramming.h"
#include "linux/TevraRpcLinux.h"

namespace tevra
{
namespace
{
// The steps report a share of the image; the front ends want bytes of it.
std::function<void (double)> progressInBytes (const WriteCallbacks& callbacks, size_t size)
{
    if (! callbacks.progress)
        return {};

    return [progress = callbacks.progress, size] (double share)
    {
        progress (static_cast<uint64_t> (share * static_cast<double> (size)), size);
    };
}

WriteReport reported (const WriteCallbacks& callbacks, WriteFailure failure)
{
    WriteReport report { std::move (failure) };

    if (callbacks.outcome)
        callbacks.outcome (report);

    return report;
}
} // namespace

WriteFailure checkRangeFits (TevraRpc::TevraProgrammer& programmer, int rangeIndex, uint64_t size)
{
    auto* range = rangeIndex >= 0 && static_cast<uint32_t> (rangeIndex) < programmer.rangeCount()
                      ? programmer.range (rangeIndex)
                      : nullptr;

    if (range == nullptr)
        return { FailureCause::notStarted, 0, FailureStep::fitCheck, "fit check: no range " + std::to_string (rangeIndex) };

    if (! imageFitsRange (*range, size))
        return { FailureCause::doesNotFit, 0, FailureStep::fitCheck,
                 "fit check: " + std::to_string (size) + " bytes into "
                     + std::to_string (rangeCapacityBytes (range->start, range->end)) };

    return {};
}

uint64_t writeCapacity (TevraRpc::TevraProgrammer* programmer, int rangeIndex)
{
    if (programmer == nullptr)
        return imageCapacity (uint64_t (dfuMaxBlocks) * dfuBlockSize);

    auto* range = rangeIndex >= 0 && static_cast<uint32_t> (rangeIndex) < programmer->rangeCount()
                      ? programmer->range (rangeIndex)
                      : nullptr;
    return range == nullptr ? 0 : imageCapacity (rangeCapacityBytes (range->start, range->end));
}

WriteFailure checkDfuFits (uint64_t size)
{
    const uint64_t capacity = uint64_t (dfuMaxBlocks) * dfuBlockSize;

    if (size > capacity)
        return { FailureCause::doesNotFit, 0, FailureStep::fitCheck,
                 "fit check: " + std::to_string (size) + " bytes into " + std::to_string (capacity) };

    return {};
}

WriteReport writeRpcRange (TevraRpc::UsbDevice& device, TevraRpc::TevraProgrammer& programmer, int rangeIndex,
                           const uint8_t* image, size_t size, const WriteCallbacks& callbacks)
{
    if (image == nullptr || size == 0)
        return reported (callbacks, { FailureCause::noImage, 0, FailureStep::fitCheck, {} });

    if (auto refused = checkRangeFits (programmer, rangeIndex, size); refused.cause != FailureCause::none)
        return reported (callbacks, refused);

    RpcWriteCallbacks rpcCallbacks;
    rpcCallbacks.progress = progressInBytes (callbacks, size);
    rpcCallbacks.shouldStop = callbacks.shouldStop;
    rpcCallbacks.wait = callbacks.wait ? callbacks.wait : WaitFunction (sleepFor);
    rpcCallbacks.replyStatus = [&device] { return device.responseStatus(); };

    const auto result = writeRange (programmer.range (rangeIndex), image, size, rpcCallbacks);

    // The device latches its first failure; its last transfer error and status say why.
    int libusbError = 0;
    if (auto* linuxDevice = dynamic_cast<TevraRpcLinux::UsbDevice_Linux*> (&device))
        libusbError = linuxDevice->lastTransferError();

    return reported (callbacks, failureOf (result, libusbError, device.responseStatus()));
}

WriteReport writeDfuDevice (DfuDevice& device, const uint8_t* image, size_t size, const WriteCallbacks& callbacks)
{
    if (image == nullptr || size == 0)
        return reported (callbacks, { FailureCause::noImage, 0, FailureStep::fitCheck, {} });

    if (auto refused = checkDfuFits (size); refused.cause != FailureCause::none)
        return reported (callbacks, refused);

    DfuCallbacks dfuCallbacks;
    dfuCallbacks.progress = progressInBytes (callbacks, size);
    dfuCallbacks.shouldStop = callbacks.shouldStop;
    dfuCallbacks.log = callbacks.log;
    dfuCallbacks.wait = callbacks.wait ? callbacks.wait : WaitFunction (sleepFor);

    // Told as soon as the download knows, before its closing pause.
    bool told = false;
    dfuCallbacks.outcome = [&] (const DfuResult& result)
    {
        if (result.ok() && callbacks.progress)
            callbacks.progress (size, size);

        told = true;
        reported (callbacks, failureOf (result));
    };

    const auto result = runDfuUpdate (device, image, size, dfuCallbacks);
    WriteReport report { failureOf (result) };

    // Outcomes decided before anything was sent do not reach the download's callback.
    if (! told && callbacks.outcome)
        callbacks.outcome (report);

    if (! result.ok() && ! callbacks.keepDfuDeviceOpenAfterFailure)
        device.close();

    return report;
}
} // namespace tevra
