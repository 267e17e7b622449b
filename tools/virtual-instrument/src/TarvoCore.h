// Internal: the "Tarvo Pro" emulation behind vusb::TarvoPro.
#pragma once

#include "DeviceCore.h"
#include "vusb/TarvoPro.h"

namespace vusb
{

struct TarvoPro::Private : DeviceCore
{
    static constexpr uint8_t runtimeInterface = 2; // after the two MIDI interfaces
    static constexpr uint8_t dfuInterface = 0;

    Private (TestbedContext& bed, std::string name, int port, TarvoConfig config);

    const UsbIdentity& identity() const override { return mode == TarvoMode::Normal ? normalId : dfuId; }
    bool handleRequest (const Setup& setup, uint8_t* data, size_t& actual) override;
    void onUnplugged() override;
    void clearDeviceFaults() override;

    bool normalRequest (const Setup& s, uint8_t* data, size_t& actual);
    bool dfuRequest (const Setup& s, uint8_t* data, size_t& actual);
    bool download (const Setup& s, const uint8_t* data);
    bool stall(); // a refused request puts a DFU device into dfuERROR
    void rebuildNormalIdentity();

    TarvoConfig config;
    uint16_t normalBcd;
    UsbIdentity normalId, dfuId;
    TarvoMode mode;
    std::optional<TarvoMode> nextMode;

    uint8_t state = dfu::dfuIDLE;
    uint8_t status = dfu::OK;
    bool manifestPending = false;
    bool downloadComplete = false; // manifested during this DFU session
    std::vector<uint8_t> memory;
    std::vector<TarvoPro::Block> blocks;
    unsigned sessionBlocks = 0;
    size_t uploadOffset = 0;
    std::optional<std::pair<uint8_t, unsigned>> statusError; // status, after block
    unsigned busyLeft = 0;                                   // busy answers still to come for this block
    std::chrono::milliseconds busyTime { 0 };                // the poll time they report
    unsigned busyAnswered = 0;
    std::chrono::steady_clock::time_point busyUntil;        // end of the current dfuDNBUSY
    unsigned tooEarly = 0;
    unsigned switches = 0, restarts = 0;
};

} // namespace vusb
