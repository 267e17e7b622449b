#include "Outcomes.h"

#include "i18n/Catalogue.h"

#include <cstdio>
#include <libusb.h>

namespace tevra
{
namespace
{
std::string withCode (const char* format, int code)
{
    char line[160];
    std::snprintf (line, sizeof (line), format, code);
    return line;
}

WriteFailure failure (FailureCause cause, int code, FailureStep step, std::string detail)
{
    return { cause, code, step, std::move (detail) };
}

WriteFailure fromTransfer (int libusbResult, FailureStep step, const std::string& where)
{
    const auto detail = where + ": " + usbErrorName (libusbResult);

    if (libusbResult == LIBUSB_ERROR_NO_DEVICE)
        return failure (FailureCause::unplugged, 0, step, detail);

    if (libusbResult == LIBUSB_ERROR_TIMEOUT)
        return failure (FailureCause::timeout, 0, step, detail);

    return failure (FailureCause::transfer, libusbResult, step, detail);
}

// "block 12", "the closing block", "the first block" for the DFU step a result stopped at.
std::string dfuBlockName (const DfuResult& result)
{
    if (result.closing)
        return "the closing block";

    if (result.block < 0)
        return "the first block";

    return "block " + std::to_string (result.block);
}

std::string statusWords (const DfuResult& result)
{
    return std::string (dfuStatusName (result.deviceStatus)) + " in " + dfuStateName (result.deviceState);
}

const char* rpcCommandName (RpcWriteOutcome outcome)
{
    switch (outcome)
    {
        case RpcWriteOutcome::firstAddressFailed:
        case RpcWriteOutcome::addressFailed: return "set address";
        case RpcWriteOutcome::writeFailed: return "write pages";
        case RpcWriteOutcome::finishFailed: return "finish range";
        default: return "command";
    }
}

// The failure the programming's result names, before its reply statuses are added.
WriteFailure rpcFailureOf (const RpcWriteResult& result, int libusbError, int deviceStatus);
} // namespace

std::string usbErrorName (int libusbError)
{
    return libusb_error_name (libusbError);
}

WriteFailure failureOf (const DfuResult& result)
{
    const auto where = dfuBlockName (result);

    switch (result.outcome)
    {
        case DfuOutcome::success: return {};
        case DfuOutcome::emptyImage: return failure (FailureCause::noImage, 0, FailureStep::fitCheck, {});
        case DfuOutcome::noDevice: return failure (FailureCause::unplugged, 0, FailureStep::open, "open: the instrument is not open");
        case DfuOutcome::stopped: return failure (FailureCause::stopped, 0, FailureStep::block, "stopped after " + where);
        case DfuOutcome::imageTooLarge:
            return failure (FailureCause::doesNotFit, 0, FailureStep::fitCheck,
                            "fit check: more than " + std::to_string (dfuMaxBlocks) + " blocks");

        case DfuOutcome::claimFailed:
            if (result.libusbResult == LIBUSB_ERROR_BUSY)
                return inUseFailure (FailureStep::claim, "claim: " + usbErrorName (result.libusbResult));
            if (result.libusbResult == LIBUSB_ERROR_NO_DEVICE)
                return failure (FailureCause::unplugged, 0, FailureStep::claim, "claim: " + usbErrorName (result.libusbResult));
            return failure (FailureCause::notStarted, result.libusbResult, FailureStep::claim,
                            "claim: " + usbErrorName (result.libusbResult));

        case DfuOutcome::notIdle:
            if (result.libusbResult < 0)
                return fromTransfer (result.libusbResult, FailureStep::status, "status before the first block");
            return failure (FailureCause::deviceState, result.deviceState, FailureStep::status,
                            "status before the first block: " + statusWords (result));

        case DfuOutcome::deviceError:
            return failure (FailureCause::deviceStatus, result.deviceStatus, FailureStep::status,
                            "status after " + where + ": " + statusWords (result));

        case DfuOutcome::unexpectedState:
            return failure (FailureCause::deviceState, result.deviceState, FailureStep::status,
                            "status after " + where + ": " + statusWords (result));

        case DfuOutcome::busyTooLong:
            return failure (FailureCause::timeout, 0, FailureStep::status,
                            "status after " + where + ": still dfuDNBUSY after "
                                + std::to_string (dfuLongestBusy.count() / 1000) + " s");

        case DfuOutcome::blockFailed:
            if (result.libusbResult >= 0)
                return failure (FailureCause::transfer, result.libusbResult, FailureStep::block,
                                where + ": only " + std::to_string (result.libusbResult) + " bytes taken");
            return fromTransfer (result.libusbResult, FailureStep::block, where);

        case DfuOutcome::statusFailed:
            if (result.libusbResult >= 0)
                return failure (FailureCause::transfer, result.libusbResult, FailureStep::status,
                                "status after " + where + ": a reply of " + std::to_string (result.libusbResult) + " bytes");
            return fromTransfer (result.libusbResult, FailureStep::status, "status after " + where);

        case DfuOutcome::endFailed:
            return fromTransfer (result.libusbResult, FailureStep::closingRequest, where);
    }

    return failure (FailureCause::transfer, result.libusbResult, FailureStep::none, {});
}

std::string replyStatusText (const ReplyStatus& status)
{
    if (! status.any())
        return {};

    char value[8];
    std::snprintf (value, sizeof (value), "0x%04X", status.value);
    const auto count = [] (uint64_t n, const char* one, const char* many) { return std::to_string (n) + (n == 1 ? one : many); };

    std::string text = std::string ("the instrument answered status ") + value + " to ";
    if (status.pages == 0)
        return text + count (status.commands, " command", " commands");

    text += std::to_string (status.pages) + " of " + count (status.of, " page", " pages");
    if (status.commands > 0)
        text += " and to " + count (status.commands, " other command", " other commands");
    return text;
}

WriteFailure failureOf (const RpcWriteResult& result, int libusbError, int deviceStatus)
{
    auto failure = rpcFailureOf (result, libusbError, deviceStatus);
    failure.replyStatus = result.replyStatus;

    if (const auto said = replyStatusText (result.replyStatus); ! said.empty())
        failure.detail = failure.detail.empty() ? said : failure.detail + "; " + said;

    return failure;
}

namespace
{
WriteFailure rpcFailureOf (const RpcWriteResult& result, int libusbError, int deviceStatus)
{
    switch (result.outcome)
    {
        case RpcWriteOutcome::complete: return {};
        case RpcWriteOutcome::emptyImage: return failure (FailureCause::noImage, 0, FailureStep::fitCheck, {});
        case RpcWriteOutcome::imageTooLarge:
            return failure (FailureCause::doesNotFit, 0, FailureStep::fitCheck, "fit check: larger than the range");
        case RpcWriteOutcome::stopped:
            return failure (FailureCause::stopped, 0, FailureStep::rpcCommand,
                            "stopped after chunk " + std::to_string (result.chunksWritten));
        case RpcWriteOutcome::noRange:
            return failure (FailureCause::notStarted, 0, FailureStep::fitCheck, "fit check: no such range");
        case RpcWriteOutcome::badPageSize:
            return failure (FailureCause::notStarted, 0, FailureStep::fitCheck, "fit check: the range's page size is 0");
        default: break;
    }

    std::string where = std::string ("RPC ") + rpcCommandName (result.outcome);

    if (result.outcome == RpcWriteOutcome::addressFailed || result.outcome == RpcWriteOutcome::writeFailed)
        where += " (chunk " + std::to_string (result.chunksWritten) + ")";

    // The device latches its first failure: its last transfer error, else its status, says why.
    if (libusbError < 0)
        return fromTransfer (libusbError, FailureStep::rpcCommand, where);

    if (deviceStatus != 0)
        return failure (FailureCause::deviceStatus, deviceStatus, FailureStep::rpcCommand,
                        where + ": status " + std::to_string (deviceStatus));

    return failure (FailureCause::transfer, 0, FailureStep::rpcCommand, where + ": refused");
}
} // namespace

WriteFailure openFailure (int libusbError)
{
    if (libusbError == LIBUSB_ERROR_ACCESS)
        return failure (FailureCause::permission, 0, FailureStep::open, "open: " + usbErrorName (libusbError));

    if (libusbError < 0)
        return failure (FailureCause::unplugged, 0, FailureStep::open, "open: " + usbErrorName (libusbError));

    return failure (FailureCause::unplugged, 0, FailureStep::open, "open: not attached");
}

WriteFailure inUseFailure (FailureStep step, std::string detail)
{
    return failure (FailureCause::inUse, 0, step, std::move (detail));
}

WriteFailure transferFailure (int libusbError, FailureStep step, const std::string& where)
{
    return fromTransfer (libusbError, step, where);
}

const char* causeId (FailureCause cause)
{
    switch (cause)
    {
        case FailureCause::none: return "";
        case FailureCause::unplugged: return "unplugged";
        case FailureCause::deviceStatus: return "device-status";
        case FailureCause::deviceState: return "device-state";
        case FailureCause::timeout: return "timeout";
        case FailureCause::transfer: return "usb-error";
        case FailureCause::notStarted: return "not-started";
        case FailureCause::doesNotFit: return "does-not-fit";
        case FailureCause::noImage: return "no-image";
        case FailureCause::stopped: return "stopped";
        case FailureCause::permission: return "permission";
        case FailureCause::noDfuMode: return "no-dfu-mode";
        case FailureCause::inUse: return "in-use";
        case FailureCause::otherFile: return "other-file";
    }

    return "";
}

std::string causeLine (const WriteFailure& failure, const std::string& language)
{
    const int code = failure.code;
    const auto text = [&language] (const char* english) { return std::string (i18n::translate (language, english)); };

    // TRANSLATORS: a failed write's cause, shown after "Cause: " (the window's "原因："), without a full stop.
    switch (failure.cause)
    {
        case FailureCause::none: return {};
        case FailureCause::unplugged: return text (N_("the instrument was unplugged during the write; plug the instrument in and update again"));
        // TRANSLATORS: %d is the error status the instrument reported.
        case FailureCause::deviceStatus: return withCode (i18n::translate (language, N_("the instrument reported error status %d")), code);
        // TRANSLATORS: %d is the instrument's DFU state.
        case FailureCause::deviceState: return withCode (i18n::translate (language, N_("the instrument is in state %d and takes no image")), code);
        case FailureCause::timeout: return text (N_("the instrument did not answer in time"));
        case FailureCause::transfer: return text (N_("USB transfer failed"));
        case FailureCause::notStarted: return text (N_("the write could not start"));
        case FailureCause::doesNotFit: return text (N_("the image does not fit the instrument"));
        case FailureCause::noImage: return text (N_("there is no image to write"));
        case FailureCause::stopped: return text (N_("the write was stopped; the instrument needs a new write"));
        case FailureCause::permission: return text (N_("this user may not open the instrument"));
        case FailureCause::noDfuMode: return text (N_("the instrument did not switch to DFU mode"));
        case FailureCause::inUse: return text (N_("the instrument is in use by another program"));
        case FailureCause::otherFile: return text (N_("the file was fetched for another instrument or target"));
    }

    return {};
}

std::string causeLineWithDetail (const WriteFailure& failure, const std::string& language)
{
    auto line = causeLine (failure, language);

    if (line.empty() || failure.detail.empty())
        return line;

    return i18n::isChinese (language) ? line + u8"（" + failure.detail + u8"）" : line + " (" + failure.detail + ")";
}
} // namespace tevra
