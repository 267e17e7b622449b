#include "TarvoCore.h"

#include "Descriptors.h"

#include <algorithm>
#include <cstring>

namespace vusb
{

namespace
{
// DFU functional descriptor attributes.
constexpr uint8_t canDownload = 0x01, canUpload = 0x02, manifestationTolerant = 0x04, willDetach = 0x08;

constexpr uint8_t classOut = 0x21, classIn = 0xA1;
constexpr uint8_t switchToDfu = 0xF2, restartNormal = 0xF3;

UsbIdentity tarvoNormal (const TarvoConfig& c, uint16_t bcd)
{
    DeviceInfo info { c.vendorId, c.normalProductId, bcd, 1, 2, uint8_t (c.serial ? 3 : 0) };
    ConfigBuilder config;
    config.usbMidi (0, 0x01, 0x81, bulkMaxPacket (c.timing))
        .interface (TarvoPro::Private::runtimeInterface, 0, 0xFE, 0x01, 0x01, 4)
        .raw (dfuFunctional (canDownload | canUpload | manifestationTolerant | willDetach, 1000, c.transferSize));
    return makeIdentity (deviceDescriptor (info), config.finish(),
                         { "", c.manufacturer, c.product, c.serial.value_or (""), c.product + " DFU" });
}

UsbIdentity tarvoDfu (const TarvoConfig& c)
{
    DeviceInfo info { c.vendorId, c.dfuProductId, c.bcdDevice, 1, 2, uint8_t (c.serial ? 3 : 0) };
    ConfigBuilder config;
    config.interface (TarvoPro::Private::dfuInterface, 0, 0xFE, 0x01, 0x02, 4)
        .raw (dfuFunctional (canDownload | canUpload | manifestationTolerant, 1000, c.transferSize));
    return makeIdentity (deviceDescriptor (info), config.finish(),
                         { "", c.manufacturer, c.product, c.serial.value_or (""), c.product + " Firmware" });
}

bool reply (const std::vector<uint8_t>& bytes, const Setup& s, uint8_t* data, size_t& actual)
{
    actual = std::min<size_t> (bytes.size(), s.length);
    std::memcpy (data, bytes.data(), actual);
    return true;
}
} // namespace

TarvoPro::Private::Private (TestbedContext& testbed, std::string deviceName, int devicePort, TarvoConfig c)
    : DeviceCore (testbed, std::move (deviceName), devicePort, c.timing),
      config (std::move (c)),
      normalBcd (config.bcdDevice),
      normalId (tarvoNormal (config, normalBcd)),
      dfuId (tarvoDfu (config)),
      mode (config.startMode)
{
}

void TarvoPro::Private::rebuildNormalIdentity()
{
    normalId = tarvoNormal (config, normalBcd);
}

bool TarvoPro::Private::handleRequest (const Setup& s, uint8_t* data, size_t& actual)
{
    // Interface-directed GET_DESCRIPTOR for the DFU functional descriptor.
    if (s.type() == 0 && s.request == 6 && s.recipient() == 1 && (s.value >> 8) == 0x21)
    {
        const uint8_t interface = mode == TarvoMode::Normal ? runtimeInterface : dfuInterface;
        if (s.index != interface)
            return false;
        const auto& config = identity().config;
        const size_t at = config.size() - 9; // the functional descriptor ends the configuration
        return reply ({ config.begin() + std::ptrdiff_t (at), config.end() }, s, data, actual);
    }
    return mode == TarvoMode::Normal ? normalRequest (s, data, actual) : dfuRequest (s, data, actual);
}

bool TarvoPro::Private::normalRequest (const Setup& s, uint8_t* data, size_t& actual)
{
    if (s.index != runtimeInterface)
        return false;
    if (s.requestType == classOut && (s.request == switchToDfu || s.request == dfu::DETACH))
    {
        // The instrument acknowledges, drops off the bus and comes back in DFU mode.
        ++switches;
        nextMode = TarvoMode::Dfu;
        scheduleReconnect (config.returnsInDfuMode ? int (config.switchDelay.count()) : -1);
        return true;
    }
    if (s.requestType == classIn && s.request == dfu::GETSTATUS)
        return reply ({ dfu::OK, 0, 0, 0, dfu::appIDLE, 0 }, s, data, actual);
    if (s.requestType == classIn && s.request == dfu::GETSTATE)
        return reply ({ dfu::appIDLE }, s, data, actual);
    return false;
}

bool TarvoPro::Private::stall()
{
    state = dfu::dfuERROR;
    status = dfu::errSTALLEDPKT;
    return false;
}

bool TarvoPro::Private::download (const Setup& s, const uint8_t* data)
{
    if (state == dfu::dfuIDLE && s.length > 0)
    {
        // A new download replaces the previous image.
        memory.clear();
        blocks.clear();
        sessionBlocks = 0;
        downloadComplete = false;
    }
    else if (state != dfu::dfuDNLOAD_IDLE)
        return stall();
    if (s.length > config.transferSize)
        return stall();

    blocks.push_back ({ s.value, s.length });
    const unsigned index = sessionBlocks++;
    if (statusError && statusError->second == index)
    {
        // The block is refused; the status request that follows reports it.
        status = statusError->first;
        state = dfu::dfuERROR;
        statusError.reset();
        return true;
    }
    if (s.length == 0)
    {
        // The image is complete; manifestation is reported by the next
        // status requests.
        state = dfu::dfuMANIFEST_SYNC;
        manifestPending = true;
        downloadComplete = true;
        return true;
    }
    if (memory.size() + s.length > config.memoryCapacity)
    {
        status = dfu::errADDRESS;
        state = dfu::dfuERROR;
        return true;
    }
    memory.insert (memory.end(), data, data + s.length);
    state = dfu::dfuDNLOAD_SYNC;
    busyLeft = config.busyPolls;
    busyTime = config.busyPollTimeout;
    if (busyLeft == 0 && timing == Timing::fullSpeed)
    {
        busyLeft = 1;
        busyTime = fullSpeed::flashPollTimeout (s.length);
    }
    return true;
}

bool TarvoPro::Private::dfuRequest (const Setup& s, uint8_t* data, size_t& actual)
{
    if (s.index != dfuInterface)
        return false;
    if (state == dfu::dfuDNBUSY)
    {
        // Writing: a DFU 1.1 device answers nothing until the poll time it reported has passed.
        if (std::chrono::steady_clock::now() < busyUntil)
        {
            ++tooEarly;
            return stall();
        }
        state = dfu::dfuDNLOAD_SYNC;
    }
    if (s.requestType == classOut)
    {
        switch (s.request)
        {
            case restartNormal:
                ++restarts;
                nextMode = TarvoMode::Normal;
                scheduleReconnect (config.returnsAfterUpdate ? int (config.switchDelay.count()) : -1);
                return true;
            case dfu::DNLOAD:
                return download (s, data);
            case dfu::CLRSTATUS:
                if (state != dfu::dfuERROR)
                    return stall();
                state = dfu::dfuIDLE;
                status = dfu::OK;
                return true;
            case dfu::ABORT:
                if (state == dfu::dfuERROR || state == dfu::dfuMANIFEST)
                    return stall();
                state = dfu::dfuIDLE;
                return true;
            default:
                return stall();
        }
    }
    if (s.requestType == classIn)
    {
        switch (s.request)
        {
            case dfu::GETSTATUS:
            {
                uint8_t reported = state;
                uint32_t pollTimeout = 0;
                if (state == dfu::dfuDNLOAD_SYNC && busyLeft > 0)
                {
                    // The poll time counts from when the host has the answer.
                    --busyLeft;
                    ++busyAnswered;
                    pollTimeout = uint32_t (busyTime.count());
                    busyUntil = transferEnd() + busyTime;
                    reported = state = dfu::dfuDNBUSY;
                }
                else if (state == dfu::dfuDNLOAD_SYNC)
                    reported = state = dfu::dfuDNLOAD_IDLE; // the block is already written
                else if (state == dfu::dfuMANIFEST_SYNC && manifestPending)
                {
                    // Manifestation runs once, then the (tolerant) device
                    // answers dfuIDLE on the next status request.
                    manifestPending = false;
                    reported = dfu::dfuMANIFEST;
                }
                else if (state == dfu::dfuMANIFEST_SYNC)
                    reported = state = dfu::dfuIDLE;
                return reply ({ status, uint8_t (pollTimeout), uint8_t (pollTimeout >> 8), uint8_t (pollTimeout >> 16),
                                reported, 0 }, s, data, actual);
            }
            case dfu::GETSTATE:
                return reply ({ state }, s, data, actual);
            case dfu::UPLOAD:
            {
                if (state == dfu::dfuIDLE)
                    uploadOffset = 0;
                else if (state != dfu::dfuUPLOAD_IDLE)
                    return stall();
                const size_t n = std::min<size_t> (s.length, memory.size() - std::min (uploadOffset, memory.size()));
                if (n > 0)
                    std::memcpy (data, memory.data() + uploadOffset, n);
                uploadOffset += n;
                actual = n;
                state = n < s.length ? dfu::dfuIDLE : dfu::dfuUPLOAD_IDLE;
                return true;
            }
            default:
                return stall();
        }
    }
    return false;
}

void TarvoPro::Private::onUnplugged()
{
    if (nextMode)
    {
        if (*nextMode == TarvoMode::Normal && mode == TarvoMode::Dfu && downloadComplete)
        {
            normalBcd = config.bcdDeviceAfterUpdate;
            rebuildNormalIdentity();
        }
        mode = *nextMode;
        nextMode.reset();
    }
    // A re-enumeration and a pulled cable both power the instrument down: its DFU state machine
    // starts over, in the mode it was in, with the memory it holds.
    state = dfu::dfuIDLE;
    status = dfu::OK;
    manifestPending = false;
    downloadComplete = false;
    uploadOffset = 0;
    busyLeft = 0;
}

void TarvoPro::Private::clearDeviceFaults()
{
    statusError.reset();
}

// ---------------------------------------------------------------------------

TarvoPro::TarvoPro (std::unique_ptr<DeviceCore> core, Private& state)
    : VirtualDevice (state.name, std::move (core)), p (state)
{
}

const TarvoConfig& TarvoPro::config() const
{
    return p.config;
}

TarvoMode TarvoPro::mode() const
{
    std::lock_guard<std::mutex> lock (p.mutex);
    return p.mode;
}

bool TarvoPro::waitForMode (TarvoMode wanted, std::chrono::milliseconds timeout) const
{
    return waitUntil ([&] {
        std::lock_guard<std::mutex> lock (p.mutex);
        return p.mode == wanted && p.current != nullptr;
    }, timeout);
}

std::vector<uint8_t> TarvoPro::memory() const
{
    std::lock_guard<std::mutex> lock (p.mutex);
    return p.memory;
}

void TarvoPro::setMemory (std::vector<uint8_t> bytes)
{
    std::lock_guard<std::mutex> lock (p.mutex);
    p.memory = std::move (bytes);
}

std::vector<TarvoPro::Block> TarvoPro::downloadBlocks() const
{
    std::lock_guard<std::mutex> lock (p.mutex);
    return p.blocks;
}

uint8_t TarvoPro::dfuState() const
{
    std::lock_guard<std::mutex> lock (p.mutex);
    return p.mode == TarvoMode::Normal ? uint8_t (dfu::appIDLE) : p.state;
}

uint8_t TarvoPro::dfuStatus() const
{
    std::lock_guard<std::mutex> lock (p.mutex);
    return p.status;
}

unsigned TarvoPro::switchCount() const
{
    std::lock_guard<std::mutex> lock (p.mutex);
    return p.switches;
}

unsigned TarvoPro::restartCount() const
{
    std::lock_guard<std::mutex> lock (p.mutex);
    return p.restarts;
}

void TarvoPro::setSwitchDelay (std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock (p.mutex);
    p.config.switchDelay = delay;
}

void TarvoPro::setReturnsInDfuMode (bool returns)
{
    std::lock_guard<std::mutex> lock (p.mutex);
    p.config.returnsInDfuMode = returns;
}

void TarvoPro::setReturnsAfterUpdate (bool returns)
{
    std::lock_guard<std::mutex> lock (p.mutex);
    p.config.returnsAfterUpdate = returns;
}

void TarvoPro::setBcdDeviceAfterUpdate (uint16_t bcd)
{
    std::lock_guard<std::mutex> lock (p.mutex);
    p.config.bcdDeviceAfterUpdate = bcd;
}

void TarvoPro::injectDfuStatusError (uint8_t dfuStatusCode, unsigned afterBlock)
{
    std::lock_guard<std::mutex> lock (p.mutex);
    p.statusError = std::make_pair (dfuStatusCode, afterBlock);
}

void TarvoPro::setBusy (unsigned polls, std::chrono::milliseconds pollTimeout)
{
    std::lock_guard<std::mutex> lock (p.mutex);
    p.config.busyPolls = polls;
    p.config.busyPollTimeout = pollTimeout;
}

unsigned TarvoPro::tooEarlyRequests() const
{
    std::lock_guard<std::mutex> lock (p.mutex);
    return p.tooEarly;
}

unsigned TarvoPro::busyAnswers() const
{
    std::lock_guard<std::mutex> lock (p.mutex);
    return p.busyAnswered;
}

void TarvoPro::clearFaults()
{
    VirtualDevice::clearFaults();
}

} // namespace vusb
