#include "FlashFloor.h"

#include <VirtualUsbFixture.h>

#include <libusb.h>

namespace
{
std::vector<uint8_t> pattern (size_t size)
{
    std::vector<uint8_t> bytes (size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t (i * 7 + (i >> 8));
    return bytes;
}

class FlashFloorTest : public VirtualUsbFixture
{
protected:
    void SetUp() override
    {
        VirtualUsbFixture::SetUp();
        ASSERT_EQ (libusb_init (&context), 0);
    }
    void TearDown() override
    {
        flashfloor::closeInterface (opened);
        libusb_exit (context);
        VirtualUsbFixture::TearDown();
    }

    libusb_context* context = nullptr;
    flashfloor::Interface opened;
};

TEST_F (FlashFloorTest, DfuLoopLeavesTheImageInTheTarvoAndTheDeviceIdle)
{
    vusb::TarvoConfig config;
    config.startMode = vusb::TarvoMode::Dfu;
    auto& tarvo = addTarvo (config);
    const auto image = pattern (3 * 2060 + 100);

    std::string error;
    ASSERT_TRUE (flashfloor::openInterface (context, 0x1ACC, 0x1AA6, 0xFE, 0x01, opened, error)) << error;
    size_t blocks = 0;
    EXPECT_EQ (flashfloor::dfuLoop (opened, image.data(), image.size(), blocks), "");

    EXPECT_EQ (blocks, 5u); // three full, the short one, the empty closing one
    EXPECT_EQ (tarvo.memory(), image);
    EXPECT_EQ (tarvo.dfuState(), vusb::dfu::dfuIDLE);
}

TEST_F (FlashFloorTest, BulkLoopLeavesTheImageInThePlimoRangePaddedToWholePages)
{
    auto& plimo = addPlimo();
    const auto& sound = plimo.config().ranges[1];
    const auto image = pattern (5 * 512 + 3); // odd: the last word and page are padded

    std::string error;
    ASSERT_TRUE (flashfloor::openInterface (context, 0x1ACC, 0x1A87, 0xFF, 0x44, opened, error)) << error;
    flashfloor::BulkPlan plan;
    EXPECT_EQ (flashfloor::bulkLoop (opened, uint32_t (sound.startWord()), 256, image.data(), image.size(), plan), "");

    EXPECT_EQ (plan.chunks, 2u); // chunks of 4 pages for so small an image
    EXPECT_EQ (plimo.flash (sound.startByte(), image.size()), image);
    EXPECT_EQ (plimo.flashBytesWritten(), 6u * 512);
    EXPECT_EQ (plimo.flash (sound.startByte() + image.size(), 1), std::vector<uint8_t> { 0xFF });
}
} // namespace
