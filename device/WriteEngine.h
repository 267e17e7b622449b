// One write into one instrument that has been reached, the same for the window and tevra-flash:
// the fit check, then the DFU download (a "Tarvo Pro" opened in DFU mode) or the RPC programming
// (a "Plimo"'s range), and the failure's cause, step and reason. Finding and switching the
// instrument come before (Instruments.h, for the write session of both front ends).
#pragma once

#include "DeviceLog.h"
#include "DfuDevice.h"
#include "Outcomes.h"
#include "Wait.h"
#include "../tevrarpc/TevraRpc.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace tevra
{
struct WriteReport
{
    WriteFailure failure;  // cause none: written

    bool ok() const noexcept { return failure.cause == FailureCause::none; }
};

// What a front end adds to a write; every member may stay empty.
struct WriteCallbacks
{
    // Bytes of the image sent so far and the image's size; called on the writing thread.
    std::function<void (uint64_t done, uint64_t total)> progress;
    // Asked between blocks (DFU) or chunks (RPC) and during every pause of the write (the wait
    // for a switched "Tarvo Pro", a busy device's poll waits, the pauses of the programming), at
    // least every stopCheckInterval; true stops there.
    StopRequest shouldStop;
    // The diagnostic lines; when empty they go to standard output and standard error.
    LogFunction log;
    // Called on the writing thread as soon as the outcome is known: for a DFU write before the
    // closing pause and before the device is closed.
    std::function<void (const WriteReport&)> outcome;
    // Pauses of the switch, the download and the programming, in steps of at most
    // stopCheckInterval.
    WaitFunction wait = sleepFor;
    // The longest wait for a switched "Tarvo Pro" to come back in DFU mode.
    std::chrono::milliseconds switchWait { 5000 };
    // A DFU write that failed leaves the device open, its interface claimed, for a retry from the
    // same page (the window); otherwise it is closed.
    bool keepDfuDeviceOpenAfterFailure = false;
};

// Whether an image of `size` bytes fits range rangeIndex of the programmer (notStarted when there
// is no such range, doesNotFit when it is too large).
WriteFailure checkRangeFits (TevraRpc::TevraProgrammer& programmer, int rangeIndex, uint64_t size);

// Bytes a local file may have to be written: into the programmer's range (a "Plimo"), or by DFU
// when programmer is null; never more than maxImageBytes (LocalImage.h), 0 for no such range.
uint64_t writeCapacity (TevraRpc::TevraProgrammer* programmer, int rangeIndex);

// Whether an image fits the DFU instrument's 16-bit block numbers.
WriteFailure checkDfuFits (uint64_t size);

// Programs the image into range rangeIndex of the "Plimo" behind device and programmer.
WriteReport writeRpcRange (TevraRpc::UsbDevice& device, TevraRpc::TevraProgrammer& programmer, int rangeIndex,
                           const uint8_t* image, size_t size, const WriteCallbacks& callbacks);

// Downloads the image into the "Tarvo Pro" open in DFU mode in device; a success closes it.
WriteReport writeDfuDevice (DfuDevice& device, const uint8_t* image, size_t size, const WriteCallbacks& callbacks);
} // namespace tevra
