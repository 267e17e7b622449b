// The emulated instruments seen through a plain libusb client.
#include "VirtualUsbFixture.h"

#include <libusb.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace
{
using Bytes = std::vector<uint8_t>;

void put16 (Bytes& b, uint16_t v)
{
    b.push_back (uint8_t (v & 0xFF));
    b.push_back (uint8_t (v >> 8));
}

uint16_t get16 (const uint8_t* p)
{
    return uint16_t (p[0] | p[1] << 8);
}

Bytes rpcRequest (uint16_t command, const std::vector<uint16_t>& params, uint16_t chunkLength = 0,
                  uint16_t chunkCount = 0)
{
    Bytes b { 'B', 'U', 'b', 'u' };
    put16 (b, chunkLength);
    put16 (b, chunkCount);
    put16 (b, command);
    put16 (b, uint16_t (params.size()));
    b.insert (b.end(), 4, 0);
    for (uint16_t p : params)
        put16 (b, p);
    return b;
}

// One libusb context per test: it watches the testbed it was started in.
class Usb
{
public:
    Usb() { EXPECT_EQ (libusb_init (&ctx), 0); }
    ~Usb()
    {
        if (handle != nullptr)
            libusb_close (handle);
        libusb_exit (ctx);
    }

    libusb_device_handle* open (uint16_t vid, uint16_t pid)
    {
        if (handle != nullptr)
            libusb_close (handle);
        handle = libusb_open_device_with_vid_pid (ctx, vid, pid);
        return handle;
    }

    bool present (uint16_t vid, uint16_t pid)
    {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list (ctx, &list);
        bool found = false;
        for (ssize_t i = 0; i < n; ++i)
        {
            libusb_device_descriptor d {};
            libusb_get_device_descriptor (list[i], &d);
            found = found || (d.idVendor == vid && d.idProduct == pid);
        }
        libusb_free_device_list (list, 1);
        return found;
    }

    int bulkOut (const Bytes& data, unsigned timeout = 2000)
    {
        int n = 0;
        const int r = libusb_bulk_transfer (handle, 0x02, const_cast<uint8_t*> (data.data()), int (data.size()), &n, timeout);
        return r == 0 ? n : r;
    }

    int bulkIn (Bytes& data, size_t size = 512, unsigned timeout = 2000)
    {
        data.assign (size, 0);
        int n = 0;
        const int r = libusb_bulk_transfer (handle, 0x82, data.data(), int (size), &n, timeout);
        data.resize (r == 0 ? size_t (n) : 0);
        return r == 0 ? n : r;
    }

    int control (uint8_t type, uint8_t request, uint16_t value, uint16_t index, Bytes& data)
    {
        return libusb_control_transfer (handle, type, request, value, index, data.data(), uint16_t (data.size()), 2000);
    }

    libusb_context* ctx = nullptr;
    libusb_device_handle* handle = nullptr;
};

class EmulationTest : public VirtualUsbFixture
{
};

// ---------------------------------------------------------------------------
// Plimo

TEST_F (EmulationTest, PlimoAnswersGetRangesInBothTableFormats)
{
    struct Case
    {
        int format;
        size_t recordSize;
    };
    for (const Case c : { Case { 1, 24 }, Case { 0, 16 } })
    {
        SCOPED_TRACE (c.format);
        auto& plimo = addPlimo ({}, "plimo" + std::to_string (c.format));
        plimo.setRangeTableFormat (c.format);
        Usb usb;
        ASSERT_NE (usb.open (0x1ACC, 0x1A87), nullptr);
        ASSERT_EQ (libusb_claim_interface (usb.handle, 2), 0);

        ASSERT_EQ (usb.bulkOut (rpcRequest (0x1000, { 1 })), 18);
        Bytes reply;
        const size_t payload = 8 + 3 * c.recordSize;
        ASSERT_EQ (usb.bulkIn (reply), int (10 + payload));
        EXPECT_EQ (reply[2], 'S');
        EXPECT_EQ (reply[3], 't');
        EXPECT_EQ (get16 (&reply[6]), 0); // status
        EXPECT_EQ (get16 (&reply[8]), payload / 2);
        const uint8_t* t = &reply[10];
        EXPECT_EQ (get16 (t), 256);
        EXPECT_EQ (get16 (t + 2), 3);
        EXPECT_EQ (get16 (t + 4), c.format);
        const uint8_t* second = t + 8 + c.recordSize;
        EXPECT_EQ (get16 (second), 0x0008);
        EXPECT_EQ (get16 (second + 2), 0x0108);
        EXPECT_STREQ (reinterpret_cast<const char*> (second + c.recordSize - 12), "sound");

        ASSERT_EQ (plimo.commandLog().size(), 1u);
        EXPECT_EQ (plimo.commandLog()[0].command, 0x1000);
        EXPECT_EQ (plimo.commandLog()[0].params, std::vector<uint16_t> { 1 });
        libusb_release_interface (usb.handle, 2);
        plimo.unplug();
    }
}

TEST_F (EmulationTest, PlimoWritesPagesIntoFlashAndLogsEveryCommand)
{
    auto& plimo = addPlimo();
    Usb usb;
    ASSERT_NE (usb.open (0x1ACC, 0x1A87), nullptr);
    ASSERT_EQ (libusb_claim_interface (usb.handle, 2), 0);

    Bytes image (3 * 512);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t (i * 7 + 3);
    const uint32_t address = 0x00081234; // inside "sound"
    Bytes reply;

    ASSERT_EQ (usb.bulkOut (rpcRequest (0x1001, { uint16_t (address & 0xFFFF), uint16_t (address >> 16) })), 20);
    ASSERT_EQ (usb.bulkIn (reply), 8); // short form, no payload
    EXPECT_EQ (reply[2], 's');
    ASSERT_EQ (usb.bulkOut (rpcRequest (0x1003, {}, 512, 3)), 16);
    for (int page = 0; page < 3; ++page)
        ASSERT_EQ (usb.bulkOut (Bytes (image.begin() + page * 512, image.begin() + (page + 1) * 512)), 512);
    ASSERT_EQ (usb.bulkIn (reply), 8);
    EXPECT_EQ (get16 (&reply[6]), 0);
    for (uint16_t command : { 0x1002, 0x1004 })
    {
        ASSERT_EQ (usb.bulkOut (rpcRequest (command, {})), 16);
        ASSERT_EQ (usb.bulkIn (reply), 8);
    }

    EXPECT_EQ (plimo.flash (uint64_t (address) * 2, image.size()), image);
    EXPECT_EQ (plimo.flashBytesWritten(), image.size());
    EXPECT_EQ (plimo.currentWordAddress(), address + image.size() / 2);
    EXPECT_EQ (plimo.finishCount(), 1u);
    const auto log = plimo.commandLog();
    ASSERT_EQ (log.size(), 4u);
    EXPECT_EQ (log[1].command, 0x1003);
    EXPECT_EQ (log[1].chunkLength, 512);
    EXPECT_EQ (log[1].chunkCount, 3);
    EXPECT_EQ (log[1].dataBytes, image.size());
    EXPECT_EQ (log[1].wordAddress, address);
    EXPECT_EQ (log[3].command, 0x1004);
}

TEST_F (EmulationTest, PlimoReplyFaults)
{
    auto& plimo = addPlimo();
    Usb usb;
    ASSERT_NE (usb.open (0x1ACC, 0x1A87), nullptr);
    ASSERT_EQ (libusb_claim_interface (usb.handle, 2), 0);
    Bytes reply;

    plimo.injectResponseFault ({ vusb::RpcReplyFault::Garbage, 0x1000 });
    ASSERT_EQ (usb.bulkOut (rpcRequest (0x1000, { 1 })), 18);
    ASSERT_EQ (usb.bulkIn (reply), 90);
    EXPECT_FALSE ((reply[2] == 'S' || reply[2] == 's') && reply[3] == 't');

    plimo.injectResponseFault ({ vusb::RpcReplyFault::Truncated, 0x1000, 1, 12 });
    ASSERT_EQ (usb.bulkOut (rpcRequest (0x1000, { 1 })), 18);
    ASSERT_EQ (usb.bulkIn (reply), 12);
    EXPECT_EQ (get16 (&reply[8]), 40); // still announces the whole table
    ASSERT_EQ (usb.bulkIn (reply, 78), 0); // the rest never comes

    plimo.injectResponseFault ({ vusb::RpcReplyFault::BadStatus, 0, 1, 0, 0x0042 });
    ASSERT_EQ (usb.bulkOut (rpcRequest (0x1002, {})), 16);
    ASSERT_EQ (usb.bulkIn (reply), 8);
    EXPECT_EQ (get16 (&reply[6]), 0x0042);

    plimo.injectResponseFault ({ vusb::RpcReplyFault::NoReply });
    ASSERT_EQ (usb.bulkOut (rpcRequest (0x1002, {})), 16);
    EXPECT_EQ (usb.bulkIn (reply, 512, 200), LIBUSB_ERROR_TIMEOUT);
}

// A status word given per command comes in every reply to that command; the command still runs.
TEST_F (EmulationTest, PlimoAnswersTheStatusGivenForACommand)
{
    vusb::PlimoConfig config;
    config.replyStatus = { { 0x1003, 0x0003 }, { 0x1004, 0x8001 } };
    auto& plimo = addPlimo (config);
    Usb usb;
    ASSERT_NE (usb.open (0x1ACC, 0x1A87), nullptr);
    ASSERT_EQ (libusb_claim_interface (usb.handle, 2), 0);
    const uint32_t address = 0x00080000; // "sound"
    const Bytes page (512, 0x5A);
    Bytes reply;

    ASSERT_EQ (usb.bulkOut (rpcRequest (0x1001, { uint16_t (address & 0xFFFF), uint16_t (address >> 16) })), 20);
    ASSERT_EQ (usb.bulkIn (reply), 8);
    EXPECT_EQ (get16 (&reply[6]), 0);
    for (int write = 0; write < 2; ++write)
    {
        ASSERT_EQ (usb.bulkOut (rpcRequest (0x1003, {}, 512, 1)), 16);
        ASSERT_EQ (usb.bulkOut (page), 512);
        ASSERT_EQ (usb.bulkIn (reply), 8);
        EXPECT_EQ (get16 (&reply[6]), 0x0003) << "write " << write;
    }
    ASSERT_EQ (usb.bulkOut (rpcRequest (0x1004, {})), 16);
    ASSERT_EQ (usb.bulkIn (reply), 8);
    EXPECT_EQ (get16 (&reply[6]), 0x8001);

    EXPECT_EQ (plimo.flash (uint64_t (address) * 2, 1024), Bytes (1024, 0x5A));
    EXPECT_EQ (plimo.finishCount(), 1u);
}

TEST_F (EmulationTest, PlimoRpcInterfaceHeldElsewhereRefusesClaim)
{
    auto& plimo = addPlimo();
    plimo.setRpcInterfaceBusy (true);
    Usb usb;
    ASSERT_NE (usb.open (0x1ACC, 0x1A87), nullptr);
    EXPECT_EQ (libusb_claim_interface (usb.handle, 2), LIBUSB_ERROR_BUSY);
    EXPECT_EQ (libusb_claim_interface (usb.handle, 1), 0); // MIDI is free
    EXPECT_EQ (libusb_claim_interface (usb.handle, 7), LIBUSB_ERROR_NOT_FOUND);
    plimo.setRpcInterfaceBusy (false);
    EXPECT_EQ (libusb_claim_interface (usb.handle, 2), 0);
}

TEST_F (EmulationTest, PlimoWithoutSerialHasNoSerialString)
{
    vusb::PlimoConfig config;
    config.serial.reset();
    config.bcdDevice = 0x1234;
    addPlimo (config);
    Usb usb;
    ASSERT_NE (usb.open (0x1ACC, 0x1A87), nullptr);
    libusb_device_descriptor d {};
    ASSERT_EQ (libusb_get_device_descriptor (libusb_get_device (usb.handle), &d), 0);
    EXPECT_EQ (d.iSerialNumber, 0);
    EXPECT_EQ (d.bcdDevice, 0x1234);
    unsigned char text[64] = {};
    ASSERT_GT (libusb_get_string_descriptor_ascii (usb.handle, d.iProduct, text, sizeof text), 0);
    EXPECT_STREQ (reinterpret_cast<char*> (text), "Plimo");
}

// ---------------------------------------------------------------------------
// Transfer faults, common to both instruments

struct FaultCase
{
    vusb::FaultAction action;
    int expected; // libusb result of the faulted transfer
};

class TransferFaultTest : public VirtualUsbFixture, public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P (TransferFaultTest, SecondBulkTransferOfARequest)
{
    auto& plimo = addPlimo();
    Usb usb;
    ASSERT_NE (usb.open (0x1ACC, 0x1A87), nullptr);
    ASSERT_EQ (libusb_claim_interface (usb.handle, 2), 0);
    plimo.injectFault ({ GetParam().action, 2, vusb::TransferType::Bulk, vusb::Direction::Out });

    ASSERT_EQ (usb.bulkOut (rpcRequest (0x1003, {}, 512, 2)), 16);
    EXPECT_EQ (usb.bulkOut (Bytes (512, 0xAB), 300), GetParam().expected);
    if (GetParam().action == vusb::FaultAction::Unplug)
        EXPECT_TRUE (waitUntil ([&] { return !plimo.isPlugged(); }));
    else
        EXPECT_TRUE (plimo.isPlugged());
}

INSTANTIATE_TEST_SUITE_P (Actions, TransferFaultTest,
                          ::testing::Values (FaultCase { vusb::FaultAction::Stall, LIBUSB_ERROR_PIPE },
                                             FaultCase { vusb::FaultAction::Fail, LIBUSB_ERROR_IO },
                                             FaultCase { vusb::FaultAction::NeverAnswer, LIBUSB_ERROR_TIMEOUT },
                                             FaultCase { vusb::FaultAction::Unplug, LIBUSB_ERROR_NO_DEVICE }));

TEST_F (EmulationTest, UnplugAfterBytesDropsTheDeviceMidTransfer)
{
    auto& plimo = addPlimo();
    Usb usb;
    ASSERT_NE (usb.open (0x1ACC, 0x1A87), nullptr);
    ASSERT_EQ (libusb_claim_interface (usb.handle, 2), 0);
    plimo.unplugAfterBytes (16 + 512);
    ASSERT_EQ (usb.bulkOut (rpcRequest (0x1003, {}, 512, 2)), 16);
    ASSERT_EQ (usb.bulkOut (Bytes (512, 1)), 512);
    EXPECT_EQ (usb.bulkOut (Bytes (512, 2)), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_TRUE (waitUntil ([&] { return !plimo.isPlugged(); }));
    EXPECT_EQ (usb.bulkOut (Bytes (512, 3)), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_TRUE (waitUntil ([&] { return !usb.present (0x1ACC, 0x1A87); }));
}

// A program under test that exits as its instrument leaves closes its uevent
// socket while the testbed may be sending to it: that listener misses the
// event and the testbed goes on. Elsewhere a refused send stays refused.
TEST_F (EmulationTest, AUeventListenerThatClosesDuringASendMissesTheEvent)
{
    char elsewhere[] = "/tmp/vusb-elsewhere.XXXXXX";
    ASSERT_NE (mkdtemp (elsewhere), nullptr);

    struct Case
    {
        std::string path;
        ssize_t result;
    };
    for (const auto& c : { Case { testbed().root() + "/event99", 6 }, Case { std::string (elsewhere) + "/event1", -1 } })
    {
        SCOPED_TRACE (c.path);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy (address.sun_path, c.path.c_str(), sizeof (address.sun_path) - 1);

        const int listener = socket (AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ (bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0);
        // Like the testbed's sender: connected first, the listener gone before the send.
        const int sender = socket (AF_UNIX, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_EQ (connect (sender, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0);
        close (listener);

        char text[] = "remove";
        iovec part { text, 6 };
        msghdr message {};
        message.msg_name = &address;
        message.msg_namelen = sizeof (address);
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        errno = 0;
        EXPECT_EQ (sendmsg (sender, &message, 0), c.result);
        EXPECT_EQ (errno, c.result < 0 ? ECONNREFUSED : 0);
        close (sender);
        unlink (c.path.c_str());
    }
    rmdir (elsewhere);
}

TEST_F (EmulationTest, LargeBulkTransfersArriveAsOneUrb)
{
    auto& plimo = addPlimo();
    Usb usb;
    ASSERT_NE (usb.open (0x1ACC, 0x1A87), nullptr);
    ASSERT_EQ (libusb_claim_interface (usb.handle, 1), 0);
    const size_t before = plimo.transferCount();
    Bytes big (65536, 0x33);
    int n = 0;
    ASSERT_EQ (libusb_bulk_transfer (usb.handle, 0x01, big.data(), int (big.size()), &n, 2000), 0);
    EXPECT_EQ (n, 65536);
    EXPECT_EQ (plimo.transferCount() - before, 1u);
}

TEST_F (EmulationTest, ControlFaultsCountClassRequestsOnly)
{
    vusb::TarvoConfig config;
    config.startMode = vusb::TarvoMode::Dfu;
    auto& tarvo = addTarvo (config);
    tarvo.injectFault ({ vusb::FaultAction::Stall, 2, vusb::TransferType::Control });
    Usb usb;
    ASSERT_NE (usb.open (0x1ACC, 0x1AA6), nullptr);
    ASSERT_EQ (libusb_claim_interface (usb.handle, 0), 0);
    unsigned char text[64];
    ASSERT_GT (libusb_get_string_descriptor_ascii (usb.handle, 2, text, sizeof text), 0); // standard: not counted
    Bytes status (6), block (2060, 1);
    EXPECT_EQ (usb.control (0xA1, 3, 0, 0, status), 6);
    EXPECT_EQ (usb.control (0x21, 1, 0, 0, block), LIBUSB_ERROR_PIPE);
    EXPECT_EQ (usb.control (0x21, 1, 0, 0, block), 2060);
    // Faulted requests were received all the same.
    EXPECT_EQ (tarvo.controlLog().size(), 3u);
}

// ---------------------------------------------------------------------------
// Tarvo Pro

TEST_F (EmulationTest, TarvoSwitchesToDfuModeOnClassRequest)
{
    auto& tarvo = addTarvo();
    Usb usb;
    ASSERT_NE (usb.open (0x1ACC, 0x1AA5), nullptr);
    EXPECT_FALSE (usb.present (0x1ACC, 0x1AA6));
    Bytes none;
    ASSERT_EQ (usb.control (0x21, 0xF2, 0, 2, none), 0);

    ASSERT_TRUE (tarvo.waitForMode (vusb::TarvoMode::Dfu));
    EXPECT_EQ (tarvo.productId(), 0x1AA6);
    EXPECT_TRUE (waitUntil ([&] { return usb.present (0x1ACC, 0x1AA6) && !usb.present (0x1ACC, 0x1AA5); }));
    EXPECT_EQ (usb.control (0x21, 0xF2, 0, 2, none), LIBUSB_ERROR_NO_DEVICE); // the old handle is dead
    ASSERT_NE (usb.open (0x1ACC, 0x1AA6), nullptr);
    ASSERT_EQ (libusb_claim_interface (usb.handle, 0), 0);
    EXPECT_EQ (tarvo.switchCount(), 1u);
    EXPECT_EQ (tarvo.controlLog(), (std::vector<vusb::ControlRequest> { { 0x21, 0xF2, 0, 2, 0 } }));
}

TEST_F (EmulationTest, TarvoThatNeverReturnsStaysAway)
{
    vusb::TarvoConfig config;
    config.returnsInDfuMode = false;
    config.switchDelay = std::chrono::milliseconds (50);
    auto& tarvo = addTarvo (config);
    Usb usb;
    ASSERT_NE (usb.open (0x1ACC, 0x1AA5), nullptr);
    Bytes none;
    ASSERT_EQ (usb.control (0x21, 0xF2, 0, 2, none), 0);
    EXPECT_TRUE (waitUntil ([&] { return !tarvo.isPlugged(); }));
    EXPECT_FALSE (tarvo.waitForMode (vusb::TarvoMode::Dfu, std::chrono::milliseconds (500)));
    EXPECT_FALSE (usb.present (0x1ACC, 0x1AA6));
}

// A cable pulled while the instrument restarts: the pending replug is cancelled.
TEST_F (EmulationTest, TarvoPulledDuringItsSwitchStaysAway)
{
    vusb::TarvoConfig config;
    config.switchDelay = std::chrono::milliseconds (400);
    auto& tarvo = addTarvo (config);
    Usb usb;
    ASSERT_NE (usb.open (0x1ACC, 0x1AA5), nullptr);
    Bytes none;
    ASSERT_EQ (usb.control (0x21, 0xF2, 0, 2, none), 0);
    ASSERT_TRUE (waitUntil ([&] { return !tarvo.isPlugged(); }));
    tarvo.unplug();
    EXPECT_FALSE (tarvo.waitForMode (vusb::TarvoMode::Dfu, std::chrono::milliseconds (1200)));
    EXPECT_FALSE (tarvo.isPlugged());
    tarvo.plug();  // plugged in again by hand, it is back
    EXPECT_TRUE (tarvo.isPlugged());
}

TEST_F (EmulationTest, TarvoDfuDownloadStatusUploadAndRestart)
{
    vusb::TarvoConfig config;
    config.startMode = vusb::TarvoMode::Dfu;
    config.bcdDeviceAfterUpdate = 0x0200;
    config.switchDelay = std::chrono::milliseconds (50);
    auto& tarvo = addTarvo (config);
    Usb usb;
    ASSERT_NE (usb.open (0x1ACC, 0x1AA6), nullptr);
    ASSERT_EQ (libusb_claim_interface (usb.handle, 0), 0);

    Bytes image (2060 * 2 + 880);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t (i % 251);
    Bytes status (6);
    auto getStatus = [&] {
        EXPECT_EQ (usb.control (0xA1, 3, 0, 0, status), 6);
        return std::make_pair (status[0], status[4]);
    };
    for (uint16_t block = 0; block < 3; ++block)
    {
        const size_t at = block * 2060u;
        Bytes chunk (image.begin() + std::ptrdiff_t (at), image.begin() + std::ptrdiff_t (std::min (at + 2060, image.size())));
        ASSERT_EQ (usb.control (0x21, 1, block, 0, chunk), int (chunk.size()));
        EXPECT_EQ (getStatus(), std::make_pair (uint8_t (0), uint8_t (vusb::dfu::dfuDNLOAD_IDLE)));
    }
    Bytes none;
    ASSERT_EQ (usb.control (0x21, 1, 0, 0, none), 0);
    EXPECT_EQ (getStatus().second, vusb::dfu::dfuMANIFEST);
    EXPECT_EQ (getStatus().second, vusb::dfu::dfuIDLE);
    EXPECT_EQ (tarvo.memory(), image);

    Bytes readBack;
    for (uint16_t block = 0;; ++block)
    {
        Bytes chunk (2060);
        const int n = usb.control (0xA1, 2, block, 0, chunk);
        ASSERT_GE (n, 0);
        readBack.insert (readBack.end(), chunk.begin(), chunk.begin() + n);
        if (n < 2060)
            break;
    }
    EXPECT_EQ (readBack, image);

    Bytes state (1);
    ASSERT_EQ (usb.control (0xA1, 5, 0, 0, state), 1);
    EXPECT_EQ (state[0], vusb::dfu::dfuIDLE);
    ASSERT_EQ (usb.control (0x21, 0xF3, 0, 0, none), 0);
    ASSERT_TRUE (tarvo.waitForMode (vusb::TarvoMode::Normal));
    EXPECT_EQ (tarvo.productId(), 0x1AA5);
    EXPECT_EQ (tarvo.bcdDevice(), 0x0200);
    EXPECT_EQ (tarvo.restartCount(), 1u);

    const std::vector<vusb::ControlRequest> expectedStart {
        { 0x21, 1, 0, 0, 2060 }, { 0xA1, 3, 0, 0, 6 }, { 0x21, 1, 1, 0, 2060 }, { 0xA1, 3, 0, 0, 6 },
        { 0x21, 1, 2, 0, 880 },  { 0xA1, 3, 0, 0, 6 }, { 0x21, 1, 0, 0, 0 },
    };
    const auto log = tarvo.controlLog();
    ASSERT_GE (log.size(), expectedStart.size());
    EXPECT_EQ (std::vector<vusb::ControlRequest> (log.begin(), log.begin() + 7), expectedStart);
    EXPECT_EQ (log.back(), (vusb::ControlRequest { 0x21, 0xF3, 0, 0, 0 }));
}

TEST_F (EmulationTest, TarvoDfuStatusErrors)
{
    for (const uint8_t error : { uint8_t (vusb::dfu::errWRITE), uint8_t (vusb::dfu::errVERIFY) })
    {
        SCOPED_TRACE (int (error));
        vusb::TarvoConfig config;
        config.startMode = vusb::TarvoMode::Dfu;
        auto& tarvo = addTarvo (config, "tarvo" + std::to_string (error));
        tarvo.injectDfuStatusError (error, 1);
        Usb usb;
        ASSERT_NE (usb.open (0x1ACC, 0x1AA6), nullptr);
        ASSERT_EQ (libusb_claim_interface (usb.handle, 0), 0);
        Bytes block (2060, 0x5A), status (6), none;
        ASSERT_EQ (usb.control (0x21, 1, 0, 0, block), 2060);
        ASSERT_EQ (usb.control (0xA1, 3, 0, 0, status), 6);
        EXPECT_EQ (status[0], vusb::dfu::OK);
        ASSERT_EQ (usb.control (0x21, 1, 1, 0, block), 2060);
        ASSERT_EQ (usb.control (0xA1, 3, 0, 0, status), 6);
        EXPECT_EQ (status[0], error);
        EXPECT_EQ (status[4], vusb::dfu::dfuERROR);
        EXPECT_EQ (usb.control (0x21, 1, 2, 0, block), LIBUSB_ERROR_PIPE); // refused until cleared
        ASSERT_EQ (usb.control (0x21, 4, 0, 0, none), 0);                 // DFU_CLRSTATUS
        EXPECT_EQ (tarvo.dfuState(), vusb::dfu::dfuIDLE);
        EXPECT_EQ (tarvo.memory().size(), 2060u); // the refused block is not stored
        tarvo.unplug();
    }
}

TEST_F (EmulationTest, TarvoBusyModeStallsRequestsSentBeforeItsPollTime)
{
    struct Case
    {
        const char* name;
        bool waitsForThePollTime;
    };

    for (const auto& c : { Case { "host that waits", true }, Case { "host that does not wait", false } })
    {
        SCOPED_TRACE (c.name);
        vusb::TarvoConfig config;
        config.startMode = vusb::TarvoMode::Dfu;
        config.busyPolls = 2;
        config.busyPollTimeout = std::chrono::milliseconds (40);
        auto& tarvo = addTarvo (config, c.waitsForThePollTime ? "waits" : "hurries");
        Usb usb;
        ASSERT_NE (usb.open (0x1ACC, 0x1AA6), nullptr);
        ASSERT_EQ (libusb_claim_interface (usb.handle, 0), 0);

        Bytes block (2060, 0x5A), status (6);
        ASSERT_EQ (usb.control (0x21, 1, 0, 0, block), 2060);
        ASSERT_EQ (usb.control (0xA1, 3, 0, 0, status), 6);
        EXPECT_EQ (status[4], vusb::dfu::dfuDNBUSY);
        EXPECT_EQ (status[1] | status[2] << 8 | status[3] << 16, 40);

        if (c.waitsForThePollTime)
        {
            // The second status is busy again, the third finds the block written.
            for (const uint8_t expected : { uint8_t (vusb::dfu::dfuDNBUSY), uint8_t (vusb::dfu::dfuDNLOAD_IDLE) })
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (40));
                ASSERT_EQ (usb.control (0xA1, 3, 0, 0, status), 6);
                EXPECT_EQ (status[0], vusb::dfu::OK);
                EXPECT_EQ (status[4], expected);
            }
            EXPECT_EQ (usb.control (0x21, 1, 1, 0, block), 2060);
            EXPECT_EQ (tarvo.tooEarlyRequests(), 0u);
            EXPECT_EQ (tarvo.memory().size(), 2 * 2060u);
        }
        else
        {
            EXPECT_EQ (usb.control (0x21, 1, 1, 0, block), LIBUSB_ERROR_PIPE);
            EXPECT_EQ (tarvo.tooEarlyRequests(), 1u);
            EXPECT_EQ (tarvo.dfuState(), vusb::dfu::dfuERROR);
            EXPECT_EQ (tarvo.dfuStatus(), vusb::dfu::errSTALLEDPKT);
            EXPECT_EQ (tarvo.memory().size(), 2060u);
        }
        tarvo.unplug();
    }
}

// ---------------------------------------------------------------------------
// Full-speed timing

TEST_F (EmulationTest, FullSpeedInstrumentsDescribeThemselvesAsFullSpeed)
{
    vusb::TarvoConfig tarvoConfig;
    tarvoConfig.timing = vusb::Timing::fullSpeed;
    vusb::PlimoConfig plimoConfig;
    plimoConfig.timing = vusb::Timing::fullSpeed;
    addTarvo (tarvoConfig);
    addPlimo (plimoConfig);
    Usb usb;
    for (const uint16_t pid : { uint16_t (0x1AA5), uint16_t (0x1A87) })
    {
        SCOPED_TRACE (pid);
        ASSERT_NE (usb.open (0x1ACC, pid), nullptr);
        libusb_device* device = libusb_get_device (usb.handle);
        EXPECT_EQ (libusb_get_device_speed (device), LIBUSB_SPEED_FULL);
        libusb_config_descriptor* config = nullptr;
        ASSERT_EQ (libusb_get_active_config_descriptor (device, &config), 0);
        for (int i = 0; i < config->bNumInterfaces; ++i)
            for (int e = 0; e < config->interface[i].altsetting[0].bNumEndpoints; ++e)
                EXPECT_EQ (config->interface[i].altsetting[0].endpoint[e].wMaxPacketSize, 64);
        libusb_free_config_descriptor (config);
    }
}

// A host that waits the poll time a full-speed "Tarvo Pro" asks for after a block finds the block
// written; one that asks again before (its requests sent back to back) is stalled.
TEST_F (EmulationTest, FullSpeedTarvoIsBusyForTheFlashTimeOfEachBlock)
{
    for (const bool waits : { true, false })
    {
        SCOPED_TRACE (waits ? "host that waits" : "host that does not wait");
        vusb::TarvoConfig config;
        config.startMode = vusb::TarvoMode::Dfu;
        config.timing = vusb::Timing::fullSpeed;
        auto& tarvo = addTarvo (config, waits ? "waits" : "hurries");
        Usb usb;
        ASSERT_NE (usb.open (0x1ACC, 0x1AA6), nullptr);
        ASSERT_EQ (libusb_claim_interface (usb.handle, 0), 0);

        std::vector<Bytes> buffers { Bytes (8 + 2060, 0x5A), Bytes (8 + 6), Bytes (8 + 6) };
        libusb_fill_control_setup (buffers[0].data(), 0x21, 1, 0, 0, 2060);
        libusb_fill_control_setup (buffers[1].data(), 0xA1, 3, 0, 0, 6);
        libusb_fill_control_setup (buffers[2].data(), 0xA1, 3, 0, 0, 6);
        // The block and its status request; without waiting, the second status request goes too.
        const size_t sent = waits ? 2 : 3;
        std::vector<int> results (sent, -1);
        std::vector<libusb_transfer*> transfers;
        int done = 0;
        for (size_t i = 0; i < sent; ++i)
        {
            libusb_transfer* t = libusb_alloc_transfer (0);
            libusb_fill_control_transfer (t, usb.handle, buffers[i].data(), [] (libusb_transfer* x) {
                ++*static_cast<int*> (x->user_data);
            }, &done, 2000);
            ASSERT_EQ (libusb_submit_transfer (t), 0);
            transfers.push_back (t);
        }
        while (done < int (sent))
            ASSERT_EQ (libusb_handle_events (usb.ctx), 0);
        for (size_t i = 0; i < sent; ++i)
            results[i] = transfers[i]->status;
        for (auto* t : transfers)
            libusb_free_transfer (t);

        EXPECT_EQ (results[0], LIBUSB_TRANSFER_COMPLETED);
        ASSERT_EQ (results[1], LIBUSB_TRANSFER_COMPLETED);
        const uint8_t* status = buffers[1].data() + 8;
        EXPECT_EQ (status[4], vusb::dfu::dfuDNBUSY);
        const std::chrono::milliseconds poll (status[1] | status[2] << 8 | status[3] << 16);
        EXPECT_EQ (poll, vusb::fullSpeed::flashPollTimeout (2060));
        EXPECT_EQ (poll.count(), 7); // 9 pages of 256 bytes at 0.7 ms

        if (waits)
        {
            std::this_thread::sleep_for (poll); // as the device asked
            Bytes again (6), block (2060, 0x5B);
            ASSERT_EQ (usb.control (0xA1, 3, 0, 0, again), 6);
            EXPECT_EQ (again[4], vusb::dfu::dfuDNLOAD_IDLE);
            EXPECT_EQ (usb.control (0x21, 1, 1, 0, block), 2060);
            EXPECT_EQ (tarvo.tooEarlyRequests(), 0u);
        }
        else
        {
            EXPECT_EQ (results[2], LIBUSB_TRANSFER_STALL);
            EXPECT_EQ (tarvo.tooEarlyRequests(), 1u);
            EXPECT_EQ (tarvo.dfuState(), vusb::dfu::dfuERROR);
        }
        EXPECT_EQ (tarvo.busyAnswers(), 1u);
        libusb_release_interface (usb.handle, 0);
        tarvo.unplug();
    }
}

} // namespace
