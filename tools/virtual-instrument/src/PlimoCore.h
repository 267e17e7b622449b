// Internal: the "Plimo" emulation behind vusb::Plimo.
#pragma once

#include "DeviceCore.h"
#include "vusb/Plimo.h"

#include <random>

namespace vusb
{

struct Plimo::Private : DeviceCore
{
    static constexpr uint8_t rpcInterface = 2;
    static constexpr uint8_t rpcOut = 0x02;
    static constexpr uint8_t rpcIn = 0x82;

    Private (TestbedContext& bed, std::string name, int port, PlimoConfig config);

    const UsbIdentity& identity() const override { return id; }
    bool handleRequest (const Setup&, uint8_t*, size_t&) override { return false; }
    int claimCheck (unsigned interface) override;
    int bulkOut (uint8_t endpoint, const uint8_t* data, size_t length) override;
    void onUnplugged() override;
    void clearDeviceFaults() override;

    void execute();
    std::vector<uint8_t> rangeTable() const;
    void reply (uint16_t command, uint16_t status, const std::vector<uint8_t>& payload, bool longForm);
    void writeFlash (uint64_t byteAddress, const uint8_t* data, size_t length);
    std::vector<uint8_t> readFlash (uint64_t byteAddress, size_t length) const;

    struct ArmedReplyFault
    {
        RpcResponseFault fault;
        unsigned seen = 0;
    };

    PlimoConfig config;
    UsbIdentity id;
    bool inDataPhase = false;
    unsigned chunksLeft = 0;
    RpcCommandRecord request;
    std::vector<uint8_t> requestData;
    uint64_t wordAddress = 0;
    std::map<uint64_t, std::vector<uint8_t>> flash; // byte address -> contiguous bytes
    std::vector<RpcCommandRecord> log;
    unsigned finishes = 0;
    bool busy = false;
    bool silent = false;
    std::optional<std::vector<uint8_t>> tableOverride;
    std::vector<ArmedReplyFault> replyFaults;
    std::mt19937 random { 0x504C494D };
};

} // namespace vusb
