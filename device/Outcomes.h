// Why a write failed: one cause for the user (a short line in the user's language) and a stable
// identifier for scripts, and the step that failed with its reason named ("block 12:
// LIBUSB_ERROR_PIPE"), gathered from what the download or the programming returned.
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
    inUse,         // another program holds the interface the write needs; nothing was sent
    otherFile,     // a local file known only as another model's or target's file
};

// The last cause: loops over every cause end here, so a new one goes above and moves this.
constexpr FailureCause lastFailureCause = FailureCause::otherFile;

// Where a write failed.
enum class FailureStep
{
    none,
    fitCheck,        // before anything was sent
    switchMode,      // the request that switches a "Tarvo Pro" into DFU mode, and the wait for it
    open,            // finding and opening the instrument
    claim,           // claiming the DFU interface
    block,           // a DFU download block
    status,          // a DFU_GETSTATUS and what it reported
    closingRequest,  // the zero-length closing block
    rpcCommand,      // an RPC command of the programming
};

struct WriteFailure
{
    FailureCause cause = FailureCause::none;
    int code = 0;
    FailureStep step = FailureStep::none;
    // The step and its reason in a few English words, "block 12: LIBUSB_ERROR_PIPE"; empty when
    // nothing more than the cause is known.
    std::string detail;
    // What the "Plimo"'s replies said besides, written or not; also named in detail.
    ReplyStatus replyStatus;
};

WriteFailure failureOf (const DfuResult& result);

// libusbError: the device's last failed transfer (0 when unknown); deviceStatus: the status of its
// last response.
WriteFailure failureOf (const RpcWriteResult& result, int libusbError, int deviceStatus);

// "the instrument answered status 0x0003 to 12 of 16 pages"; empty when every reply said 0.
std::string replyStatusText (const ReplyStatus& status);

// A failure to reach the instrument: libusb's code of the open (LIBUSB_ERROR_ACCESS: permission;
// anything else: it is not there).
WriteFailure openFailure (int libusbError);

// The instrument is attached, but another program holds the interface a write needs.
WriteFailure inUseFailure (FailureStep step, std::string detail);

// A transfer of the step that failed with libusb's code: unplugged, timeout or another USB error,
// the detail "<where>: LIBUSB_ERROR_...".
WriteFailure transferFailure (int libusbError, FailureStep step, const std::string& where);

// "unplugged", "device-status", ... ("" for none): stable, for machine-readable output.
const char* causeId (FailureCause cause);

// libusb's name of an error code ("LIBUSB_ERROR_PIPE").
std::string usbErrorName (int libusbError);

// One short line naming the cause in the language (i18n/Catalogue.h), without a trailing full
// stop and without the "Cause: " before it; empty for none.
std::string causeLine (const WriteFailure& failure, const std::string& language);

// The cause line with the step and reason after it in brackets, when they are known.
std::string causeLineWithDetail (const WriteFailure& failure, const std::string& language);
} // namespace tevra
