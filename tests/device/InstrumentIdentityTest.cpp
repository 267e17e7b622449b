// Which instrument a USB device is: by its ids, and for a "Plimo" by its RPC interface too.
#include "Identity.h"
#include "Journal.h"
#include "Outcomes.h"

#include <gtest/gtest.h>

using namespace tevra;

TEST (InstrumentIdentity, APlimoNeedsItsIdsAndTheRpcInterfaceATarvoItsIds)
{
    struct Case
    {
        uint16_t vendorId, productId;
        bool rpcInterface;
        UsbIdentity identity;
        const Model* model;
    };
    const Case cases[] = {
        { 0x1ACC, 0x1A87, true, UsbIdentity::plimo, &plimo() },
        { 0x1ACC, 0x1A87, false, UsbIdentity::other, nullptr },          // the ids alone are no "Plimo"
        { 0x1234, 0x5678, true, UsbIdentity::unknownRpc, nullptr },      // the interface alone neither
        { 0x1234, 0x5678, false, UsbIdentity::other, nullptr },
        { 0x1234, 0x1A87, true, UsbIdentity::unknownRpc, nullptr },      // another vendor's product id
        { 0x1ACC, 0x1A88, true, UsbIdentity::unknownRpc, nullptr },      // the vendor's other product
        { 0x1ACC, 0x1AA5, false, UsbIdentity::tarvoNormal, &tarvoPro() },
        { 0x1ACC, 0x1AA5, true, UsbIdentity::tarvoNormal, &tarvoPro() }, // a "Tarvo Pro" by its ids
        { 0x1ACC, 0x1AA6, false, UsbIdentity::tarvoDfu, &tarvoPro() },
        { 0x1ACC, 0x1AA7, false, UsbIdentity::other, nullptr },
        { 0x1ACC, 0x1AA7, true, UsbIdentity::unknownRpc, nullptr },
        { 0x1234, 0x1AA6, false, UsbIdentity::other, nullptr },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << std::hex << c.vendorId << ":" << c.productId << (c.rpcInterface ? " rpc" : ""));
        EXPECT_EQ (identify (c.vendorId, c.productId, c.rpcInterface), c.identity);
        EXPECT_EQ (modelOf (c.identity), c.model);
    }
}

// The "Plimo"'s ids are the model table's, the ones its catalogue request names.
TEST (InstrumentIdentity, ThePlimosIdsAreTheCataloguesOnes)
{
    static_assert (identify (0x1ACC, 0x1A87, true) == UsbIdentity::plimo);
    EXPECT_STREQ (plimo().catalogueVid, "0x1ACC");
    EXPECT_STREQ (plimo().cataloguePid, "0x1A87");
    EXPECT_EQ (identify (plimo().vendorId, plimo().productId, true), UsbIdentity::plimo);
}

// A write that finds its instrument held only as it starts has sent nothing: the journal says
// refused, with the cause, never failed.
TEST (InstrumentIdentity, AWriteToAnInstrumentInUseIsJournaledAsRefused)
{
    DfuResult busyClaim;
    busyClaim.outcome = DfuOutcome::claimFailed;
    busyClaim.libusbResult = -6;  // LIBUSB_ERROR_BUSY

    const auto failure = failureOf (busyClaim);
    EXPECT_EQ (failure.cause, FailureCause::inUse);
    EXPECT_EQ (failure.detail, "claim: LIBUSB_ERROR_BUSY");
    EXPECT_EQ (causeLine (failure, "en"), "the instrument is in use by another program");
    EXPECT_EQ (causeLine (failure, "zh_CN"), u8"设备正被其他程序使用");
    EXPECT_EQ (causeLine (failure, "de"), "das Instrument wird von einem anderen Programm benutzt");

    JournalRecord record;
    setOutcome (record, failure);
    EXPECT_EQ (record.outcome, "refused");
    EXPECT_EQ (record.cause, "in-use");
}
