// The Linux backend through the real libusb, against emulated instruments.
#include "TevraRpc.h"
#include "linux/TevraRpcLinux.h"

#include <VirtualUsbFixture.h>

#include <gtest/gtest.h>

#include <numeric>

namespace
{
class RpcBackendTest : public VirtualUsbFixture
{
protected:
    // Library objects are created after the instruments are plugged and released before the
    // testbed goes, in the application's order: programmer, device, enumerator, library.
    void TearDown() override
    {
        if (programmer != nullptr)
            programmer->release();
        if (device != nullptr)
            device->release();
        if (enumerator != nullptr)
            enumerator->release();
        if (rpc != nullptr)
            rpc->release();
        VirtualUsbFixture::TearDown();
    }

    // Creates the library and an enumerator, and looks for an RPC device.
    TevraRpc::UsbDevice* scan()
    {
        if (rpc == nullptr)
            rpc = createTevraRpc (256);
        if (rpc == nullptr)
            return nullptr;

        if (enumerator != nullptr)
            enumerator->release();
        enumerator = rpc->createEnumerator (0xFFFF, 0xFFFF);
        if (enumerator == nullptr)
            return nullptr;

        return enumerator->currentDevice();
    }

    TevraRpc* rpc = nullptr;
    TevraRpc::Enumerator* enumerator = nullptr;
    TevraRpc::UsbDevice* device = nullptr;
    TevraRpc::TevraProgrammer* programmer = nullptr;
};

TEST_F (RpcBackendTest, FindsThePlimoAmongOtherDevicesWithItsIdentity)
{
    addTarvo();
    addPlimo();

    device = scan();

    ASSERT_NE (device, nullptr);
    EXPECT_TRUE (enumerator->hasCurrent());
    EXPECT_TRUE (device->isOk());
    EXPECT_EQ (device->vendorId(), 0x1ACC);
    EXPECT_EQ (device->productId(), 0x1A87);
    EXPECT_EQ (device->releaseNumber(), 0x0102);
    EXPECT_STREQ (device->manufacturer(), "Tevra");
    EXPECT_STREQ (device->product(), "Plimo");
    EXPECT_STREQ (device->serialNumber(), "PL1A87000042");

    // Nothing else carries an RPC interface.
    TevraRpc::UsbDevice* another = enumerator->next() ? enumerator->currentDevice() : nullptr;
    EXPECT_EQ (another, nullptr);
    if (another != nullptr)
        another->release();
    EXPECT_FALSE (enumerator->hasCurrent());
}

TEST_F (RpcBackendTest, DeviceWithoutSerialStringHasNullSerialNumber)
{
    vusb::PlimoConfig config;
    config.serial.reset();
    addPlimo (config);

    device = scan();

    ASSERT_NE (device, nullptr);
    EXPECT_EQ (device->serialNumber(), nullptr);
    EXPECT_STREQ (device->product(), "Plimo");
}

TEST_F (RpcBackendTest, GetRangesBuildsAProgrammerWithThreeRanges)
{
    auto& plimo = addPlimo();

    device = scan();
    ASSERT_NE (device, nullptr);
    programmer = rpc->createProgrammer (device);

    ASSERT_NE (programmer, nullptr);
    EXPECT_EQ (programmer->pageSizeWords(), 256u);
    ASSERT_EQ (programmer->rangeCount(), 3u);

    const auto& expected = plimo.config().ranges;
    for (int i = 0; i < 3; ++i)
    {
        const auto& range = *programmer->range (i);
        EXPECT_STREQ (range.name, expected[static_cast<size_t> (i)].name.c_str());
        EXPECT_EQ (range.start, expected[static_cast<size_t> (i)].startWord());
        EXPECT_EQ (range.end, expected[static_cast<size_t> (i)].endWord());
        EXPECT_EQ (range.recordWord2, expected[static_cast<size_t> (i)].word2);
    }
    EXPECT_EQ (formatRangeInfo (*programmer->range (1)), "sound:00080000..01080000");

    ASSERT_FALSE (plimo.commandLog().empty());
    EXPECT_EQ (plimo.commandLog()[0].command, 0x1000);
    EXPECT_EQ (plimo.commandLog()[0].params, (std::vector<uint16_t> { 1 }));
}

TEST_F (RpcBackendTest, RangeTableLongerThanOneReadArrivesWhole)
{
    vusb::PlimoConfig config;
    config.ranges.clear();
    for (uint16_t i = 0; i < 40; ++i)   // 8 + 40 * 24 bytes of payload: two reads
        config.ranges.push_back ({ "r" + std::to_string (i), i, static_cast<uint16_t> (i + 1), i });
    addPlimo (config);

    device = scan();
    ASSERT_NE (device, nullptr);
    programmer = rpc->createProgrammer (device);

    ASSERT_NE (programmer, nullptr);
    ASSERT_EQ (programmer->rangeCount(), 40u);
    EXPECT_STREQ (programmer->range (39)->name, "r39");
    EXPECT_EQ (programmer->range (39)->start, 39u * 65536);
    EXPECT_EQ (device->responsePayloadWords(), (8u + 40 * 24) / 2);
}

TEST_F (RpcBackendTest, WritesPagesIntoTheEmulatedFlash)
{
    auto& plimo = addPlimo();
    device = scan();
    ASSERT_NE (device, nullptr);
    programmer = rpc->createProgrammer (device);
    ASSERT_NE (programmer, nullptr);

    auto& sound = *programmer->range (1);
    std::vector<uint8_t> pages (2 * 512);
    std::iota (pages.begin(), pages.end(), uint8_t { 7 });
    const uint32_t address = static_cast<uint32_t> (sound.start) + 0x300;

    EXPECT_TRUE (sound.setAddress (address));
    EXPECT_TRUE (sound.writePages (pages.data(), 256, 2));
    EXPECT_TRUE (sound.finishRange());
    EXPECT_TRUE (programmer->finishProgramming());

    EXPECT_EQ (plimo.flash (uint64_t { address } * 2, pages.size()), pages);
    EXPECT_EQ (plimo.finishCount(), 1u);
    EXPECT_TRUE (device->isOk());
}

TEST_F (RpcBackendTest, HeldInterfaceIsSkipped)
{
    auto& plimo = addPlimo();
    plimo.setRpcInterfaceBusy (true);

    EXPECT_EQ (scan(), nullptr);
    EXPECT_FALSE (enumerator->hasCurrent());

    plimo.setRpcInterfaceBusy (false);
    device = scan();
    ASSERT_NE (device, nullptr);

    // While this device object holds the interface, a second search passes it over.
    EXPECT_EQ (scan(), nullptr);
}

struct InterfaceName
{
    const char* text;
    bool found;
};

void PrintTo (const InterfaceName& value, std::ostream* os) { *os << value.text; }

class InterfaceNames : public RpcBackendTest, public ::testing::WithParamInterface<InterfaceName> {};

TEST_P (InterfaceNames, DecideWhetherTheInterfaceIsTheRpcOne)
{
    vusb::PlimoConfig config;
    config.rpcInterfaceString = GetParam().text;
    addPlimo (config);

    device = scan();

    EXPECT_EQ (device != nullptr, GetParam().found);
}

INSTANTIATE_TEST_SUITE_P (Table, InterfaceNames,
                          ::testing::Values (InterfaceName { "Plimo (RPC)", true },
                                             InterfaceName { "Plimo (RPC) v2", false },
                                             InterfaceName { "Plimo (rpc)", false },
                                             InterfaceName { "Plimo (MIDI) (RPC)", false }));

TEST_F (RpcBackendTest, BulkFailureLatchesTheDevice)
{
    auto& plimo = addPlimo();
    device = scan();
    ASSERT_NE (device, nullptr);

    plimo.injectFault ({ vusb::FaultAction::Stall, 1, vusb::TransferType::Bulk, vusb::Direction::Out });

    EXPECT_FALSE (device->transact (0x1002, nullptr, 0, nullptr, 0, 0));
    EXPECT_FALSE (device->isOk());

    const size_t transfers = plimo.transferCount();
    EXPECT_FALSE (device->transact (0x1002, nullptr, 0, nullptr, 0, 0));
    EXPECT_EQ (plimo.transferCount(), transfers);
}

TEST_F (RpcBackendTest, UnansweredRequestEndsAtTheTimeLimitAndLatches)
{
    auto& plimo = addPlimo();
    device = scan();
    ASSERT_NE (device, nullptr);

    plimo.injectResponseFault ({ vusb::RpcReplyFault::NoReply, 0x1002 });

    EXPECT_FALSE (device->transact (0x1002, nullptr, 0, nullptr, 0, 0));
    EXPECT_FALSE (device->isOk());
}

TEST_F (RpcBackendTest, SecondInstanceKeepsWorkingAfterTheFirstIsReleased)
{
    addPlimo();
    TevraRpc* first = createTevraRpc (256);
    ASSERT_NE (first, nullptr);

    device = scan();
    first->release();

    ASSERT_NE (device, nullptr);
    programmer = rpc->createProgrammer (device);
    EXPECT_NE (programmer, nullptr);
}
} // namespace
