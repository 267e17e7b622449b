// The DFU download over a scripted control pipe: request sequence, outcome and diagnostics.
#include "FakeDevices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>
#include <string>

using namespace tevra;
using testing::ElementsAreArray;

namespace
{
// Byte i is i * 7 + i / 251, cut to eight bits. The first term alone repeats after 256 bytes; the
// second shifts the pattern every 251 bytes, so blocks start differently: byte 0 is 0, while byte
// 2060, the first of block 1, is (14420 + 8) & 0xFF = 92. A lost, repeated or swapped block
// therefore shows when the received bytes are compared with the image.
std::vector<uint8_t> patternImage (size_t size)
{
    std::vector<uint8_t> image (size);
    for (size_t i = 0; i < size; ++i)
        image[i] = static_cast<uint8_t> ((i * 7 + i / 251) & 0xFF);
    return image;
}

// The five values are request type, request, value, index and length of a control transfer. For a
// DNLOAD the value is the block number. The index stays 0 even when the download runs on interface
// 2; finish() is the one helper that puts an interface number there.
DfuRequestRecord block (uint16_t value, uint16_t length) { return { 0x21, 1, value, 0, length }; }
// 0xA1 is a class request to an interface that reads from the device, 0x21 one that writes to it.
// The full status reply has six bytes, which is why the cases below treat a reply of 3 as a
// failure.
DfuRequestRecord status() { return { 0xA1, 3, 0, 0, 6 }; }
DfuRequestRecord clearStatus() { return { 0x21, 4, 0, 0, 0 }; }
DfuRequestRecord abortTransfer() { return { 0x21, 6, 0, 0, 0 }; }
DfuRequestRecord finish (uint16_t iface) { return { 0x21, 0xF3, 0, iface, 0 }; }

// Holds what one download shows to its caller: return value, callback calls and console text.
// outcomeCalls is kept apart from result because a run can return an outcome without calling back,
// as it does when the interface cannot be claimed.
struct Run
{
    DfuResult result;
    std::vector<double> progress;
    std::vector<int> waitsMs;
    int outcomeCalls = 0;
    std::string out, err;
};

// Runs one download with callbacks that record into the local run by reference, so they must not
// be used after this function returns. Without a stop argument, shouldStop is an empty
// std::function.
Run download (FakeDfuTransport& transport, const std::vector<uint8_t>& image, int iface = 0,
              std::function<bool()> stop = {})
{
    Run run;
    DfuCallbacks callbacks;
    callbacks.progress = [&] (double p) { run.progress.push_back (p); };
    // Notes the requested time and returns at once, so cases with twelve waits of five seconds
    // still finish immediately.
    callbacks.wait = [&] (std::chrono::milliseconds ms) { run.waitsMs.push_back (int (ms.count())); };
    callbacks.outcome = [&] (const DfuResult&) { ++run.outcomeCalls; };
    callbacks.shouldStop = std::move (stop);

    // googletest captures a stream once at a time, so both captures are read back before
    // returning, and a caller must not wrap this helper in a capture of its own. Ending them here
    // also lets the messages of later failed checks reach the console.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // data() of an empty vector may or may not be null, so an empty image is passed explicitly as
    // null with size 0.
    run.result = downloadDfuImage (transport, iface, image.empty() ? nullptr : image.data(), image.size(), callbacks);
    run.out = testing::internal::GetCapturedStdout();
    run.err = testing::internal::GetCapturedStderr();
    return run;
}

// Divides in float and widens afterwards, because the progress values are compared exactly. 1 / 3
// in float widens to about 0.33333334, which is not equal to 1.0 / 3.0, so dividing in double
// would make the 6181-byte case fail.
double share (int n, int of) { return static_cast<double> (static_cast<float> (n) / static_cast<float> (of)); }

// The second line contains the address of the image bytes. Pass the same vector that went to
// download(); a copy with equal contents has another address and would not match.
std::string startLines (const std::vector<uint8_t>& image)
{
    char pointer[64];
    std::snprintf (pointer, sizeof (pointer), "blockDataPtr: %p\n", static_cast<const void*> (image.data()));
    return std::string ("... Downloading image to device\n") + pointer;
}
} // namespace

struct AcceptedImage
{
    size_t size;
    std::vector<DfuRequestRecord> blocks;  // the DNLOADs before the closing one
    // Counts full blocks, not all blocks: 5000 bytes go out as 2060, 2060 and 880, yet the values
    // are 0.0, 0.5 and 1.0, with no call for the short tail. An image below one full block still
    // ends at 1.0.
    std::vector<double> progress;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of its
// type. The size then identifies a failing case in the test output.
void PrintTo (const AcceptedImage& c, std::ostream* os) { *os << c.size; }

class DfuAcceptedImages : public testing::TestWithParam<AcceptedImage> {};

TEST_P (DfuAcceptedImages, SendsEveryBlockWithItsStatusThenEndsTheImage)
{
    const auto& param = GetParam();
    const auto image = patternImage (param.size);
    FakeDfuTransport transport;

    // Interface 2 rather than the default 0, so that the claim and the closing finish request
    // prove that the number is passed on.
    const auto run = download (transport, image, 2);

    // The first status request comes before any block; it tells whether the device is idle.
    std::vector<DfuRequestRecord> expected { status() };
    for (const auto& b : param.blocks)
    {
        expected.push_back (b);
        expected.push_back (status());
    }
    // The empty DNLOAD that ends the image has block number 0, not the number after the last
    // block, and gets a status request like the others. The finish request follows without one.
    expected.push_back (block (0, 0));
    expected.push_back (status());
    expected.push_back (finish (2));

    EXPECT_TRUE (run.result.ok());
    EXPECT_EQ (run.result.bytesAccepted, param.size);
    EXPECT_THAT (transport.requests, ElementsAreArray (expected));
    EXPECT_EQ (transport.received, image);
    EXPECT_THAT (transport.claims, ElementsAreArray ({ 2 }));
    EXPECT_THAT (run.progress, ElementsAreArray (param.progress));
    // A device that is never busy causes a single wait of 1000 ms. When there are busy polls,
    // their waits come before it in the list.
    EXPECT_THAT (run.waitsMs, ElementsAreArray ({ 1000 }));
    EXPECT_EQ (run.outcomeCalls, 1);
    EXPECT_EQ (run.out, startLines (image) + "DFU device state: 5\n");
    EXPECT_EQ (run.err, "");

    // Blocks are sent from the caller's image, not from a copy.
    size_t n = 0;
    for (const auto& request : transport.requests)
    {
        // Skips the closing DNLOAD, which has no data, so n counts data blocks alone and block n
        // must point 2060 * n bytes into the image.
        if (request.request == 1 && request.length > 0)
        {
            EXPECT_EQ (request.data, image.data() + 2060 * n++);
        }
    }
}

// The sizes lie around the block limit: two exact blocks, two and a tail of 5000 - 4120 = 880
// bytes, less than one block, exactly one, and 3 * 2060 + 1, whose last block carries a single
// byte.
INSTANTIATE_TEST_SUITE_P (Sizes, DfuAcceptedImages, testing::Values (
    AcceptedImage { 4120, { block (0, 2060), block (1, 2060) }, { 0.0, 0.5, 1.0 } },
    AcceptedImage { 5000, { block (0, 2060), block (1, 2060), block (2, 880) }, { 0.0, 0.5, 1.0 } },
    AcceptedImage { 1000, { block (0, 1000) }, { 0.0, 1.0 } },
    AcceptedImage { 2060, { block (0, 2060) }, { 0.0, 1.0 } },
    AcceptedImage { 6181, { block (0, 2060), block (1, 2060), block (2, 2060), block (3, 1) },
                    { 0.0, share (1, 3), share (2, 3), 1.0 } }));

// One way for a running download to fail. The indices used in arm start at 0 and count separately
// per kind: outResults[n] sets the result of the nth outgoing request, statusResults, statusCodes
// and statusStates that of the nth status request.
struct Fault
{
    const char* name;
    std::function<void (FakeDfuTransport&)> arm;
    DfuOutcome outcome;
    size_t requestsSent;   // requests on the pipe in all
    // Progress moves on after the status reply of a full block, not after its transfer. When the
    // status of block 1 fails, the calls are the initial 0 and the one for block 0, so 2.
    size_t progressCalls;  // the initial 0 included
    std::string outTail;   // what follows the start lines on stdout
};

void PrintTo (const Fault& c, std::ostream* os) { *os << c.name; }

class DfuFaults : public testing::TestWithParam<Fault> {};

TEST_P (DfuFaults, EndTheRunAsAFailureAndSendNothingMore)
{
    const auto& fault = GetParam();
    const auto image = patternImage (2060 * 10 + 500);   // 10 full blocks and a short one
    FakeDfuTransport transport;
    // The fake must be armed before the run, since index 0 already belongs to the first request of
    // its kind.
    fault.arm (transport);

    const auto run = download (transport, image);

    EXPECT_EQ (run.result.outcome, fault.outcome);
    EXPECT_FALSE (run.result.ok());
    EXPECT_EQ (transport.requests.size(), fault.requestsSent);
    EXPECT_EQ (transport.requests.front(), status());
    EXPECT_EQ (run.progress.size(), fault.progressCalls);
    EXPECT_EQ (run.outcomeCalls, 1);
    EXPECT_EQ (run.out, startLines (image) + fault.outTail);

    // The finish request belongs to a completed image alone. Checking for it by number names the
    // mistake directly, where the request count would merely be off by one.
    for (const auto& request : transport.requests)
        EXPECT_NE (request.request, dfuFinishRequest);
}

// With one status request up front and two requests per block, the DNLOAD of block n is request 2n
// + 2 and its status request 2n + 3. Block 4's error status is thus the 11th and the refused block
// 10 the 22nd. The closing DNLOAD counts as n = 11, which gives 24 and 25.
INSTANTIATE_TEST_SUITE_P (Cases, DfuFaults, testing::Values (
    // Block 3 moves fewer bytes: the first status request, three blocks and their status replies
    // went before it.
    Fault { "ShortBlock", [] (FakeDfuTransport& pipe) { pipe.outResults[3] = 1000; },
            DfuOutcome::blockFailed, 8, 4, "ERROR: 1000\n" },
    Fault { "BlockError", [] (FakeDfuTransport& pipe) { pipe.outResults[3] = -9; },
            DfuOutcome::blockFailed, 8, 4, "ERROR: -9\n" },
    // The status request of block n is the (n + 1)th, after the one before block 0.
    Fault { "StatusRequestFails", [] (FakeDfuTransport& pipe) { pipe.statusResults[2] = -1; },
            DfuOutcome::statusFailed, 5, 2, "ERROR: -1\n" },
    Fault { "StatusReplyTooShort", [] (FakeDfuTransport& pipe) { pipe.statusResults[2] = 3; },
            DfuOutcome::statusFailed, 5, 2, "ERROR: 3\n" },
    Fault { "DeviceReportsWriteError", [] (FakeDfuTransport& pipe) { pipe.statusCodes[5] = 3; },
            DfuOutcome::deviceError, 11, 5, "DFU device state: 10\n" },
    Fault { "LastShortBlockRefused", [] (FakeDfuTransport& pipe) { pipe.outResults[10] = -4; },
            DfuOutcome::blockFailed, 22, 11, "ERROR: -4\n" },
    Fault { "LastShortBlockStatusError", [] (FakeDfuTransport& pipe) { pipe.statusCodes[11] = 3; },
            DfuOutcome::deviceError, 23, 11, "DFU device state: 10\n" },
    Fault { "ZeroLengthBlockRefused", [] (FakeDfuTransport& pipe) { pipe.outResults[11] = -9; },
            DfuOutcome::endFailed, 24, 11, "ERROR: -9\n" },
    Fault { "FinalStatusError", [] (FakeDfuTransport& pipe) { pipe.statusCodes[12] = 7; },
            DfuOutcome::deviceError, 25, 11, "DFU device state: 10\n" },
    Fault { "FinalStatusFails", [] (FakeDfuTransport& pipe) { pipe.statusResults[12] = -4; },
            DfuOutcome::statusFailed, 25, 11, "ERROR: -4\n" },
    // After a block only dfuDNLOAD-IDLE (or dfuDNBUSY, polled) lets the download go on.
    Fault { "IdleAfterABlock", [] (FakeDfuTransport& pipe) { pipe.statusStates[3] = 2; },
            DfuOutcome::unexpectedState, 7, 3, "DFU device state: 2\n" },
    Fault { "ErrorStateWithoutAnErrorStatus", [] (FakeDfuTransport& pipe) { pipe.statusStates[11] = 10; },
            DfuOutcome::unexpectedState, 23, 11, "DFU device state: 10\n" }));

// A device that reports dfuDNBUSY after a block is asked again after its poll time-out.
struct Busy
{
    const char* name;
    unsigned polls;          // busy answers after each block
    // Waits are capped at 5000 ms: a reported 9000 is waited as 5000.
    uint32_t pollTimeout;    // ms, as reported
    DfuOutcome outcome;
    // Also the point where the expected sequence is cut off when the device stays busy too long.
    size_t statusRequests;   // DFU_GETSTATUS requests in all
    std::vector<int> waitsMs;
    std::string outTail;     // what follows the start lines on stdout
};

void PrintTo (const Busy& c, std::ostream* os) { *os << c.name; }

class DfuBusy : public testing::TestWithParam<Busy> {};

TEST_P (DfuBusy, WaitsTheReportedTimeBeforeAskingAgain)
{
    const auto& busy = GetParam();
    const auto image = patternImage (2060 * 2 + 100);   // three blocks
    FakeDfuTransport transport;
    transport.busyPolls = busy.polls;
    transport.busyPollTimeout = busy.pollTimeout;

    const auto run = download (transport, image);

    EXPECT_EQ (run.result.outcome, busy.outcome);
    EXPECT_THAT (run.waitsMs, ElementsAreArray (busy.waitsMs));
    EXPECT_EQ (run.out, startLines (image) + busy.outTail);
    EXPECT_EQ (run.outcomeCalls, 1);

    // Never a block while the device is busy: each DNLOAD follows a status that was not busy.
    std::vector<DfuRequestRecord> expected { status() };
    size_t statusRequests = 1;
    for (const auto& b : { block (0, 2060), block (1, 2060), block (2, 100) })
    {
        // A run that gave up has used all its status requests, so no further block may follow.
        // With BusyForMoreThanAMinute the total of 14 is reached within block 0: one request up
        // front and 13 after the block, with 12 waits between them.
        if (statusRequests >= busy.statusRequests)
            break;
        expected.push_back (b);
        // Runs to busy.polls inclusive: that many busy answers, then the one that releases the
        // next block. Two polls give three status requests per block, so 1 + 3 * 3 + 1 = 11 for
        // the whole run.
        for (unsigned i = 0; i <= busy.polls && statusRequests < busy.statusRequests; ++i, ++statusRequests)
            expected.push_back (status());
    }
    if (busy.outcome == DfuOutcome::success)
    {
        // The closing DNLOAD is answered without busy polls, so one status request follows it
        // whatever busy.polls is.
        expected.push_back (block (0, 0));
        expected.push_back (status());
        expected.push_back (finish (0));
        EXPECT_EQ (transport.received, image);
    }
    EXPECT_THAT (transport.requests, ElementsAreArray (expected));
}

INSTANTIATE_TEST_SUITE_P (Devices, DfuBusy, testing::Values (
    Busy { "NeverBusy", 0, 0, DfuOutcome::success, 5, { 1000 }, "DFU device state: 5\n" },
    Busy { "TwicePerBlock", 2, 20, DfuOutcome::success, 11, { 20, 20, 20, 20, 20, 20, 1000 }, "DFU device state: 5\n" },
    Busy { "LongPollTimeOutIsCapped", 1, 9000, DfuOutcome::success, 8, { 5000, 5000, 5000, 1000 }, "DFU device state: 5\n" },
    // Twelve waits of five seconds fill the minute a block may take; the thirteenth is not made.
    Busy { "BusyForMoreThanAMinute", 100, 5000, DfuOutcome::busyTooLong, 14, std::vector<int> (12, 5000),
           "DFU device state: 4\n" }));

TEST (DfuDownload, BusyDeviceThatReportsAnErrorEndsTheRun)
{
    const auto image = patternImage (2060 * 2);
    FakeDfuTransport transport;
    transport.busyPolls = 3;
    transport.busyPollTimeout = 10;
    // Status 0 precedes the block, 1 and 2 answer busy and are each followed by a wait of 10 ms,
    // and 3 reports the error. That makes four status requests and one block, the 5 requests
    // checked below; the busy answer still due does not delay the failure.
    transport.statusCodes[3] = 3;   // the second poll after block 0

    const auto run = download (transport, image);

    EXPECT_EQ (run.result.outcome, DfuOutcome::deviceError);
    EXPECT_EQ (run.result.deviceStatus, 3);
    EXPECT_THAT (run.waitsMs, ElementsAreArray ({ 10, 10 }));
    EXPECT_EQ (transport.requests.size(), 5u);
}

TEST (DfuDownload, ImagesOfMoreBlocksThanBlockNumbersAreRefusedBeforeBlockZero)
{
    // About 135 MB, allocated once for both cases; the smaller case passes the same pointer with a
    // shorter size. This is why the test calls downloadDfuImage() itself instead of download(),
    // which takes its size from the vector.
    const std::vector<uint8_t> image (65535 * 2060 + 1, 0x5A);

    struct Case
    {
        size_t size;
        DfuOutcome outcome;
    };

    // 65,534 full blocks and a short one, the last numbered 65,534; one block more is refused.
    for (const auto& c : { Case { 65534 * 2060 + 1, DfuOutcome::success }, Case { 65535 * 2060 + 1, DfuOutcome::imageTooLarge } })
    {
        SCOPED_TRACE (c.size);
        FakeDfuTransport transport;
        DfuCallbacks callbacks;
        int outcomes = 0;
        callbacks.outcome = [&] (const DfuResult&) { ++outcomes; };
        callbacks.wait = [] (std::chrono::milliseconds) {};

        testing::internal::CaptureStdout();
        const auto result = downloadDfuImage (transport, 0, image.data(), c.size, callbacks);
        testing::internal::GetCapturedStdout();

        EXPECT_EQ (result.outcome, c.outcome);
        // An image that is too large is reported through the callback as well, unlike a failed
        // claim, which is visible in the return value alone.
        EXPECT_EQ (outcomes, 1);
        if (c.outcome == DfuOutcome::imageTooLarge)
        {
            EXPECT_TRUE (transport.claims.empty());
            EXPECT_TRUE (transport.requests.empty());
        }
        else
        {
            EXPECT_EQ (transport.received.size(), c.size);
        }
    }
}

TEST (DfuDownload, StateNames)
{
    EXPECT_STREQ (dfuStateName (4), "dfuDNBUSY");
    EXPECT_STREQ (dfuStateName (5), "dfuDNLOAD-IDLE");
    EXPECT_STREQ (dfuStateName (10), "dfuERROR");
    EXPECT_STREQ (dfuStateName (11), "unknown");
    // -1 is also the deviceState of a result when no status reply was read, so it needs a
    // printable name.
    EXPECT_STREQ (dfuStateName (-1), "unknown");
}

// The state the device is found in before block 0.
struct Start
{
    const char* name;
    std::function<void (FakeDfuTransport&)> arm;
    std::vector<DfuRequestRecord> before;  // requests before block 0; all of them after a failure
    DfuOutcome outcome;
    // The raw value of the failed transfer: a negative libusb error, or the number of bytes moved
    // when a reply is too short. It is 0 when the transfers worked but the device is still not
    // idle.
    int libusbResult;
    // -1 and 0 if no reply was read. A later request that fails leaves the earlier values in
    // place: StatusAfterAbortFails still shows state 5.
    int lastState, lastStatus;             // of the last status reply of the run
    // Compared whole, without the start lines, because those are printed once the device is idle.
    // Rows that succeed leave it empty and it is not looked at.
    std::string out;                       // stdout after a failure
};

void PrintTo (const Start& c, std::ostream* os) { *os << c.name; }

class DfuStart : public testing::TestWithParam<Start> {};

TEST_P (DfuStart, FirstBringsTheDeviceBackToIdle)
{
    const auto& start = GetParam();
    const auto image = patternImage (2060 * 2 + 100);
    FakeDfuTransport transport;
    start.arm (transport);

    const auto run = download (transport, image, 0);

    EXPECT_EQ (run.result.outcome, start.outcome);
    EXPECT_EQ (run.result.libusbResult, start.libusbResult);
    EXPECT_EQ (run.result.deviceState, start.lastState);
    EXPECT_EQ (run.result.deviceStatus, start.lastStatus);
    EXPECT_EQ (run.outcomeCalls, 1);
    EXPECT_EQ (run.err, "");

    auto expected = start.before;
    if (start.outcome == DfuOutcome::success)
    {
        // The closing empty block is in this list because it is followed by a status request just
        // like the data blocks.
        for (const auto& b : { block (0, 2060), block (1, 2060), block (2, 100), block (0, 0) })
        {
            expected.push_back (b);
            expected.push_back (status());
        }
        expected.push_back (finish (0));
        EXPECT_EQ (transport.received, image);
        EXPECT_EQ (run.out, startLines (image) + "DFU device state: 5\n");
    }
    else
    {
        EXPECT_TRUE (transport.received.empty());
        // The initial 0 is reported even when the device never becomes idle, so a front end sees
        // progress begin before it learns of the failure.
        EXPECT_THAT (run.progress, ElementsAreArray ({ 0.0 }));
        EXPECT_TRUE (run.waitsMs.empty());
        EXPECT_EQ (run.out, start.out);
    }
    EXPECT_THAT (transport.requests, ElementsAreArray (expected));
}

// State 2 with status 0 goes straight on. dfuERROR is left with a clear request, the other states
// here with an abort, and a second status must then show idle; there is no third attempt. Setting
// statusCodes alone makes the fake report state 10, while statusStates overrides the state of that
// one reply, which is how IdleWithAnError gets status 3 in state 2.
INSTANTIATE_TEST_SUITE_P (States, DfuStart, testing::Values (
    Start { "Idle", [] (FakeDfuTransport&) {}, { status() }, DfuOutcome::success, 0, 5, 0, "" },
    // An earlier download that ended early, in each state it can stop in.
    Start { "DownloadIdle", [] (FakeDfuTransport& pipe) { pipe.state = 5; },
            { status(), abortTransfer(), status() }, DfuOutcome::success, 0, 5, 0, "" },
    Start { "DownloadSync", [] (FakeDfuTransport& pipe) { pipe.statusStates[0] = 3; },
            { status(), abortTransfer(), status() }, DfuOutcome::success, 0, 5, 0, "" },
    Start { "ManifestSync", [] (FakeDfuTransport& pipe) { pipe.statusStates[0] = 6; },
            { status(), abortTransfer(), status() }, DfuOutcome::success, 0, 5, 0, "" },
    Start { "UploadIdle", [] (FakeDfuTransport& pipe) { pipe.statusStates[0] = 9; },
            { status(), abortTransfer(), status() }, DfuOutcome::success, 0, 5, 0, "" },
    // dfuERROR reports its error in bStatus; clearing it is the way out, not a failure.
    Start { "Error", [] (FakeDfuTransport& pipe) { pipe.statusCodes[0] = 3; },
            { status(), clearStatus(), status() }, DfuOutcome::success, 0, 5, 0, "" },
    // A device that reports an error outside dfuERROR is not trusted to be idle.
    Start { "IdleWithAnError", [] (FakeDfuTransport& pipe) { pipe.statusCodes[0] = 3; pipe.statusStates[0] = 2; },
            { status(), abortTransfer(), status() }, DfuOutcome::success, 0, 5, 0, "" },

    Start { "StillDownloadingAfterAbort", [] (FakeDfuTransport& pipe) { pipe.state = 5; pipe.statusStates[1] = 5; },
            { status(), abortTransfer(), status() }, DfuOutcome::notIdle, 0, 5, 0, "DFU device state: 5\n" },
    Start { "StillInErrorAfterClear", [] (FakeDfuTransport& pipe) { pipe.statusCodes[0] = 3; pipe.statusCodes[1] = 3; },
            { status(), clearStatus(), status() }, DfuOutcome::notIdle, 0, 10, 3, "DFU device state: 10\n" },
    Start { "AbortRefused", [] (FakeDfuTransport& pipe) { pipe.state = 5; pipe.outResults[0] = -9; },
            { status(), abortTransfer() }, DfuOutcome::notIdle, -9, 5, 0, "ERROR: -9\n" },
    Start { "ClearRefused", [] (FakeDfuTransport& pipe) { pipe.statusCodes[0] = 3; pipe.outResults[0] = -9; },
            { status(), clearStatus() }, DfuOutcome::notIdle, -9, 10, 3, "ERROR: -9\n" },
    Start { "FirstStatusFails", [] (FakeDfuTransport& pipe) { pipe.statusResults[0] = -1; },
            { status() }, DfuOutcome::statusFailed, -1, -1, 0, "ERROR: -1\n" },
    Start { "FirstStatusTooShort", [] (FakeDfuTransport& pipe) { pipe.statusResults[0] = 3; },
            { status() }, DfuOutcome::statusFailed, 3, -1, 0, "ERROR: 3\n" },
    Start { "StatusAfterAbortFails", [] (FakeDfuTransport& pipe) { pipe.state = 5; pipe.statusResults[1] = -7; },
            { status(), abortTransfer(), status() }, DfuOutcome::statusFailed, -7, 5, 0, "ERROR: -7\n" }));

TEST (DfuDownload, ProgressStopsAtTheLastAcceptedBlock)
{
    const auto image = patternImage (2060 * 10);
    FakeDfuTransport transport;
    transport.outResults[3] = 100;

    const auto run = download (transport, image);

    ASSERT_FALSE (run.progress.empty());
    EXPECT_EQ (run.progress.back(), share (3, 10));
    // The 100 bytes that block 3 did move are not counted; bytesAccepted stays at 3 * 2060 = 6180,
    // and the partial length is found in libusbResult.
    EXPECT_EQ (run.result.bytesAccepted, 3u * 2060);
    EXPECT_EQ (run.result.libusbResult, 100);
}

TEST (DfuDownload, UnclaimableInterfaceSendsNothing)
{
    const auto image = patternImage (5000);
    FakeDfuTransport transport;
    transport.claimResult = -6;

    const auto run = download (transport, image, 3);

    EXPECT_EQ (run.result.outcome, DfuOutcome::claimFailed);
    EXPECT_TRUE (transport.requests.empty());
    EXPECT_EQ (run.err, "Error claiming interface 3 -6\n");
    EXPECT_EQ (run.out, "");
    // A failed claim does not call the outcome callback, so callers have to look at the returned
    // result too. Its message goes to standard error, while transfer failures are printed on
    // standard output.
    EXPECT_EQ (run.outcomeCalls, 0);
}

TEST (DfuDownload, EmptyImageIsRefusedBeforeAnythingHappens)
{
    FakeDfuTransport transport;

    const auto run = download (transport, {});

    EXPECT_EQ (run.result.outcome, DfuOutcome::emptyImage);
    // The size is checked before the interface is claimed, so there is nothing to release.
    EXPECT_TRUE (transport.claims.empty());
    EXPECT_TRUE (transport.requests.empty());
}

TEST (DfuDownload, StopRequestEndsAfterTheCurrentBlock)
{
    const auto image = patternImage (2060 * 5);
    FakeDfuTransport transport;
    int checks = 0;

    // True at the second check alone, so the run has to act on it at once. The checks come after a
    // block and its status: two of them make 1 + 2 * 2 = 5 requests, and neither the closing block
    // nor the finish request follows.
    const auto run = download (transport, image, 0, [&] { return ++checks == 2; });

    EXPECT_EQ (run.result.outcome, DfuOutcome::stopped);
    EXPECT_EQ (transport.requests.size(), 5u);  // the first status request, two blocks with theirs
    EXPECT_TRUE (run.waitsMs.empty());
}

// A front end that owns standard output takes the diagnostic lines itself, one whole line a call,
// in the order the window would see them; nothing reaches standard output then.
TEST (DfuDownload, LogCallbackTakesTheLinesInsteadOfStandardOutput)
{
    struct Case
    {
        const char* name;
        std::function<void (FakeDfuTransport&)> arm;
        // False if the run ends while the device is still being brought to idle, since the start
        // lines have not been written by then.
        bool started;                 // the start lines come before the tail
        std::vector<std::string> tail;
    };

    const Case cases[] {
        { "Written", [] (FakeDfuTransport&) {}, true, { "DFU device state: 5\n" } },
        { "BlockRefused", [] (FakeDfuTransport& pipe) { pipe.outResults[1] = -9; }, true, { "ERROR: -9\n" } },
        { "AbortRefused", [] (FakeDfuTransport& pipe) { pipe.state = 5; pipe.outResults[0] = -9; }, false, { "ERROR: -9\n" } },
    };

    const auto image = patternImage (2060 * 3 + 7);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        FakeDfuTransport transport;
        c.arm (transport);

        std::vector<std::string> lines;
        DfuCallbacks callbacks;
        callbacks.wait = [] (std::chrono::milliseconds) {};
        callbacks.log = [&] (LogChannel channel, const std::string& line)
        {
            // Lines for the other channel are left out, so this test makes no statement about
            // them.
            if (channel == LogChannel::output)
                lines.push_back (line);
        };

        testing::internal::CaptureStdout();
        // Called directly because download() sets no log callback and would start a second capture
        // of standard output.
        downloadDfuImage (transport, 0, image.data(), image.size(), callbacks);
        EXPECT_EQ (testing::internal::GetCapturedStdout(), "");

        std::vector<std::string> expected;
        if (c.started)
        {
            const auto start = startLines (image);
            // startLines() returns both lines in one string, while the callback gets them one at a
            // time. The first newline is at index 31, so split is 32 and the first piece keeps its
            // newline.
            const auto split = start.find ('\n') + 1;
            expected = { start.substr (0, split), start.substr (split) };
        }
        expected.insert (expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_THAT (lines, ElementsAreArray (expected));
    }
}
