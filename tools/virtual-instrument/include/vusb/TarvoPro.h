// Emulated "Tarvo Pro": in normal mode (0x1ACC:0x1AA5) a USB MIDI instrument
// with a DFU runtime interface; the class request 0xF2 (or DFU_DETACH) makes it
// disconnect and come back as a USB DFU 1.1 device (0x1ACC:0x1AA6). In DFU mode
// the class request 0xF3 restarts it in normal mode with its new release number.
#pragma once

#include "vusb/VirtualDevice.h"

#include <optional>

namespace vusb
{

enum class TarvoMode { Normal, Dfu };

// USB DFU 1.1 states and status codes as reported by DFU_GETSTATUS.
namespace dfu
{
enum State : uint8_t
{
    appIDLE = 0, appDETACH = 1, dfuIDLE = 2, dfuDNLOAD_SYNC = 3, dfuDNBUSY = 4,
    dfuDNLOAD_IDLE = 5, dfuMANIFEST_SYNC = 6, dfuMANIFEST = 7, dfuMANIFEST_WAIT_RESET = 8,
    dfuUPLOAD_IDLE = 9, dfuERROR = 10,
};
enum Status : uint8_t
{
    OK = 0x00, errTARGET = 0x01, errFILE = 0x02, errWRITE = 0x03, errERASE = 0x04,
    errCHECK_ERASED = 0x05, errPROG = 0x06, errVERIFY = 0x07, errADDRESS = 0x08,
    errNOTDONE = 0x09, errFIRMWARE = 0x0A, errVENDOR = 0x0B, errUSBR = 0x0C, errPOR = 0x0D,
    errUNKNOWN = 0x0E, errSTALLEDPKT = 0x0F,
};
enum Request : uint8_t
{
    DETACH = 0, DNLOAD = 1, UPLOAD = 2, GETSTATUS = 3, CLRSTATUS = 4, GETSTATE = 5, ABORT = 6,
};
} // namespace dfu

struct TarvoConfig
{
    uint16_t vendorId = 0x1ACC;
    uint16_t normalProductId = 0x1AA5;
    uint16_t dfuProductId = 0x1AA6;
    uint16_t bcdDevice = 0x0102;
    uint16_t bcdDeviceAfterUpdate = 0x0103; // reported after 0xF3 following a download
    std::string manufacturer = "Tevra";
    std::string product = "Tarvo Pro";
    std::optional<std::string> serial = std::string ("TP1AA5000017");
    TarvoMode startMode = TarvoMode::Normal;
    std::chrono::milliseconds switchDelay { 300 }; // absent time between the two identities
    bool returnsInDfuMode = true;                  // false: gone for good after the switch
    bool returnsAfterUpdate = true;                // false: gone for good after the closing 0xF3
    uint16_t transferSize = 2060;                  // wTransferSize of the DFU functional descriptor
    size_t memoryCapacity = 32u << 20;             // downloads beyond this end in errADDRESS
    // Busy mode: the first busyPolls DFU_GETSTATUS after each block of data report dfuDNBUSY with
    // bwPollTimeout = busyPollTimeout; until that time has passed the device answers no request
    // (a DNLOAD or GETSTATUS sent too early stalls and leaves it in dfuERROR). 0: never busy.
    unsigned busyPolls = 0;
    std::chrono::milliseconds busyPollTimeout { 0 };
    bool plugged = true;                           // attach when created
    // With Timing::fullSpeed the first DFU_GETSTATUS after each block reports dfuDNBUSY with
    // the time its flash takes (fullSpeed::flashPollTimeout) and the device keeps to it as in
    // busy mode; busyPolls, when set, still decides instead.
    Timing timing = Timing::instant;
};

class TarvoPro : public VirtualDevice
{
public:
    const TarvoConfig& config() const;

    TarvoMode mode() const;
    // Blocks until the device is plugged in the given mode (true) or the time-out passes.
    bool waitForMode (TarvoMode mode, std::chrono::milliseconds timeout = std::chrono::seconds (5)) const;

    // Device memory: the blocks of the last download, appended in arrival order.
    std::vector<uint8_t> memory() const;
    void setMemory (std::vector<uint8_t> bytes); // e.g. to test DFU_UPLOAD
    // wValue and length of every DFU_DNLOAD received, zero-length one included.
    struct Block { uint16_t blockNumber; size_t length; };
    std::vector<Block> downloadBlocks() const;

    uint8_t dfuState() const;
    uint8_t dfuStatus() const;
    unsigned switchCount() const;  // normal -> DFU switches performed
    unsigned restartCount() const; // DFU -> normal restarts performed (0xF3)

    // Behaviour switches (take effect on the next switch / request).
    void setSwitchDelay (std::chrono::milliseconds delay);
    void setReturnsInDfuMode (bool returns);
    void setReturnsAfterUpdate (bool returns);
    void setBcdDeviceAfterUpdate (uint16_t bcd);
    // The DFU_GETSTATUS that follows the download of block `afterBlock`
    // (counted from 0 in this session; the zero-length block counts as the
    // last) reports `status` with state dfuERROR; further DNLOADs stall until
    // DFU_CLRSTATUS. Typical statuses: dfu::errWRITE, dfu::errVERIFY.
    void injectDfuStatusError (uint8_t status, unsigned afterBlock = 0);
    // Busy mode (see TarvoConfig::busyPolls); 0 polls turns it off.
    void setBusy (unsigned polls, std::chrono::milliseconds pollTimeout);
    // Requests that arrived while the device was busy (each one stalled).
    unsigned tooEarlyRequests() const;
    // DFU_GETSTATUS answers that reported dfuDNBUSY.
    unsigned busyAnswers() const;
    void clearFaults() override;

    struct Private;

private:
    friend class Testbed;
    TarvoPro (std::unique_ptr<DeviceCore> core, Private& state);
    Private& p;
};

} // namespace vusb
