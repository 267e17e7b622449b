// Emulated "Plimo" in RPC mode: a USB MIDI instrument (audio control + MIDI
// streaming interfaces) with a vendor-specific RPC interface (class 0xFF,
// subclass 0x44, protocol 0, one bulk IN and one bulk OUT endpoint, interface
// string "Plimo (RPC)") that answers the request/response protocol and keeps
// an emulated flash memory.
#pragma once

#include "vusb/VirtualDevice.h"

#include <map>
#include <optional>

namespace vusb
{

// One named memory range as reported by GetRanges. Addresses count 16-bit
// words in units of 65536 words (the table's own encoding).
struct PlimoRange
{
    std::string name;   // at most 12 characters are reported
    uint16_t start = 0; // first word address / 65536
    uint16_t end = 0;   // end word address (exclusive) / 65536
    uint16_t word2 = 0; // the record's third word (format 1 only)

    uint64_t startWord() const { return uint64_t (start) * 65536; }
    uint64_t endWord() const { return uint64_t (end) * 65536; }
    uint64_t startByte() const { return startWord() * 2; }
};

struct PlimoConfig
{
    uint16_t vendorId = 0x1ACC;
    uint16_t productId = 0x1A87;
    uint16_t bcdDevice = 0x0102;
    std::string manufacturer = "Tevra";
    std::string product = "Plimo";
    std::optional<std::string> serial = std::string ("PL1A87000042"); // nullopt: no serial string
    std::string rpcInterfaceString = "Plimo (RPC)";
    uint16_t pageSizeWords = 256;
    int rangeTableFormat = 1; // 1: 24-byte records, 0: 16-byte records
    std::vector<PlimoRange> ranges = {
        { "firmware", 0x0000, 0x0008, 0x0001 },
        { "sound", 0x0008, 0x0108, 0x0002 },
        { "settings", 0x0108, 0x0109, 0x0003 },
    };
    // The status word every reply to a command carries (command -> status), in place of the
    // one the command's own check gives; the command still runs as it would. A status with no
    // meaning to the client (its meaning on the real instrument is not known).
    std::map<uint16_t, uint16_t> replyStatus;
    bool plugged = true; // attach when created
    // With Timing::fullSpeed the bulk endpoints take 64-byte packets and the
    // answer to WritePages comes once its pages are programmed.
    Timing timing = Timing::instant;
};

// One request as the device decoded it.
struct RpcCommandRecord
{
    uint16_t command = 0;
    std::vector<uint16_t> params;
    uint16_t chunkLength = 0;
    uint16_t chunkCount = 0;
    size_t dataBytes = 0;     // bytes received in the data phase
    uint64_t wordAddress = 0; // the device's current word address when the command ran
};

enum class RpcReplyFault
{
    Garbage,   // a reply of the normal length whose tag is neither "St" nor "st"
    Truncated, // only the first `truncateTo` bytes of the reply (0: half); later IN reads get 0 bytes
    BadStatus, // the normal reply with `status` in the status word
    NoReply,   // the request is taken but the reply never comes (IN transfer stays pending)
};

struct RpcResponseFault
{
    RpcReplyFault kind = RpcReplyFault::Garbage;
    uint16_t command = 0; // 0: any command
    unsigned nth = 1;     // the nth matching command from now on
    size_t truncateTo = 0;
    uint16_t status = 0x0001;
};

class Plimo : public VirtualDevice
{
public:
    const PlimoConfig& config() const;

    // Emulated flash, byte addressed (byte address = word address * 2).
    // Bytes never written read as 0xFF.
    std::vector<uint8_t> flash (uint64_t byteAddress, size_t length) const;
    // Contiguous written areas: byte address -> bytes.
    std::map<uint64_t, std::vector<uint8_t>> writtenFlash() const;
    size_t flashBytesWritten() const;
    void eraseFlash();

    uint64_t currentWordAddress() const;

    // Every complete request in arrival order.
    std::vector<RpcCommandRecord> commandLog() const;
    void clearCommandLog();
    // Number of FinishProgramming commands received.
    unsigned finishCount() const;

    // Behaviour switches.
    void setRangeTableFormat (int format);
    // Replaces the GetRanges payload by raw bytes (for malformed tables);
    // an empty optional restores the table built from the ranges.
    void setRangeTablePayload (std::optional<std::vector<uint8_t>> payload);
    // Claiming the RPC interface fails with EBUSY, as when another program holds it.
    void setRpcInterfaceBusy (bool busy);
    // Requests are taken but never answered: every read of the RPC interface stays pending
    // until the client gives up (its transfer time-out) or the device is unplugged.
    void setRpcSilent (bool silent);
    void injectResponseFault (const RpcResponseFault& fault);
    void clearFaults() override;

    struct Private;

private:
    friend class Testbed;
    Plimo (std::unique_ptr<DeviceCore> core, Private& state);
    Private& p;
};

} // namespace vusb
