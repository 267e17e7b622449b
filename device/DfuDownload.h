// Writing an image to the DFU-mode instrument: a DFU_GETSTATUS that must find it in dfuIDLE (an
// unfinished earlier download is first ended with DFU_ABORT, an error state with DFU_CLRSTATUS),
// then 2060-byte DFU_DNLOAD blocks, each confirmed by DFU_GETSTATUS (polled again after the
// device's poll time-out while it reports dfuDNBUSY), a zero-length closing block and the vendor
// request 0xF3.
#pragma once

#include "DeviceLog.h"
#include "Wait.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct libusb_device_handle;

namespace tevra
{
constexpr size_t dfuBlockSize = 2060;
constexpr uint8_t dfuDownloadRequest = 1;   // DFU_DNLOAD
constexpr uint8_t dfuGetStatusRequest = 3;  // DFU_GETSTATUS
constexpr uint8_t dfuClearStatusRequest = 4; // DFU_CLRSTATUS
constexpr uint8_t dfuAbortRequest = 6;      // DFU_ABORT
constexpr uint8_t dfuFinishRequest = 0xF3;
constexpr uint8_t dfuClassOut = 0x21;
constexpr uint8_t dfuClassIn = 0xA1;
constexpr uint8_t dfuStateIdle = 2;         // dfuIDLE: the next block 0 starts a new image
constexpr uint8_t dfuStateBusy = 4;         // dfuDNBUSY: still writing a block; ask again later
constexpr uint8_t dfuStateDownloadIdle = 5; // dfuDNLOAD-IDLE: ready for the next block
constexpr uint8_t dfuStateError = 10;       // dfuERROR: left only through DFU_CLRSTATUS

// Block numbers are 16 bits wide: a longer image would reuse them.
constexpr size_t dfuMaxBlocks = 65535;
// Limits on the waits a busy device asks for: each wait, and all waits for one block.
constexpr std::chrono::milliseconds dfuLongestPoll { 5000 };
constexpr std::chrono::milliseconds dfuLongestBusy { 60000 };

// The DFU 1.1 name of a bState ("dfuDNBUSY"), or "unknown".
const char* dfuStateName (int state);

// The DFU 1.1 name of a bStatus ("errWRITE"), or "unknown".
const char* dfuStatusName (int status);

// The control pipe of the DFU device. Each transfer returns the number of bytes moved or a
// negative libusb error code.
class DfuTransport
{
public:
    virtual ~DfuTransport() = default;

    virtual int claimInterface (int interfaceNumber) = 0;
    virtual int releaseInterface (int interfaceNumber) = 0;
    virtual int controlOut (uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                            const uint8_t* data, uint16_t length) = 0;
    virtual int controlIn (uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                           uint8_t* data, uint16_t length) = 0;
};

// DfuTransport on an open libusb handle. timeoutMs 0 means no time limit; the default gives a
// device that stops answering 10 seconds per request, so that the worker always ends.
class LibusbDfuTransport : public DfuTransport
{
public:
    explicit LibusbDfuTransport (libusb_device_handle* handle, unsigned int timeoutMs = 10000);

    int claimInterface (int interfaceNumber) override;
    int releaseInterface (int interfaceNumber) override;
    int controlOut (uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                    const uint8_t* data, uint16_t length) override;
    int controlIn (uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                   uint8_t* data, uint16_t length) override;

private:
    libusb_device_handle* handle;
    unsigned int timeoutMs;
};

enum class DfuOutcome
{
    success,         // every block, the closing block and their status replies were accepted
    emptyImage,      // nothing to send; nothing was sent
    noDevice,        // the device is not open
    claimFailed,     // "Error claiming interface %d %d" was written; nothing was sent
    notIdle,         // the device could not be brought back to dfuIDLE (its DFU_ABORT or
                     // DFU_CLRSTATUS failed, or it still reported another state); no block was sent
    blockFailed,     // a block (full or short) was not accepted in whole
    statusFailed,    // a DFU_GETSTATUS request failed or answered with fewer than 6 bytes
    deviceError,     // the device reported a bStatus other than OK after a block
    endFailed,       // the zero-length block was not accepted
    stopped,         // the caller asked to stop
    unexpectedState, // after a block the device reported a state other than dfuDNLOAD-IDLE or
                     // dfuDNBUSY (deviceState names it)
    busyTooLong,     // the device still reported dfuDNBUSY when the waits for one block reached
                     // dfuLongestBusy
    imageTooLarge,   // more than dfuMaxBlocks blocks; nothing was sent
};

struct DfuResult
{
    DfuOutcome outcome = DfuOutcome::emptyImage;
    int libusbResult = 0;     // result of the transfer that failed
    int deviceStatus = 0;     // bStatus of the last status reply
    int deviceState = -1;     // bState of the last status reply, -1 before any
    size_t bytesAccepted = 0; // image bytes the device took
    long block = -1;          // the block being sent or confirmed when it failed; -1 before any
    bool closing = false;     // it failed at the zero-length closing block or its status

    bool ok() const noexcept { return outcome == DfuOutcome::success; }
};

struct DfuCallbacks
{
    // 0 at the start, then the share of the full blocks sent, (n + 1) / full blocks in single
    // precision; 1.0 at the end of a successful image without full blocks. Called on the
    // downloading thread.
    std::function<void (double)> progress;
    // Checked after each full block and during every pause, at least every stopCheckInterval (a
    // busy device's poll waits, the pause before the closing block); true ends the run as stopped
    // with the device left open. The pause before closing a written device only gets shorter.
    StopRequest shouldStop;
    // Called once the outcome is known, before the closing pause and before the device is closed
    // (runDfuUpdate). Not called for emptyImage, noDevice and claimFailed.
    std::function<void (const DfuResult&)> outcome;
    // The download's diagnostic lines ("DFU device state: 5", "ERROR: -9" on the output channel,
    // "Error claiming interface 0 -5" on the error channel), each with its newline. When empty they
    // go to standard output and standard error, where the window has always written them; a front
    // end that owns standard output passes its own.
    LogFunction log;
    // The 1-second pause before the closing block, the 0.2-second pause before closing and the
    // poll time-outs of a busy device.
    WaitFunction wait = sleepFor;
};

// The download itself on any transport: refuses an image of more than dfuMaxBlocks blocks, claims
// the interface, asks for the device's state and brings it back to dfuIDLE if needed (DFU_ABORT,
// or DFU_CLRSTATUS from dfuERROR, then DFU_GETSTATUS again), so that block 0 starts a new image
// rather than extending one left unfinished by an earlier run; then sends the image straight from
// `image` and closes with the zero-length block and 0xF3. After each block the status is asked
// again while the device reports dfuDNBUSY, each time after its bwPollTimeout (at most
// dfuLongestPoll, dfuLongestBusy in all for the block). Leaves the interface claimed.
DfuResult downloadDfuImage (DfuTransport& transport, int interfaceNumber,
                            const uint8_t* image, size_t size, const DfuCallbacks& callbacks);

} // namespace tevra
