// Pieces of device discovery that need no USB: version text, DFU interface rule, target texts
// and the RPC holder's release order.
#include "DfuDevice.h"
#include "FakeDevices.h"
#include "RpcSession.h"
#include "UsbWalks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <libusb.h>
#include <memory>
#include <string>

using namespace tevra;
using testing::ElementsAre;

// Each hex digit becomes one part, with zeros kept and letters in upper case. The number is not
// read as two bytes: 0x0102 gives four parts, not "1.2".
TEST (VersionText, FourHexDigitsJoinedByDots)
{
    EXPECT_EQ (versionText (0x0102), "0.1.0.2");
    EXPECT_EQ (versionText (0x1234), "1.2.3.4");
    EXPECT_EQ (versionText (0xABCD), "A.B.C.D");
    EXPECT_EQ (versionText (0x0000), "0.0.0.0");
}

namespace
{
struct InterfaceShape
{
    uint8_t number;
    // The position in the list is the altsetting's index; the interface rule looks at the first
    // entry alone.
    std::vector<std::pair<uint8_t, uint8_t>> altsettings;  // class, subclass
};

// A configuration descriptor as libusb would parse it.
struct Configuration
{
    explicit Configuration (const std::vector<InterfaceShape>& shapes)
    {
        for (const auto& shape : shapes)
        {
            std::vector<libusb_interface_descriptor> alts;
            for (const auto& [cls, sub] : shape.altsettings)
            {
                // Zeroed first, so fields the rule does not need have a defined value.
                libusb_interface_descriptor alt {};
                alt.bInterfaceNumber = shape.number;
                alt.bInterfaceClass = cls;
                alt.bInterfaceSubClass = sub;
                alts.push_back (alt);
            }
            altsettings.push_back (std::move (alts));
        }
        for (auto& alts : altsettings)
        {
            libusb_interface interface {};
            interface.altsetting = alts.data();
            interface.num_altsetting = static_cast<int> (alts.size());
            interfaces.push_back (interface);
        }
        descriptor.bNumInterfaces = static_cast<uint8_t> (interfaces.size());
        // Taken after the last push_back, because growing the vector could move its elements and
        // leave this pointer dangling.
        descriptor.interface = interfaces.data();
    }

    std::vector<std::vector<libusb_interface_descriptor>> altsettings;
    std::vector<libusb_interface> interfaces;
    libusb_config_descriptor descriptor {};
};
} // namespace

TEST (DfuInterfaceRule, LastInterfaceWhoseFirstAltsettingIsDfuWins)
{
    const Configuration configuration ({
        { 0, { { 0x01, 0x01 } } },                 // audio control
        { 1, { { 0xFE, 0x01 } } },                 // DFU
        { 2, { { 0xFF, 0x00 }, { 0xFE, 0x01 } } }, // DFU only in its second altsetting: ignored
        { 4, { { 0xFE, 0x01 } } },                 // DFU, last: wins
        { 5, { { 0xFE, 0x02 } } },                 // other subclass
    });

    // The result is the interface number, 4, not its position in the list, 3. The fallback 9
    // matches no interface, so it would reveal that none was found.
    EXPECT_EQ (dfuInterfaceOf (&configuration.descriptor, 9), 4);
}

TEST (DfuInterfaceRule, NoDfuInterfaceLeavesTheNumber)
{
    const Configuration configuration ({ { 0, { { 0x01, 0x01 } } }, { 1, { { 0xFE, 0x02 } } } });

    // Without a match the number passed in comes back unchanged, and a null descriptor is treated
    // the same way.
    EXPECT_EQ (dfuInterfaceOf (&configuration.descriptor, 3), 3);
    EXPECT_EQ (dfuInterfaceOf (nullptr, 3), 3);
}

namespace
{
using Log = std::vector<std::string>;

// The fakes from here on write to a shared log when destroyed, which makes the release order
// testable. They keep a reference to it, so the log must be declared before them and outlive them.
// The ranges are borrowed and not deleted here.
class FakeProgrammer : public TevraRpc::TevraProgrammer
{
public:
    FakeProgrammer (Log& l, std::vector<FakeRange*> r) : log (l), ranges (std::move (r)) {}
    ~FakeProgrammer() override { log.push_back ("programmer"); }
    uint32_t pageSizeWords() const override { return 256; }
    uint32_t rangeCount() const override { return static_cast<uint32_t> (ranges.size()); }
    // at() throws for an index past the end. A negative index becomes a huge size_t and throws
    // too, so a wrong lookup fails the test instead of reading stray memory.
    RangeInfo* range (int index) override { return ranges.at (static_cast<size_t> (index)); }
    bool finishProgramming() override { return true; }

    Log& log;
    std::vector<FakeRange*> ranges;
};

class FakeDevice : public TevraRpc::UsbDevice
{
public:
    explicit FakeDevice (Log& l) : log (l) {}
    ~FakeDevice() override { log.push_back ("device"); }
    uint16_t vendorId() const override { return 0x1ACC; }
    uint16_t productId() const override { return 0x1A87; }
    uint16_t releaseNumber() const override { return 0x0102; }
    const char* manufacturer() const override { return nullptr; }
    const char* product() const override { return nullptr; }
    const char* serialNumber() const override { return nullptr; }
    bool isOk() const override { return true; }
    bool transact (uint32_t, const void*, uint32_t, const void*, uint32_t, uint32_t) override { return false; }
    uint32_t responsePayloadWords() const override { return 0; }
    const uint16_t* responsePayload() const override { return nullptr; }
    uint16_t responseStatus() const override { return 0; }
    Log& log;
};

class FakeEnumerator : public TevraRpc::Enumerator
{
public:
    FakeEnumerator (Log& l, bool present) : log (l), present (present) {}
    ~FakeEnumerator() override { log.push_back ("enumerator"); }
    // Makes a new device per call and hands it to the caller, who has to delete it; the "device"
    // entries in the log depend on that.
    TevraRpc::UsbDevice* currentDevice() override { return present ? new FakeDevice (log) : nullptr; }
    bool next() override { return false; }
    bool hasCurrent() const override { return present; }
    Log& log;
    bool present;
};

class FakeRpc : public TevraRpc
{
public:
    FakeRpc (Log& l, std::vector<FakeRange*> r) : log (l), ranges (std::move (r)) {}
    ~FakeRpc() override { log.push_back ("rpc"); }
    Enumerator* createEnumerator (uint16_t vendorId, uint16_t productId) override
    {
        // Logs the ids in decimal, so 0xFFFF appears as 65535.
        log.push_back ("enumerate " + std::to_string (vendorId) + " " + std::to_string (productId));
        // Presence is read when the enumerator is made. Changing devicePresent therefore affects
        // the next attempt, not an enumerator already in use.
        return new FakeEnumerator (log, devicePresent);
    }
    TevraProgrammer* createProgrammer (UsbDevice*) override { return new FakeProgrammer (log, ranges); }
    double seconds() override { return 0; }

    Log& log;
    std::vector<FakeRange*> ranges;
    bool devicePresent = true;
};

// Copies without adding a NUL; a shorter name ends at the zeros written first. length must not
// exceed the size of range.name.
void setName (FakeRange& range, const char* name, size_t length)
{
    std::memset (range.name, 0, sizeof (range.name));
    std::memcpy (range.name, name, length);
}
} // namespace

TEST (RpcTargets, FirstTwoRangesWithTheirRangeLines)
{
    Log log;
    FakeRange firmware (0x0, 0x80000, 256), sound (0x80000, 0x1080000, 256), settings (0x1080000, 0x1090000, 256);
    setName (firmware, "firmware", 8);
    setName (sound, "SOUNDBANK-012345", 16);   // 16 characters and no NUL: printed up to 16
    setName (settings, "settings", 8);
    FakeProgrammer programmer (log, { &firmware, &sound, &settings });

    // The third range gives no item. Addresses are padded to eight hex digits, and the end is
    // printed as the range holds it.
    EXPECT_THAT (rpcTargetItems (programmer),
                 ElementsAre (TargetItem { 1, u8"固件：firmware:00000000..00080000" },
                              TargetItem { 2, u8"音色：SOUNDBANK-012345:00080000..01080000" }));
}

TEST (RpcTargets, FewerRangesGiveFewerItems)
{
    Log log;
    FakeRange only (0x10000, 0x20000, 256);
    setName (only, "fw", 2);
    FakeProgrammer one (log, { &only }), none (log, {});

    // A missing second range drops its item but leaves the id of the first at 1. The DFU items use
    // the same ids and labels without any range text.
    EXPECT_THAT (rpcTargetItems (one), ElementsAre (TargetItem { 1, u8"固件：fw:00010000..00020000" }));
    EXPECT_TRUE (rpcTargetItems (none).empty());
    EXPECT_THAT (dfuTargetItems(), ElementsAre (TargetItem { 1, u8"固件" }, TargetItem { 2, u8"音色" }));
}

TEST (RpcSessionHolder, ReleasesProgrammerDeviceEnumeratorBeforeEachAttempt)
{
    Log log;
    FakeRange firmware (0, 0x80000, 256);
    auto* rpc = new FakeRpc (log, { &firmware });

    {
        // The session takes over the object and deletes it. The lambda returns the same pointer
        // whenever asked, and rpc may be used in this block because the object lives as long as
        // the session.
        RpcSession session ([rpc] { return rpc; });
        ASSERT_TRUE (session.attempt());
        EXPECT_EQ (session.rangeForTarget (1), &firmware);
        // Targets count from 1, so with a single range target 2 has none and gives null.
        EXPECT_EQ (session.rangeForTarget (2), nullptr);
        ASSERT_TRUE (session.attempt());
        // The third attempt finds no device: the old objects are released first, and an enumerator
        // is then left without device or programmer.
        rpc->devicePresent = false;
        EXPECT_FALSE (session.attempt());
        EXPECT_EQ (session.device(), nullptr);
    }

    // Read after the session has gone, so its destructor is covered too. The second and third
    // attempts release programmer, device and enumerator before enumerating again. The last line
    // is the destructor: it has just the enumerator of the failed attempt to release, and then the
    // RPC object, which outlived all three attempts.
    EXPECT_THAT (log, ElementsAre ("enumerate 65535 65535",
                                   "programmer", "device", "enumerator", "enumerate 65535 65535",
                                   "programmer", "device", "enumerator", "enumerate 65535 65535",
                                   "enumerator", "rpc"));
}
