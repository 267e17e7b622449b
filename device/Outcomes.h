// Why a write failed, in words: one cause for the user (a short line, Chinese or English) and a
// stable identifier for scripts, gathered from what the download or the programming returned.
#pragma once

#include "DfuDownload.h"
#include "RpcProgramming.h"

#include <string>

namespace tevra
{
enum class FailureCause
{
    none,
    unplugged,     // the instrument left the bus
    deviceStatus,  // it answered with an error status (code)
    deviceState,   // it was in a state that does not take an image (code)
    timeout,       // a transfer got no answer in time
    transfer,      // another USB error (code: libusb's)
    notStarted,    // the interface could not be claimed or the range is unusable (code: libusb's)
    doesNotFit,    // the image does not fit the instrument's range
    noImage,       // nothing to write
    stopped,       // stopped on request; the instrument needs a new write
    permission,    // this user may not open the instrument
    noDfuMode,     // a "Tarvo Pro" asked to switch did not come back in DFU mode
};

struct WriteFailure
{
    FailureCause cause = FailureCause::none;
    int code = 0;
};

WriteFailure failureOf (const DfuResult& result);

// libusbError: the device's last failed transfer (0 when unknown); deviceStatus: the status of its
// last response.
WriteFailure failureOf (const RpcWriteResult& result, int libusbError, int deviceStatus);

// "unplugged", "device-status", ... ("" for none): stable, for machine-readable output.
const char* causeId (FailureCause cause);

// One short line naming the cause, without a trailing full stop; empty for none.
std::string causeLine (const WriteFailure& failure, bool chinese);
} // namespace tevra
