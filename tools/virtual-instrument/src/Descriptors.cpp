#include "Descriptors.h"

#include <cstdio>

namespace vusb
{

namespace
{
void put16 (std::vector<uint8_t>& v, uint16_t x)
{
    v.push_back (uint8_t (x & 0xFF));
    v.push_back (uint8_t (x >> 8));
}

std::string hex (const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve (bytes.size() * 2);
    for (uint8_t b : bytes)
    {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::string escaped (const std::string& text)
{
    std::string s;
    for (char c : text)
    {
        if (c == '\\')
            s += "\\\\";
        else if (c == '\n')
            s += "\\n";
        else
            s += c;
    }
    return s;
}
} // namespace

std::vector<uint8_t> deviceDescriptor (const DeviceInfo& info)
{
    std::vector<uint8_t> d { 18, 1 };
    put16 (d, 0x0200); // bcdUSB
    d.insert (d.end(), { 0, 0, 0, 64 }); // class per interface, EP0 max packet 64
    put16 (d, info.vendorId);
    put16 (d, info.productId);
    put16 (d, info.bcdDevice);
    d.insert (d.end(), { info.manufacturer, info.product, info.serial, 1 });
    return d;
}

ConfigBuilder& ConfigBuilder::interface (uint8_t number, uint8_t endpoints, uint8_t cls, uint8_t subclass,
                                         uint8_t protocol, uint8_t stringIndex)
{
    body.insert (body.end(), { 9, 4, number, 0, endpoints, cls, subclass, protocol, stringIndex });
    ++interfaceCount;
    return *this;
}

ConfigBuilder& ConfigBuilder::endpoint (uint8_t address, uint8_t attributes, uint16_t maxPacket, bool audio)
{
    body.insert (body.end(), { uint8_t (audio ? 9 : 7), 5, address, attributes });
    put16 (body, maxPacket);
    body.push_back (0); // bInterval
    if (audio)
        body.insert (body.end(), { 0, 0 }); // bRefresh, bSynchAddress
    return *this;
}

ConfigBuilder& ConfigBuilder::raw (std::vector<uint8_t> bytes)
{
    body.insert (body.end(), bytes.begin(), bytes.end());
    return *this;
}

ConfigBuilder& ConfigBuilder::usbMidi (uint8_t first, uint8_t out, uint8_t in, uint16_t maxPacket)
{
    const uint8_t ms = uint8_t (first + 1);
    // Audio control interface with its class-specific header naming the
    // MIDI streaming interface.
    interface (first, 0, 0x01, 0x01, 0x00, 0);
    raw ({ 9, 0x24, 0x01, 0x00, 0x01, 9, 0, 1, ms });
    // MIDI streaming interface: embedded and external jacks, two bulk endpoints.
    interface (ms, 2, 0x01, 0x03, 0x00, 0);
    const uint16_t msTotal = 7 + 6 + 6 + 9 + 9 + 9 + 5 + 9 + 5;
    raw ({ 7, 0x24, 0x01, 0x00, 0x01, uint8_t (msTotal & 0xFF), uint8_t (msTotal >> 8) });
    raw ({ 6, 0x24, 0x02, 0x01, 0x01, 0x00 });                   // MIDI IN jack, embedded, id 1
    raw ({ 6, 0x24, 0x02, 0x02, 0x02, 0x00 });                   // MIDI IN jack, external, id 2
    raw ({ 9, 0x24, 0x03, 0x01, 0x03, 0x01, 0x02, 0x01, 0x00 }); // MIDI OUT jack, embedded, id 3 <- 2
    raw ({ 9, 0x24, 0x03, 0x02, 0x04, 0x01, 0x01, 0x01, 0x00 }); // MIDI OUT jack, external, id 4 <- 1
    endpoint (out, 0x02, maxPacket, true);
    raw ({ 5, 0x25, 0x01, 0x01, 0x01 }); // feeds embedded IN jack 1
    endpoint (in, 0x02, maxPacket, true);
    raw ({ 5, 0x25, 0x01, 0x01, 0x03 }); // fed by embedded OUT jack 3
    return *this;
}

std::vector<uint8_t> ConfigBuilder::finish() const
{
    std::vector<uint8_t> c { 9, 2 };
    put16 (c, uint16_t (9 + body.size()));
    c.insert (c.end(), { interfaceCount, 1, 0, 0x80, 50 }); // config 1, bus powered, 100 mA
    c.insert (c.end(), body.begin(), body.end());
    return c;
}

std::vector<uint8_t> dfuFunctional (uint8_t attributes, uint16_t detachTimeout, uint16_t transferSize)
{
    std::vector<uint8_t> d { 9, 0x21, attributes };
    put16 (d, detachTimeout);
    put16 (d, transferSize);
    put16 (d, 0x0110); // DFU 1.1
    return d;
}

std::vector<uint8_t> stringDescriptor (const std::string& text)
{
    // UTF-8 to UTF-16LE (basic multilingual plane), at most 126 code units.
    std::vector<uint8_t> d { 0, 3 };
    for (size_t i = 0; i < text.size() && d.size() < 254;)
    {
        unsigned c = uint8_t (text[i]);
        size_t n = 1;
        if (c >= 0xE0 && i + 2 < text.size())
        {
            c = (c & 0x0F) << 12 | (uint8_t (text[i + 1]) & 0x3F) << 6 | (uint8_t (text[i + 2]) & 0x3F);
            n = 3;
        }
        else if (c >= 0xC0 && i + 1 < text.size())
        {
            c = (c & 0x1F) << 6 | (uint8_t (text[i + 1]) & 0x3F);
            n = 2;
        }
        put16 (d, uint16_t (c));
        i += n;
    }
    d[0] = uint8_t (d.size());
    return d;
}

std::vector<uint8_t> deviceQualifier (const std::vector<uint8_t>& device)
{
    return { 10, 6, device[2], device[3], device[4], device[5], device[6], device[7], 1, 0 };
}

std::vector<InterfaceInfo> parseInterfaces (const std::vector<uint8_t>& config)
{
    std::vector<InterfaceInfo> list;
    for (size_t i = 0; i + 1 < config.size() && config[i] >= 2; i += config[i])
    {
        if (config[i + 1] == 4 && i + 8 < config.size())
            list.push_back ({ config[i + 2], config[i + 5], config[i + 6], config[i + 7], {} });
        else if (config[i + 1] == 5 && i + 2 < config.size() && !list.empty())
            list.back().endpoints.push_back (config[i + 2]);
    }
    return list;
}

UsbIdentity makeIdentity (std::vector<uint8_t> device, std::vector<uint8_t> config, std::vector<std::string> strings)
{
    UsbIdentity id;
    id.device = std::move (device);
    id.config = std::move (config);
    id.strings = std::move (strings);
    id.interfaces = parseInterfaces (id.config);
    return id;
}

std::string deviceRecord (const UsbIdentity& id, const std::string& sysPath, const std::string& devnode,
                          int address, int port, int speed)
{
    char buf[512];
    std::string r = "P: " + sysPath.substr (4) + "\n"; // without the leading /sys
    std::snprintf (buf, sizeof buf,
                   "E: SUBSYSTEM=usb\n"
                   "E: DEVTYPE=usb_device\n"
                   "E: DRIVER=usb\n"
                   "E: DEVNAME=%s\n"
                   "E: BUSNUM=001\n"
                   "E: DEVNUM=%03d\n"
                   "E: PRODUCT=%x/%x/%x\n"
                   "E: TYPE=0/0/0\n"
                   "A: busnum=1\\n\n"
                   "A: devnum=%d\\n\n"
                   "A: devpath=%d\\n\n"
                   "A: bConfigurationValue=1\\n\n"
                   "A: bNumConfigurations=1\\n\n"
                   "A: bNumInterfaces=%2d\\n\n"
                   "A: bDeviceClass=00\\n\n"
                   "A: bMaxPacketSize0=64\\n\n"
                   "A: idVendor=%04x\\n\n"
                   "A: idProduct=%04x\\n\n"
                   "A: bcdDevice=%04x\\n\n"
                   "A: speed=%d\\n\n"
                   "A: version= 2.00\\n\n"
                   "A: maxchild=0\\n\n",
                   devnode.c_str(), address, id.vendorId(), id.productId(), id.bcdDevice(), address, port,
                   int (id.interfaces.size()), id.vendorId(), id.productId(), id.bcdDevice(), speed);
    r += buf;
    const char* names[] = { "manufacturer", "product", "serial" };
    for (int i = 0; i < 3; ++i)
    {
        const uint8_t index = id.device[size_t (14 + i)];
        if (index != 0 && index < id.strings.size())
            r += std::string ("A: ") + names[i] + "=" + escaped (id.strings[index]) + "\\n\n";
    }
    std::vector<uint8_t> descriptors = id.device;
    descriptors.insert (descriptors.end(), id.config.begin(), id.config.end());
    r += "H: descriptors=" + hex (descriptors) + "\n";
    return r;
}

} // namespace vusb
