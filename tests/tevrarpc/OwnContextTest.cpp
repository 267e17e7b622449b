// Library instances on a libusb context of their own, through the real libusb against an
// emulated "Plimo": what a writer beside other writers uses.
#include "TevraRpc.h"
#include "linux/TevraRpcLinux.h"

#include <VirtualUsbFixture.h>

#include <gtest/gtest.h>

namespace
{
class OwnContextTest : public VirtualUsbFixture
{
};

// Each instance has a context apart from the shared one and from every other; each reaches the
// instrument on its own, and a device it found keeps its context after the instance is gone.
TEST_F (OwnContextTest, EachInstanceReachesTheInstrumentOnAContextOfItsOwn)
{
    auto& plimo = addPlimo();

    TevraRpcLinux* shared = TevraRpcLinux::create();
    TevraRpcLinux* first = TevraRpcLinux::createOnOwnContext();
    TevraRpcLinux* second = TevraRpcLinux::createOnOwnContext();
    ASSERT_NE (shared, nullptr);
    ASSERT_NE (first, nullptr);
    ASSERT_NE (second, nullptr);
    EXPECT_NE (first->usbContext(), shared->usbContext());
    EXPECT_NE (second->usbContext(), shared->usbContext());
    EXPECT_NE (first->usbContext(), second->usbContext());
    shared->release();

    TevraRpc::UsbDevice* devices[2] = {};
    TevraRpcLinux* instances[2] = { first, second };
    for (int i = 0; i < 2; ++i)
    {
        TevraRpc::Enumerator* enumerator = instances[i]->createEnumerator (0xFFFF, 0xFFFF);
        ASSERT_NE (enumerator, nullptr);
        devices[i] = enumerator->currentDevice();
        enumerator->release();
        ASSERT_NE (devices[i], nullptr) << i;
        EXPECT_EQ (std::string (devices[i]->serialNumber()), "PL1A87000042");
        // The first holds the RPC interface: the second instance passes over it until it is let go.
        if (i == 0)
        {
            TevraRpc::Enumerator* again = second->createEnumerator (0xFFFF, 0xFFFF);
            ASSERT_NE (again, nullptr);
            EXPECT_EQ (again->currentDevice(), nullptr);
            again->release();
            devices[0]->release();
            devices[0] = nullptr;
        }
    }

    // The instances go first; the device still talks over the context it came with.
    first->release();
    second->release();
    TevraRpc::TevraProgrammer* programmer = nullptr;
    {
        TevraRpcLinux* third = TevraRpcLinux::createOnOwnContext();
        ASSERT_NE (third, nullptr);
        programmer = third->createProgrammer (devices[1]);
        third->release();
    }
    ASSERT_NE (programmer, nullptr);
    EXPECT_EQ (programmer->rangeCount(), plimo.config().ranges.size());
    programmer->release();
    devices[1]->release();
}
} // namespace
