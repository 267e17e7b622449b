#include "Outcomes.h"

#include <cstdio>
#include <libusb.h>

namespace tevra
{
namespace
{
WriteFailure fromTransfer (int libusbResult)
{
    if (libusbResult == LIBUSB_ERROR_NO_DEVICE)
        return { FailureCause::unplugged, 0 };

    if (libusbResult == LIBUSB_ERROR_TIMEOUT)
        return { FailureCause::timeout, 0 };

    return { FailureCause::transfer, libusbResult };
}

std::string withCode (const char* format, int code)
{
    char line[160];
    std::snprintf (line, sizeof (line), format, code);
    return line;
}
} // namespace

WriteFailure failureOf (const DfuResult& result)
{
    switch (result.outcome)
    {
        case DfuOutcome::success: return {};
        case DfuOutcome::emptyImage: return { FailureCause::noImage, 0 };
        case DfuOutcome::noDevice: return { FailureCause::unplugged, 0 };
        case DfuOutcome::stopped: return { FailureCause::stopped, 0 };
        case DfuOutcome::deviceError: return { FailureCause::deviceStatus, result.deviceStatus };
        case DfuOutcome::unexpectedState: return { FailureCause::deviceState, result.deviceState };
        case DfuOutcome::busyTooLong: return { FailureCause::timeout, 0 };
        case DfuOutcome::imageTooLarge: return { FailureCause::doesNotFit, 0 };

        case DfuOutcome::claimFailed:
            if (result.libusbResult == LIBUSB_ERROR_NO_DEVICE)
                return { FailureCause::unplugged, 0 };
            return { FailureCause::notStarted, result.libusbResult };

        case DfuOutcome::notIdle:
            if (result.libusbResult < 0)
                return fromTransfer (result.libusbResult);
            return { FailureCause::deviceState, result.deviceState };

        default:
            break;
    }

    // A refused block, status or end of image: the transfer's own error says why.
    if (result.libusbResult < 0)
        return fromTransfer (result.libusbResult);

    if (result.deviceStatus != 0)
        return { FailureCause::deviceStatus, result.deviceStatus };

    return { FailureCause::transfer, result.libusbResult };
}

WriteFailure failureOf (const RpcWriteResult& result, int libusbError, int deviceStatus)
{
    switch (result.outcome)
    {
        case RpcWriteOutcome::complete: return {};
        case RpcWriteOutcome::emptyImage: return { FailureCause::noImage, 0 };
        case RpcWriteOutcome::imageTooLarge: return { FailureCause::doesNotFit, 0 };
        case RpcWriteOutcome::stopped: return { FailureCause::stopped, 0 };
        case RpcWriteOutcome::noRange:
        case RpcWriteOutcome::badPageSize: return { FailureCause::notStarted, 0 };
        default: break;
    }

    if (libusbError < 0)
        return fromTransfer (libusbError);

    if (deviceStatus != 0)
        return { FailureCause::deviceStatus, deviceStatus };

    return { FailureCause::transfer, 0 };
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
    }

    return "";
}

std::string causeLine (const WriteFailure& failure, bool chinese)
{
    const int code = failure.code;

    switch (failure.cause)
    {
        case FailureCause::none: return {};
        case FailureCause::unplugged:
            return chinese ? u8"原因：设备在升级过程中被断开" : "the instrument was unplugged during the write";
        case FailureCause::deviceStatus:
            return withCode (chinese ? u8"原因：设备报告错误状态 %d" : "the instrument reported error status %d", code);
        case FailureCause::deviceState:
            return withCode (chinese ? u8"原因：设备处于无法写入的状态 %d" : "the instrument is in state %d and takes no image", code)
                   + " (" + dfuStateName (code) + ")";
        case FailureCause::timeout:
            return chinese ? u8"原因：设备无响应，传输超时" : "the instrument did not answer in time";
        case FailureCause::transfer:
            return withCode (chinese ? u8"原因：USB 传输失败（错误 %d）" : "USB transfer failed (error %d)", code);
        case FailureCause::notStarted:
            return withCode (chinese ? u8"原因：无法开始写入设备（错误 %d）" : "the write could not start (error %d)", code);
        case FailureCause::doesNotFit:
            return chinese ? u8"原因：升级文件大于设备存储区" : "the image does not fit the instrument";
        case FailureCause::noImage:
            return chinese ? u8"原因：没有可写入的升级文件" : "there is no image to write";
        case FailureCause::stopped:
            return chinese ? u8"原因：升级已中止，请重新升级" : "the write was stopped; the instrument needs a new write";
        case FailureCause::permission:
            return chinese ? u8"原因：没有打开设备的权限" : "this user may not open the instrument";
        case FailureCause::noDfuMode:
            return chinese ? u8"原因：设备未能进入升级模式" : "the instrument did not switch to DFU mode";
    }

    return {};
}
} // namespace tevra
