#include "DfuDownload.h"


#include <algorithm>
#include <cstdio>
#include <iterator>
#include <libusb.h>

namespace tevra
{
const char* dfuStateName (int state)
{
    static const char* const names[] = { "appIDLE", "appDETACH", "dfuIDLE", "dfuDNLOAD-SYNC", "dfuDNBUSY",
                                         "dfuDNLOAD-IDLE", "dfuMANIFEST-SYNC", "dfuMANIFEST",
                                         "dfuMANIFEST-WAIT-RESET", "dfuUPLOAD-IDLE", "dfuERROR" };

    return state >= 0 && state < static_cast<int> (std::size (names)) ? names[state] : "unknown";
}

const char* dfuStatusName (int status)
{
    static const char* const names[] = { "OK", "errTARGET", "errFILE", "errWRITE", "errERASE", "errCHECK_ERASED",
                                         "errPROG", "errVERIFY", "errADDRESS", "errNOTDONE", "errFIRMWARE",
                                         "errVENDOR", "errUSBR", "errPOR", "errUNKNOWN", "errSTALLEDPKT" };

    return status >= 0 && status < static_cast<int> (std::size (names)) ? names[status] : "unknown";
}

LibusbDfuTransport::LibusbDfuTransport (libusb_device_handle* h, unsigned int timeout)
    : handle (h), timeoutMs (timeout)
{
}

int LibusbDfuTransport::claimInterface (int interfaceNumber)
{
    return libusb_claim_interface (handle, interfaceNumber);
}

int LibusbDfuTransport::releaseInterface (int interfaceNumber)
{
    return libusb_release_interface (handle, interfaceNumber);
}

int LibusbDfuTransport::controlOut (uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                    const uint8_t* data, uint16_t length)
{
    // libusb does not write to the buffer of an OUT transfer.
    return libusb_control_transfer (handle, requestType, request, value, index,
                                    const_cast<uint8_t*> (data), length, timeoutMs);
}

int LibusbDfuTransport::controlIn (uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                   uint8_t* data, uint16_t length)
{
    return libusb_control_transfer (handle, requestType, request, value, index, data, length, timeoutMs);
}

namespace
{
void log (const DfuCallbacks& callbacks, const std::string& line)
{
    logLine (callbacks.log, LogChannel::output, line);
}

void logLine (const DfuCallbacks& callbacks, const char* format, int value)
{
    char line[64];
    std::snprintf (line, sizeof (line), format, value);
    log (callbacks, line);
}

void logState (const DfuCallbacks& callbacks, const DfuResult& result)
{
    logLine (callbacks, "DFU device state: %d\n", result.deviceState);
}

// One DFU_GETSTATUS whose reply goes into result; false ends the run as statusFailed. pollTimeout,
// when given, receives the reply's bwPollTimeout.
bool queryStatus (DfuTransport& transport, DfuResult& result, const DfuCallbacks& callbacks,
                  std::chrono::milliseconds* pollTimeout = nullptr)
{
    uint8_t reply[6] = {};
    const int moved = transport.controlIn (dfuClassIn, dfuGetStatusRequest, 0, 0, reply, sizeof (reply));

    if (moved != static_cast<int> (sizeof (reply)))
    {
        logLine (callbacks, "ERROR: %d\n", moved);
        result.outcome = DfuOutcome::statusFailed;
        result.libusbResult = moved;
        return false;
    }

    result.deviceStatus = reply[0];
    result.deviceState = reply[4];

    if (pollTimeout != nullptr)
        *pollTimeout = std::chrono::milliseconds (reply[1] | (reply[2] << 8) | (reply[3] << 16));

    return true;
}

// One DFU_GETSTATUS that must report OK; false ends the run with result filled in.
bool readStatus (DfuTransport& transport, DfuResult& result, const DfuCallbacks& callbacks,
                 std::chrono::milliseconds* pollTimeout = nullptr)
{
    if (! queryStatus (transport, result, callbacks, pollTimeout))
        return false;

    if (result.deviceStatus != 0)
    {
        logState (callbacks, result);
        result.outcome = DfuOutcome::deviceError;
        return false;
    }

    return true;
}

// Block 0 starts a new image only in dfuIDLE: a device still in an unfinished download (an earlier
// run stopped or killed while the instrument stayed powered) takes it as its next block and appends
// the new image to the old one. DFU_ABORT ends such a transfer; DFU_CLRSTATUS leaves dfuERROR, whose
// bStatus is never OK. false ends the run with result filled in.
bool startFromIdle (DfuTransport& transport, DfuResult& result, const DfuCallbacks& callbacks)
{
    if (! queryStatus (transport, result, callbacks))
        return false;

    if (result.deviceState == dfuStateIdle && result.deviceStatus == 0)
        return true;

    const uint8_t request = result.deviceState == dfuStateError ? dfuClearStatusRequest : dfuAbortRequest;
    const int sent = transport.controlOut (dfuClassOut, request, 0, 0, nullptr, 0);

    if (sent < 0)
    {
        logLine (callbacks, "ERROR: %d\n", sent);
        result.outcome = DfuOutcome::notIdle;
        result.libusbResult = sent;
        return false;
    }

    if (! queryStatus (transport, result, callbacks))
        return false;

    if (result.deviceState != dfuStateIdle || result.deviceStatus != 0)
    {
        logState (callbacks, result);
        result.outcome = DfuOutcome::notIdle;
        return false;
    }

    return true;
}

bool endWithState (DfuResult& result, DfuOutcome outcome, const DfuCallbacks& callbacks)
{
    logState (callbacks, result);
    result.outcome = outcome;
    return false;
}

// A device that is still writing the block answers dfuDNBUSY with the time it needs; a DFU_DNLOAD
// or DFU_GETSTATUS before that time is up is refused (stalled) by DFU 1.1 devices. A device that
// is never busy gets one status request per block, as before.
bool sendBlock (DfuTransport& transport, uint16_t value, const uint8_t* data, size_t length, DfuResult& result,
                const DfuCallbacks& callbacks)
{
    const int moved = transport.controlOut (dfuClassOut, dfuDownloadRequest, value, 0, data,
                                            static_cast<uint16_t> (length));

    if (moved != static_cast<int> (length))
    {
        logLine (callbacks, "ERROR: %d\n", moved);
        result.outcome = DfuOutcome::blockFailed;
        result.libusbResult = moved;
        return false;
    }

    std::chrono::milliseconds pollTimeout { 0 };

    if (! readStatus (transport, result, callbacks, &pollTimeout))
        return false;

    // Both the waits asked for and the time that really passed count, so that a device asking
    // for no wait at all cannot keep the download polling for ever either.
    const auto start = std::chrono::steady_clock::now();
    std::chrono::milliseconds waited { 0 };

    while (result.deviceState == dfuStateBusy)
    {
        const auto wait = std::min (pollTimeout, dfuLongestPoll);
        const auto passed = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start);

        if (std::max (waited, passed) + wait > dfuLongestBusy)
            return endWithState (result, DfuOutcome::busyTooLong, callbacks);

        if (! pauseUnlessStopped (callbacks.wait, wait, callbacks.shouldStop))
        {
            result.outcome = DfuOutcome::stopped;
            return false;
        }

        waited += wait;

        if (! readStatus (transport, result, callbacks, &pollTimeout))
            return false;
    }

    if (result.deviceState != dfuStateDownloadIdle)
        return endWithState (result, DfuOutcome::unexpectedState, callbacks);

    return true;
}
} // namespace

DfuResult downloadDfuImage (DfuTransport& transport, int interfaceNumber,
                            const uint8_t* image, size_t size, const DfuCallbacks& callbacks)
{
    DfuResult result;

    if (image == nullptr || size == 0)
        return result;

    if (callbacks.progress)
        callbacks.progress (0.0);

    const size_t fullBlocks = size / dfuBlockSize;
    const size_t rest = size - fullBlocks * dfuBlockSize;

    if (fullBlocks + (rest != 0 ? 1 : 0) > dfuMaxBlocks)
    {
        result.outcome = DfuOutcome::imageTooLarge;

        if (callbacks.outcome)
            callbacks.outcome (result);

        return result;
    }

    const int claimed = transport.claimInterface (interfaceNumber);

    if (claimed < 0)
    {
        char line[64];
        std::snprintf (line, sizeof (line), "Error claiming interface %d %d\n", interfaceNumber, claimed);
        logLine (callbacks.log, LogChannel::error, line);
        result.outcome = DfuOutcome::claimFailed;
        result.libusbResult = claimed;
        return result;
    }

    const auto report = [&] (const DfuResult& r)
    {
        if (callbacks.outcome)
            callbacks.outcome (r);

        return r;
    };

    if (! startFromIdle (transport, result, callbacks))
        return report (result);

    log (callbacks, "... Downloading image to device\n");
    char pointerLine[64];
    std::snprintf (pointerLine, sizeof (pointerLine), "blockDataPtr: %p\n", static_cast<const void*> (image));
    log (callbacks, pointerLine);

    for (size_t n = 0; n < fullBlocks; ++n)
    {
        result.block = static_cast<long> (n);

        if (! sendBlock (transport, static_cast<uint16_t> (n), image + n * dfuBlockSize, dfuBlockSize, result, callbacks))
            return report (result);

        result.bytesAccepted += dfuBlockSize;

        if (callbacks.progress)
            callbacks.progress (static_cast<double> (static_cast<float> (n + 1) / static_cast<float> (fullBlocks)));

        if (callbacks.shouldStop && callbacks.shouldStop())
        {
            result.outcome = DfuOutcome::stopped;
            return report (result);
        }
    }

    if (rest != 0)
    {
        result.block = static_cast<long> (fullBlocks);

        if (! sendBlock (transport, static_cast<uint16_t> (fullBlocks), image + fullBlocks * dfuBlockSize, rest, result, callbacks))
            return report (result);

        result.bytesAccepted += rest;
    }

    // The device finishes writing the last block before it takes the end of the image.
    if (! pauseUnlessStopped (callbacks.wait, std::chrono::milliseconds (1000), callbacks.shouldStop))
    {
        result.outcome = DfuOutcome::stopped;
        return report (result);
    }

    result.closing = true;

    const int ended = transport.controlOut (dfuClassOut, dfuDownloadRequest, 0, 0, nullptr, 0);

    if (ended < 0)
    {
        logLine (callbacks, "ERROR: %d\n", ended);
        result.outcome = DfuOutcome::endFailed;
        result.libusbResult = ended;
        return report (result);
    }

    if (! readStatus (transport, result, callbacks))
        return report (result);

    logState (callbacks, result);

    // The instrument may restart on this request before it answers, so its result says nothing.
    transport.controlOut (dfuClassOut, dfuFinishRequest, 0, static_cast<uint16_t> (interfaceNumber), nullptr, 0);

    result.outcome = DfuOutcome::success;

    if (fullBlocks == 0 && callbacks.progress)
        callbacks.progress (1.0);

    return report (result);
}

} // namespace tevra
