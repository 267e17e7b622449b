// Every attached instrument at once, and the way to one of them for a write: found again by bus
// path and serial, a normal-mode "Tarvo Pro" switched into DFU mode (the only switch there is,
// DfuDevice's) and opened at that bus path, then written through the engine (WriteEngine.h).
// The write session (WriteSession.h) runs it for both front ends.
#pragma once

#include "Attachment.h"
#include "WriteEngine.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tevra
{
enum class InstrumentMode
{
    normal,  // a "Tarvo Pro" running its firmware; switched to DFU mode for a write
    dfu,     // a "Tarvo Pro" in DFU mode
    rpc,     // a "Plimo" (its RPC interface), or an unknown device with that interface
};

// "normal", "dfu", "rpc".
const char* modeId (InstrumentMode mode);

struct RangeSummary
{
    std::string name;
    uint64_t start = 0;          // first word address
    uint64_t end = 0;            // end word address, exclusive
    uint32_t pageSizeWords = 0;

    // Bytes an image may have to fit.
    uint64_t capacityBytes() const;
};

struct Instrument
{
    Attachment attachment;           // model (empty: unknown), bus path, serial (may be empty), address
    InstrumentMode mode = InstrumentMode::normal;
    std::string version;             // release as "0.1.0.2"; empty when it could not be read
    std::vector<RangeSummary> ranges;  // a "Plimo"'s memory ranges, in the device's order
    bool openable = true;            // false: attached, but this user may not open it
    bool inUse = false;              // another program holds the interface a write needs
    uint16_t vendorId = 0;
    uint16_t productId = 0;

    const std::string& model() const { return attachment.model; }

    // False for a device with the RPC interface that is none of our models: never written.
    bool known() const { return ! attachment.model.empty(); }
};

// Every instrument attached now, "Plimo"s first, then the "Tarvo Pro"s, then unknown devices
// with the RPC interface, each in bus-path order; nothing is switched or written. Instruments
// that may not be opened are listed with openable false (their model from their ids, serial and
// version unknown); those another program holds are listed with inUse (a "Plimo" without its
// ranges, which cannot be read then).
std::vector<Instrument> listInstruments();

// The bus path of every attached instrument of a known model, in either mode, sorted. Nothing is
// opened, so it is quick and safe while another program writes one (shell completion asks it).
std::vector<std::string> attachedBusPaths();

// Whether the text names the instrument: its bus path or its serial number.
bool namesInstrument (const Instrument& instrument, const std::string& busPathOrSerial);

// What is written where: for a "Plimo" the index of its range; a "Tarvo Pro" takes one image.
struct WriteTarget
{
    int rangeIndex = 0;
    std::string name;  // as recorded ("firmware", "soundbank", a range's); empty: the range's name
};

// The range of a "Plimo" a target word names: "firmware" is its first range, "soundbank" its
// second, else a range of that name. -1 when there is none.
int rangeIndexFor (const Instrument& instrument, const std::string& target);

// Bytes the target takes (never more than maxImageBytes, LocalImage.h); 0 when the target does
// not exist.
uint64_t targetCapacity (const Instrument& instrument, const WriteTarget& target);

// Whether the image fits the target: a "Plimo" range by its size, a "Tarvo Pro" by the DFU block
// numbers.
bool imageFits (const Instrument& instrument, const WriteTarget& target, uint64_t size);

// Writes the image into the instrument found by listInstruments(), found again by its bus path
// (and serial): a "Plimo" range through RPC, a "Tarvo Pro" through DFU after switching one in
// normal mode. An image that does not fit, an unknown device and one in use by another program
// are refused before anything is sent.
// reached, when given, is called once the instrument has been reached, before its write starts.
WriteReport writeInstrument (const Instrument& instrument, const WriteTarget& target,
                             const uint8_t* image, size_t size, const WriteCallbacks& callbacks,
                             const std::function<void()>& reached = {});
} // namespace tevra
