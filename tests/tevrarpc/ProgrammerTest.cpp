// The programmer built from a device's range table, and the commands of its ranges.
#include "ScriptedDevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

namespace
{
using Bytes = std::vector<uint8_t>;
using RangeInfo = TevraRpc::TevraProgrammer::RangeInfo;

// Only the core's operations are needed here.
class CoreOnlyRpc : public TevraRpcCore
{
public:
    Enumerator* createEnumerator (uint16_t, uint16_t) override { return nullptr; }
    double seconds() override { return 0.0; }
};

struct Record
{
    uint16_t start, end, word2;
    Bytes name;   // 12 bytes
};

Bytes name12 (const char* text, uint8_t filler = 0)
{
    Bytes name (12, filler);
    std::memcpy (name.data(), text, std::min<size_t> (std::strlen (text), 12));
    return name;
}

Bytes rangeTable (uint16_t pageSize, uint16_t format, const std::vector<Record>& records, int countOverride = -1)
{
    Bytes table;
    appendWord (table, pageSize);
    appendWord (table, static_cast<uint16_t> (countOverride >= 0 ? countOverride : static_cast<int> (records.size())));
    appendWord (table, format);
    appendWord (table, 0xDEAD);

    for (const auto& r : records)
    {
        appendWord (table, r.start);
        appendWord (table, r.end);

        if (format == 0)
        {
            table.insert (table.end(), r.name.begin(), r.name.end());
            continue;
        }

        appendWord (table, r.word2);
        table.insert (table.end(), { 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6 });
        table.insert (table.end(), r.name.begin(), r.name.end());
    }

    return table;
}

std::vector<uint16_t> toWords (const Bytes& bytes)
{
    std::vector<uint16_t> words (bytes.size() / 2);
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<uint16_t> (bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return words;
}

const std::vector<Record> twoRanges = {
    { 0x0012, 0x0020, 0x0301, name12 ("FIRMWARE1234") },
    { 0x0020, 0x0100, 0x0302, [] { auto n = name12 ("SND"); n[4] = 'x'; n[5] = 'y'; return n; }() },
};

class ProgrammerTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        if (programmer != nullptr)
            programmer->release();
        device->release();
        rpc->release();
    }

    TevraRpc::TevraProgrammer* build (const Bytes& table)
    {
        device->queueRead (longResponse (toWords (table)));
        programmer = rpc->createProgrammer (device);
        device->writes.clear();
        return programmer;
    }

    TevraRpc* rpc = new CoreOnlyRpc();
    ScriptedDevice* device = new ScriptedDevice();
    TevraRpc::TevraProgrammer* programmer = nullptr;
};

TEST_F (ProgrammerTest, GetRangesBuildsTheTableFromFormatOneRecords)
{
    device->queueRead (longResponse (toWords (rangeTable (256, 1, twoRanges))));
    programmer = rpc->createProgrammer (device);

    ASSERT_EQ (device->writes.size(), 1u);
    EXPECT_EQ (device->writes[0].bytes, (Bytes { 'B', 'U', 'b', 'u', 0, 0, 0, 0, 0x00, 0x10, 1, 0, 0, 0, 0, 0, 1, 0 }));

    ASSERT_NE (programmer, nullptr);
    EXPECT_EQ (programmer->getReferenceCount(), 1);
    EXPECT_EQ (programmer->pageSizeWords(), 256u);
    ASSERT_EQ (programmer->rangeCount(), 2u);

    const RangeInfo& firmware = *programmer->range (0);
    EXPECT_EQ (firmware.start, 18u * 65536);
    EXPECT_EQ (firmware.end, 0x20u * 65536);
    EXPECT_EQ (firmware.recordWord2, 0x0301u);
    EXPECT_EQ (Bytes (firmware.name, firmware.name + 16), (Bytes { 'F', 'I', 'R', 'M', 'W', 'A', 'R', 'E', '1', '2', '3', '4', 0, 0, 0, 0 }));

    const RangeInfo& sound = *programmer->range (1);
    EXPECT_EQ (sound.end, 0x100u * 65536);
    EXPECT_EQ (Bytes (sound.name, sound.name + 16), (Bytes { 'S', 'N', 'D', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }));

    EXPECT_EQ (programmer->range (-1), nullptr);
    EXPECT_EQ (programmer->range (2), nullptr);
}

TEST_F (ProgrammerTest, FormatZeroRecordsHaveNoThirdWord)
{
    ASSERT_NE (build (rangeTable (128, 0, twoRanges)), nullptr);

    EXPECT_EQ (programmer->pageSizeWords(), 128u);
    ASSERT_EQ (programmer->rangeCount(), 2u);
    EXPECT_EQ (programmer->range (0)->start, 18u * 65536);
    EXPECT_EQ (programmer->range (0)->recordWord2, 0u);
    EXPECT_STREQ (programmer->range (0)->name, "FIRMWARE1234");
    EXPECT_STREQ (programmer->range (1)->name, "SND");
}

TEST_F (ProgrammerTest, ShortFormResponseCarriesTheTableToo)
{
    device->queueRead (shortResponse (toWords (rangeTable (256, 1, twoRanges))));
    programmer = rpc->createProgrammer (device);

    ASSERT_NE (programmer, nullptr);
    EXPECT_EQ (programmer->rangeCount(), 2u);
}

struct TableCase
{
    const char* what;
    Bytes table;
    bool builds;
};

void PrintTo (const TableCase& value, std::ostream* os) { *os << value.what; }

Bytes resized (Bytes bytes, size_t size)
{
    bytes.resize (size, 0);
    return bytes;
}

Bytes withFormatWord (Bytes table, uint8_t format)
{
    table[4] = format;
    return table;
}

class TableSizes : public ProgrammerTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P (TableSizes, MustMatchCountAndFormatExactly)
{
    EXPECT_EQ (build (GetParam().table) != nullptr, GetParam().builds);
}

INSTANTIATE_TEST_SUITE_P (
    Cases, TableSizes,
    ::testing::Values (
        TableCase { "format1_56", rangeTable (256, 1, twoRanges), true },
        TableCase { "format1_54", resized (rangeTable (256, 1, twoRanges), 54), false },
        TableCase { "format1_58", resized (rangeTable (256, 1, twoRanges), 58), false },
        TableCase { "format1_sizedAsFormat0", withFormatWord (rangeTable (256, 0, twoRanges), 1), false },
        TableCase { "format0_sizedAsFormat1", withFormatWord (rangeTable (256, 1, twoRanges), 0), false },
        TableCase { "format2", withFormatWord (rangeTable (256, 1, twoRanges), 2), false },
        TableCase { "format0_40", rangeTable (256, 0, twoRanges), true },
        TableCase { "noRanges_8", rangeTable (256, 1, {}), true },
        TableCase { "headerOnlyWithCount", rangeTable (256, 1, {}, 1), false },
        TableCase { "shorterThanHeader", Bytes { 0, 1, 0, 0, 1, 0 }, false },
        TableCase { "empty", Bytes {}, false }),
    [] (const auto& testInfo) { return std::string (testInfo.param.what); });

TEST_F (ProgrammerTest, NoRangesGiveAnEmptyProgrammer)
{
    ASSERT_NE (build (rangeTable (64, 1, {})), nullptr);
    EXPECT_EQ (programmer->rangeCount(), 0u);
    EXPECT_EQ (programmer->pageSizeWords(), 64u);
    EXPECT_EQ (programmer->range (0), nullptr);
}

TEST_F (ProgrammerTest, FailedExchangeGivesNoProgrammer)
{
    device->queueFailingRead();
    EXPECT_EQ (rpc->createProgrammer (device), nullptr);
    EXPECT_FALSE (device->isOk());
    EXPECT_EQ (rpc->createProgrammer (nullptr), nullptr);
}

TEST_F (ProgrammerTest, RangePrintsAsNameStartAndEnd)
{
    ASSERT_NE (build (rangeTable (256, 1, twoRanges)), nullptr);
    EXPECT_EQ (formatRangeInfo (*programmer->range (0)), "FIRMWARE1234:00120000..00200000");
    EXPECT_EQ (formatRangeInfo (*programmer->range (1)), "SND:00200000..01000000");
}

TEST_F (ProgrammerTest, SetAddressSendsTheLowWordFirst)
{
    ASSERT_NE (build (rangeTable (256, 1, twoRanges)), nullptr);
    device->queueRead (shortResponse ({}));

    EXPECT_TRUE (programmer->range (0)->setAddress (0x00123456));

    ASSERT_EQ (device->writes.size(), 1u);
    EXPECT_EQ (device->writes[0].bytes,
               (Bytes { 'B', 'U', 'b', 'u', 0, 0, 0, 0, 0x01, 0x10, 2, 0, 0, 0, 0, 0, 0x56, 0x34, 0x12, 0x00 }));
}

TEST_F (ProgrammerTest, WritePagesSendsOneChunkPerPageOfTheDevicesPageSize)
{
    ASSERT_NE (build (rangeTable (256, 1, twoRanges)), nullptr);
    RangeInfo& range = *programmer->range (1);
    Bytes pages (3 * 512);
    std::iota (pages.begin(), pages.end(), uint8_t { 0 });

    EXPECT_FALSE (range.writePages (pages.data(), 128, 3));
    EXPECT_TRUE (device->writes.empty());
    EXPECT_TRUE (device->isOk());

    device->queueRead (shortResponse ({}));
    EXPECT_TRUE (range.writePages (pages.data(), 256, 3));

    ASSERT_EQ (device->writes.size(), 4u);
    EXPECT_EQ (device->writes[0].bytes, (Bytes { 'B', 'U', 'b', 'u', 0x00, 0x02, 3, 0, 0x03, 0x10, 0, 0, 0, 0, 0, 0 }));

    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ (device->writes[i + 1].source, pages.data() + 512 * i);
        EXPECT_EQ (device->writes[i + 1].bytes.size(), 512u);
    }
}

TEST_F (ProgrammerTest, FinishCommandsIgnoreTheResponseStatus)
{
    ASSERT_NE (build (rangeTable (256, 1, twoRanges)), nullptr);
    RangeInfo& range = *programmer->range (0);
    for (int i = 0; i < 3; ++i)
        device->queueRead (shortResponse ({}, 0xFFFF));

    EXPECT_TRUE (range.finishRange());
    EXPECT_TRUE (range.finishProgramming());
    EXPECT_TRUE (programmer->finishProgramming());
    EXPECT_EQ (range.pageSizeWords(), 256u);

    const Bytes finishRange { 'B', 'U', 'b', 'u', 0, 0, 0, 0, 0x02, 0x10, 0, 0, 0, 0, 0, 0 };
    const Bytes finishProgramming { 'B', 'U', 'b', 'u', 0, 0, 0, 0, 0x04, 0x10, 0, 0, 0, 0, 0, 0 };
    ASSERT_EQ (device->writes.size(), 3u);
    EXPECT_EQ (device->writes[0].bytes, finishRange);
    EXPECT_EQ (device->writes[1].bytes, finishProgramming);
    EXPECT_EQ (device->writes[2].bytes, finishProgramming);

    // The read script is empty now: the next exchange fails and latches, and so do later ones.
    EXPECT_FALSE (range.finishRange());
    EXPECT_FALSE (range.setAddress (0));
}
} // namespace
