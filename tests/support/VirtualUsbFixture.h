// GoogleTest fixture that runs emulated USB instruments inside the test process.
//
// Every test gets a fresh, empty umockdev testbed; add the instruments it
// needs, then talk to them with any libusb client (the TevraRpc library, the
// DFU download, dfu-util in a child process, ...). Register the test binary
// with tevra_add_usb_test(<target>) so it runs under the umockdev preload;
// started by hand, a binary linked with vusb_gtest_main re-executes itself
// under the preload.
//
//   class PlimoTest : public VirtualUsbFixture {};
//   TEST_F (PlimoTest, WritesFirmware)
//   {
//       auto& plimo = addPlimo();                 // plugged, 0x1ACC:0x1A87
//       ... libusb_init / open / program ...      // create libusb contexts AFTER addXxx
//       EXPECT_EQ (plimo.flash (plimo.config().ranges[0].startByte(), image.size()), image);
//       EXPECT_EQ (plimo.commandLog().back().command, 0x1004);
//   }
//
// Rules for tests:
// - Create libusb contexts inside the test and exit them before the test
//   ends: a context keeps watching the testbed it started in.
// - Device references stay valid until TearDown.
// - Fault settings live on the devices: plimo.injectFault(...),
//   plimo.injectResponseFault(...), plimo.setRpcInterfaceBusy(true),
//   tarvo.injectDfuStatusError(vusb::dfu::errWRITE, 3),
//   tarvo.setReturnsInDfuMode(false), device.unplugAfterBytes(n).
// - Wait for the device's reaction with waitUntil / tarvo.waitForMode instead
//   of fixed sleeps.
#pragma once

#include <vusb/Testbed.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class VirtualUsbFixture : public ::testing::Test
{
protected:
    void SetUp() override;    // fresh empty testbed; fails the test when not preloaded
    void TearDown() override; // unplugs every device and removes the testbed

    vusb::Testbed& testbed() { return *bed; }

    vusb::Plimo& addPlimo (const vusb::PlimoConfig& config = {}, const std::string& name = "plimo")
    {
        return bed->addPlimo (config, name);
    }
    vusb::TarvoPro& addTarvo (const vusb::TarvoConfig& config = {}, const std::string& name = "tarvo")
    {
        return bed->addTarvo (config, name);
    }

    // Runs a program inside the testbed (its environment carries the preload
    // and UMOCKDEV_DIR) and collects its standard output and error. A program
    // still running after `timeout` is killed and reported with exit code -1.
    struct ProcessResult
    {
        int exitCode = -1;
        std::string output; // stdout and stderr interleaved
    };
    ProcessResult runInTestbed (const std::vector<std::string>& argv,
                                std::chrono::milliseconds timeout = std::chrono::seconds (60));

    static bool waitUntil (const std::function<bool()>& condition,
                           std::chrono::milliseconds timeout = std::chrono::seconds (5))
    {
        return vusb::VirtualDevice::waitUntil (condition, timeout);
    }

    // A temporary directory for the test's files, removed in TearDown.
    const std::string& scratchDir();

private:
    std::unique_ptr<vusb::Testbed> bed;
    std::string scratch;
};
