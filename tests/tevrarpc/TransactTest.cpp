// The request/response exchange of a device, driven through a scripted pipe.
#include "ScriptedDevice.h"

#include <gtest/gtest.h>

#include <numeric>

namespace
{
using Bytes = std::vector<uint8_t>;

class TransactTest : public ::testing::Test
{
protected:
    void TearDown() override { device->release(); }

    // Words of the last response's payload as the device reports them.
    std::vector<uint16_t> payload() const
    {
        const uint16_t* p = device->responsePayload();
        return { p, p + device->responsePayloadWords() };
    }

    ScriptedDevice* device = new ScriptedDevice();
};

TEST_F (TransactTest, EmptyRequestIsExactlyTheSixteenByteHeader)
{
    device->queueRead (shortResponse ({}));

    ASSERT_TRUE (device->transact (0xABCD1234, nullptr, 0, nullptr, 0, 0));

    ASSERT_EQ (device->writes.size(), 1u);
    EXPECT_EQ (device->writes[0].bytes, (Bytes { 'B', 'U', 'b', 'u', 0, 0, 0, 0, 0x34, 0x12, 0, 0, 0, 0, 0, 0 }));
    EXPECT_EQ (device->readRequests, (std::vector<uint32_t> { 512 }));
}

TEST_F (TransactTest, ParametersFollowTheHeaderInOneTransfer)
{
    Bytes parameters (128);
    std::iota (parameters.begin(), parameters.end(), uint8_t { 1 });
    device->queueRead (shortResponse ({}));

    ASSERT_TRUE (device->transact (0x1001, parameters.data(), 128, nullptr, 0, 0));

    ASSERT_EQ (device->writes.size(), 1u);
    const Bytes& sent = device->writes[0].bytes;
    ASSERT_EQ (sent.size(), 144u);
    EXPECT_EQ (Bytes (sent.begin() + 8, sent.begin() + 12), (Bytes { 0x01, 0x10, 64, 0 }));
    EXPECT_EQ (Bytes (sent.begin() + 16, sent.end()), parameters);
}

struct Refusal
{
    const char* what;
    bool withPointer;
    uint32_t length;
};

void PrintTo (const Refusal& value, std::ostream* os) { *os << value.what; }

class RefusedParameters : public TransactTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P (RefusedParameters, AreRefusedWithoutTouchingTheBusOrLatching)
{
    const Bytes parameters (130, 0x5A);

    EXPECT_FALSE (device->transact (0x1001, GetParam().withPointer ? parameters.data() : nullptr,
                                    GetParam().length, nullptr, 0, 0));
    EXPECT_EQ (device->busAccesses, 0);
    EXPECT_TRUE (device->isOk());

    device->queueRead (shortResponse ({ 7 }));
    EXPECT_TRUE (device->transact (0x1001, parameters.data(), 2, nullptr, 0, 0));
    EXPECT_EQ (payload(), (std::vector<uint16_t> { 7 }));
}

INSTANTIATE_TEST_SUITE_P (Cases, RefusedParameters,
                          ::testing::Values (Refusal { "129 bytes", true, 129 },
                                             Refusal { "130 bytes", true, 130 },
                                             Refusal { "odd length", true, 3 },
                                             Refusal { "pointer without length", true, 0 },
                                             Refusal { "length without pointer", false, 2 }),
                          [] (const auto& testInfo) {
                              std::string name = testInfo.param.what;
                              std::replace (name.begin(), name.end(), ' ', '_');
                              return name;
                          });

TEST_F (TransactTest, OversizedChunkFieldsAreRefusedWithoutLatching)
{
    const Bytes data (16);

    EXPECT_FALSE (device->transact (0x1003, nullptr, 0, data.data(), 0x10000, 1));
    EXPECT_FALSE (device->transact (0x1003, nullptr, 0, data.data(), 2, 0x10000));
    EXPECT_EQ (device->busAccesses, 0);
    EXPECT_TRUE (device->isOk());
}

struct NoDataPhase
{
    const char* what;
    bool withData;
    uint32_t chunkLength;
    uint32_t chunkCount;
};

void PrintTo (const NoDataPhase& value, std::ostream* os) { *os << value.what; }

class NoDataPhaseCases : public TransactTest, public ::testing::WithParamInterface<NoDataPhase> {};

TEST_P (NoDataPhaseCases, SendOnlyTheHeaderWithZeroChunkFields)
{
    const Bytes data (1024, 0xEE);
    device->queueRead (shortResponse ({}));

    ASSERT_TRUE (device->transact (0x1003, nullptr, 0, GetParam().withData ? data.data() : nullptr,
                                   GetParam().chunkLength, GetParam().chunkCount));

    ASSERT_EQ (device->writes.size(), 1u);
    EXPECT_EQ (Bytes (device->writes[0].bytes.begin() + 4, device->writes[0].bytes.begin() + 8), (Bytes { 0, 0, 0, 0 }));
}

INSTANTIATE_TEST_SUITE_P (Cases, NoDataPhaseCases,
                          ::testing::Values (NoDataPhase { "count0", true, 512, 0 },
                                             NoDataPhase { "length0", true, 0, 2 },
                                             NoDataPhase { "nullData", false, 512, 2 }),
                          [] (const auto& testInfo) { return std::string (testInfo.param.what); });

TEST_F (TransactTest, ChunksGoOutStraightFromTheCallersMemory)
{
    Bytes data (3 * 6);
    std::iota (data.begin(), data.end(), uint8_t { 0 });
    device->queueRead (shortResponse ({}));

    ASSERT_TRUE (device->transact (0x1003, nullptr, 0, data.data(), 6, 3));

    ASSERT_EQ (device->writes.size(), 4u);
    EXPECT_EQ (Bytes (device->writes[0].bytes.begin() + 4, device->writes[0].bytes.begin() + 8), (Bytes { 6, 0, 3, 0 }));

    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ (device->writes[i + 1].source, data.data() + 6 * i);
        EXPECT_EQ (device->writes[i + 1].bytes, Bytes (data.begin() + 6 * i, data.begin() + 6 * (i + 1)));
    }
}

TEST_F (TransactTest, LongResponseArrivesInTwoReads)
{
    std::vector<uint16_t> words (300);
    std::iota (words.begin(), words.end(), uint16_t { 0x100 });
    const Bytes response = longResponse (words, 0xBEEF);
    ASSERT_EQ (response.size(), 610u);
    device->queueRead (Bytes (response.begin(), response.begin() + 512));
    device->queueRead (Bytes (response.begin() + 512, response.end()));

    ASSERT_TRUE (device->transact (0x1000, nullptr, 0, nullptr, 0, 0));

    EXPECT_EQ (device->readRequests, (std::vector<uint32_t> { 512, 98 }));
    EXPECT_EQ (device->responseStatus(), 0xBEEF);
    EXPECT_EQ (device->responsePayloadWords(), 300u);
    EXPECT_EQ (payload(), words);
}

TEST_F (TransactTest, OddFirstReadContinuesAtTheEvenOffset)
{
    // 11 bytes of a response announcing 3 words (16 bytes): the other 5 land from byte 10,
    // so byte 15 never arrives and the third word is not reported.
    Bytes first = longResponse ({ 0x1111, 0x2222, 0x3333 });
    first.resize (11);
    device->queueRead (first);
    device->queueRead ({ 0x11, 0x11, 0x22, 0x22, 0x33 });

    ASSERT_TRUE (device->transact (0x1000, nullptr, 0, nullptr, 0, 0));

    EXPECT_EQ (device->readRequests, (std::vector<uint32_t> { 512, 5 }));
    EXPECT_EQ (payload(), (std::vector<uint16_t> { 0x1111, 0x2222 }));
}

struct ShortResponse
{
    const char* what;
    Bytes response;
    uint16_t status;
    std::vector<uint16_t> payload;
    size_t payloadOffset;
};

void PrintTo (const ShortResponse& value, std::ostream* os) { *os << value.what; }

class ResponseForms : public TransactTest, public ::testing::WithParamInterface<ShortResponse> {};

TEST_P (ResponseForms, GiveStatusAndPayloadFromOneRead)
{
    device->queueRead (GetParam().response);

    ASSERT_TRUE (device->transact (0x1000, nullptr, 0, nullptr, 0, 0));

    EXPECT_EQ (device->readRequests.size(), 1u);
    EXPECT_EQ (device->responseStatus(), GetParam().status);
    EXPECT_EQ (payload(), GetParam().payload);

    // The payload sits at its offset in the raw response.
    const Bytes& response = GetParam().response;
    const size_t header = std::min (GetParam().payloadOffset, response.size());
    const auto* start = reinterpret_cast<const uint8_t*> (device->responsePayload()) - GetParam().payloadOffset;
    EXPECT_EQ (Bytes (start, start + header), Bytes (response.begin(), response.begin() + header));
}

INSTANTIATE_TEST_SUITE_P (
    Cases, ResponseForms,
    ::testing::Values (
        ShortResponse { "short8", shortResponse ({}, 0x0042), 0x0042, {}, 8 },
        ShortResponse { "short20", shortResponse ({ 1, 2, 3, 4, 5, 6 }, 7), 7, { 1, 2, 3, 4, 5, 6 }, 8 },
        ShortResponse { "short21odd", [] { auto r = shortResponse ({ 1, 2, 3, 4, 5, 6 }); r.push_back (9); return r; }(), 0, { 1, 2, 3, 4, 5, 6 }, 8 },
        ShortResponse { "long10", longResponse ({}, 3), 3, {}, 10 },
        ShortResponse { "longWithTrailingBytes", [] { auto r = longResponse ({ 5 }); r.resize (40, 0xCC); return r; }(), 0, { 5 }, 10 },
        ShortResponse { "longNineBytes", [] { auto r = longResponse ({ 5 }); r.resize (9); return r; }(), 0, {}, 10 },
        ShortResponse { "unknownTag", Bytes { 0, 0, 'X', 'Y', 0, 0, 4, 0, 1, 0, 2, 0 }, 4, {}, 8 },
        ShortResponse { "sevenBytes", Bytes { 0, 0, 's', 't', 0, 0, 9 }, 0, {}, 8 },
        ShortResponse { "empty", Bytes {}, 0, {}, 8 }),
    [] (const auto& testInfo) { return std::string (testInfo.param.what); });

TEST_F (TransactTest, StatusBelowEightBytesIsZeroEvenAfterAnEarlierStatus)
{
    device->queueRead (shortResponse ({}, 0x1234));
    device->queueRead ({ 0, 0, 's', 't', 0, 0 });

    ASSERT_TRUE (device->transact (0x1000, nullptr, 0, nullptr, 0, 0));
    ASSERT_TRUE (device->transact (0x1000, nullptr, 0, nullptr, 0, 0));

    EXPECT_EQ (device->responseStatus(), 0);
}

TEST_F (TransactTest, LikeExchangesReuseTheResponseBuffer)
{
    const Bytes response = longResponse (std::vector<uint16_t> (300, 1));

    for (int i = 0; i < 2; ++i)
    {
        device->queueRead (Bytes (response.begin(), response.begin() + 512));
        device->queueRead (Bytes (response.begin() + 512, response.end()));
    }

    ASSERT_TRUE (device->transact (0x1000, nullptr, 0, nullptr, 0, 0));
    const uint16_t* first = device->responsePayload();
    ASSERT_TRUE (device->transact (0x1000, nullptr, 0, nullptr, 0, 0));

    EXPECT_EQ (device->responsePayload(), first);
}

TEST_F (TransactTest, LargestAnnouncedResponseIsReadWhole)
{
    const Bytes response = longResponse (std::vector<uint16_t> (0xFFFF, 0xA5A5));
    device->queueRead (Bytes (response.begin(), response.begin() + 512));
    device->queueRead (Bytes (response.begin() + 512, response.end()));

    ASSERT_TRUE (device->transact (0x1000, nullptr, 0, nullptr, 0, 0));

    EXPECT_EQ (device->readRequests, (std::vector<uint32_t> { 512, 0xFFFF * 2 + 10 - 512 }));
    EXPECT_EQ (device->responsePayloadWords(), 0xFFFFu);
    EXPECT_EQ (device->responsePayload()[0xFFFE], 0xA5A5);
}

enum class FailurePoint { header, secondChunk, firstRead, secondRead, shortSecondRead };

class Latch : public TransactTest, public ::testing::WithParamInterface<FailurePoint> {};

TEST_P (Latch, FirstTransferFailureRefusesEveryLaterExchange)
{
    const Bytes data (8);
    const Bytes longOne = longResponse (std::vector<uint16_t> (300));

    switch (GetParam())
    {
        case FailurePoint::header:      device->failWriteNumber = 0; break;
        case FailurePoint::secondChunk: device->failWriteNumber = 2; break;
        case FailurePoint::firstRead:   device->queueFailingRead(); break;
        case FailurePoint::secondRead:
            device->queueRead (Bytes (longOne.begin(), longOne.begin() + 512));
            device->queueFailingRead();
            break;
        case FailurePoint::shortSecondRead:
            device->queueRead (Bytes (longOne.begin(), longOne.begin() + 512));
            device->queueRead (Bytes (longOne.begin() + 512, longOne.end() - 2));
            break;
    }

    EXPECT_FALSE (device->transact (0x1003, nullptr, 0, data.data(), 4, 2));
    EXPECT_FALSE (device->isOk());
    EXPECT_EQ (device->responsePayloadWords(), 0u);

    const int accesses = device->busAccesses;
    device->failWriteNumber = -1;
    device->queueRead (shortResponse ({}));

    EXPECT_FALSE (device->transact (0x1002, nullptr, 0, nullptr, 0, 0));
    EXPECT_EQ (device->busAccesses, accesses);
    EXPECT_FALSE (device->isOk());
}

INSTANTIATE_TEST_SUITE_P (Points, Latch,
                          ::testing::Values (FailurePoint::header, FailurePoint::secondChunk, FailurePoint::firstRead,
                                             FailurePoint::secondRead, FailurePoint::shortSecondRead));

TEST (UsbDeviceIdentity, KeepsPrivateCopiesAndTurnsEmptyStringsIntoNull)
{
    std::string maker = "Maker";
    auto* device = new ScriptedDevice (maker.c_str(), "", nullptr);
    maker[0] = 'X';

    EXPECT_EQ (device->vendorId(), 0x1ACC);
    EXPECT_EQ (device->productId(), 0x1B00);
    EXPECT_EQ (device->releaseNumber(), 0x0102);
    EXPECT_STREQ (device->manufacturer(), "Maker");
    EXPECT_EQ (device->product(), nullptr);
    EXPECT_EQ (device->serialNumber(), nullptr);
    EXPECT_TRUE (device->isOk());
    EXPECT_EQ (device->responsePayloadWords(), 0u);
    device->release();
}

TEST (ReferenceCounting, LastReleaseDestroys)
{
    bool destroyed = false;
    auto* device = new ScriptedDevice ("Maker", "Plimo", nullptr, &destroyed);
    EXPECT_EQ (device->getReferenceCount(), 1);

    device->retain();
    device->release();
    EXPECT_FALSE (destroyed);
    EXPECT_EQ (device->getReferenceCount(), 1);

    device->release();
    EXPECT_TRUE (destroyed);
}

struct InterfaceString
{
    const char* text;
    bool matches;
};

void PrintTo (const InterfaceString& value, std::ostream* os) { *os << (value.text ? value.text : "null"); }

class InterfaceStrings : public ::testing::TestWithParam<InterfaceString> {};

TEST_P (InterfaceStrings, MatchFromTheFirstParenthesis)
{
    EXPECT_EQ (TevraRpcCore::isRpcInterfaceString (GetParam().text), GetParam().matches) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P (Table, InterfaceStrings,
                          ::testing::Values (InterfaceString { "Plimo (RPC)", true },
                                             InterfaceString { "(RPC)", true },
                                             InterfaceString { "Plimo (RPC) ", false },
                                             InterfaceString { "Plimo (RPC)x", false },
                                             InterfaceString { "Plimo (rpc)", false },
                                             InterfaceString { "Plimo (MIDI) (RPC)", false },
                                             InterfaceString { "Plimo RPC", false },
                                             InterfaceString { "", false },
                                             InterfaceString { nullptr, false }));

TEST (StringDescriptor, TakesLowBytesUpToTheLimitAndTheReply)
{
    const uint8_t reply[] = { 12, 3, 'P', 0, 'l', 0x04, 'i', 0, 'm', 0, 'o', 0 };
    char out[8];

    EXPECT_EQ (TevraRpcCore::decodeStringDescriptor (reply, sizeof (reply), 7, out), 5u);
    EXPECT_STREQ (out, "Plimo");

    EXPECT_EQ (TevraRpcCore::decodeStringDescriptor (reply, sizeof (reply), 3, out), 3u);
    EXPECT_STREQ (out, "Pli");

    EXPECT_EQ (TevraRpcCore::decodeStringDescriptor (reply, 7, 7, out), 2u);   // half a unit is dropped
    EXPECT_STREQ (out, "Pl");

    EXPECT_EQ (TevraRpcCore::decodeStringDescriptor (reply, 2, 7, out), 0u);
    EXPECT_STREQ (out, "");
}
} // namespace
