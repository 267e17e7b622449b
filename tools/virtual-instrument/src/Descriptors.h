// Internal: USB descriptor building and the umockdev device record.
#pragma once

#include "DeviceCore.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vusb
{

struct DeviceInfo
{
    uint16_t vendorId = 0, productId = 0, bcdDevice = 0;
    uint8_t manufacturer = 0, product = 0, serial = 0; // string indexes
};

// Standard 18-byte device descriptor of a USB 2.0 device whose class is
// given per interface.
std::vector<uint8_t> deviceDescriptor (const DeviceInfo& info);

// Builds a configuration descriptor set piece by piece; finish() fills in
// wTotalLength and bNumInterfaces.
class ConfigBuilder
{
public:
    ConfigBuilder& interface (uint8_t number, uint8_t endpoints, uint8_t cls, uint8_t subclass,
                              uint8_t protocol, uint8_t stringIndex);
    ConfigBuilder& endpoint (uint8_t address, uint8_t attributes, uint16_t maxPacket, bool audio = false);
    ConfigBuilder& raw (std::vector<uint8_t> bytes);
    // Audio control + MIDI streaming interfaces (numbers first, first + 1)
    // with one embedded IN/OUT jack pair on bulk endpoints `out` and `in`.
    ConfigBuilder& usbMidi (uint8_t first, uint8_t out, uint8_t in, uint16_t maxPacket);
    std::vector<uint8_t> finish() const;

private:
    std::vector<uint8_t> body;
    uint8_t interfaceCount = 0;
};

std::vector<uint8_t> dfuFunctional (uint8_t attributes, uint16_t detachTimeout, uint16_t transferSize);
std::vector<uint8_t> stringDescriptor (const std::string& text);
std::vector<uint8_t> deviceQualifier (const std::vector<uint8_t>& device);
std::vector<InterfaceInfo> parseInterfaces (const std::vector<uint8_t>& config);

// Completes an identity: parses the interfaces of its configuration.
UsbIdentity makeIdentity (std::vector<uint8_t> device, std::vector<uint8_t> config,
                          std::vector<std::string> strings);

// umockdev record (P:/E:/A:/H: lines) of a plugged device; speed in Mbit/s (12 or 480).
std::string deviceRecord (const UsbIdentity& id, const std::string& sysPath, const std::string& devnode,
                          int address, int port, int speed);

// Largest bulk packet: 64 bytes at full speed, 512 at high speed.
inline uint16_t bulkMaxPacket (Timing timing)
{
    return timing == Timing::fullSpeed ? 64 : 512;
}

} // namespace vusb
